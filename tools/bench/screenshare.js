// The baseline a user would otherwise pick: a browser sharing a screen.
// Draws desktop-like content with the same latency stamp as the simulated
// desktop on a canvas, at a fixed size and rate, and sends it over WebRTC as
// H.264 (42e01f) to another page.
let pc = null;
let timer = null;

function paint(ctx, w, h, busy, background) {
  const t = performance.now() / 1000;
  ctx.drawImage(background, 0, 0);
  // A square crossing the screen and a ticking clock, as on the desktop.
  const span = Math.max(1, w - 80);
  let pos = (t * 300) % (2 * span);
  if (pos > span) pos = 2 * span - pos;
  ctx.fillStyle = '#f08020';
  ctx.fillRect(pos, h - 168, 80, 80);
  ctx.fillStyle = '#ffffff';
  ctx.font = '24px monospace';
  ctx.fillText(new Date().toTimeString().slice(0, 8), w - 130, h - 16);
  if (busy) {
    const x1 = 16 + Math.floor(w * 0.35), y1 = 100 + Math.floor(h * 0.7);
    for (let y = 100; y < y1; y += 32) {
      for (let x = 16; x < x1; x += 32) {
        ctx.fillStyle = `hsl(${Math.floor(Math.random() * 360)},70%,${30 + Math.floor(Math.random() * 40)}%)`;
        ctx.fillRect(x, y, Math.min(32, x1 - x), Math.min(32, y1 - y));
      }
    }
  }
  // The stamp last, as late as possible before the frame is taken.
  const v = Date.now() % 4294967296;
  for (let i = 0; i < 32; i++) {
    const bit = Math.floor(v / 2 ** (31 - i)) % 2;
    ctx.fillStyle = bit ? '#ffffff' : '#000000';
    ctx.fillRect(i * 16, 0, 16, 16);
    ctx.fillStyle = bit ? '#000000' : '#ffffff';
    ctx.fillRect(i * 16, 16, 16, 16);
  }
}

function desktop(w, h) {
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  const ctx = c.getContext('2d');
  const g = ctx.createLinearGradient(0, 0, 0, h);
  g.addColorStop(0, '#1e4d8c');
  g.addColorStop(1, '#0b1d3a');
  ctx.fillStyle = g;
  ctx.fillRect(0, 0, w, h);
  ctx.fillStyle = '#202830';
  ctx.fillRect(0, h - 48, w, 48);
  // A window with text, like the editor of the simulated desktop.
  const ex = Math.floor(w * 0.38), ey = Math.floor(h * 0.1), ew = Math.floor(w * 0.55), eh = Math.floor(h * 0.5);
  ctx.fillStyle = '#2b579a';
  ctx.fillRect(ex, ey, ew, eh);
  ctx.fillStyle = '#ffffff';
  ctx.fillRect(ex + 2, ey + 32, ew - 4, eh - 34);
  ctx.fillStyle = '#101010';
  ctx.font = '20px monospace';
  for (let i = 0; i < 8; i++) ctx.fillText('Lorem ipsum dolor sit amet, consectetur ' + i, ex + 10, ey + 60 + i * 24);
  return c;
}

async function start(w, h, busy) {
  const canvas = document.createElement('canvas');
  canvas.width = w;
  canvas.height = h;
  const ctx = canvas.getContext('2d');
  const background = desktop(w, h);
  paint(ctx, w, h, busy, background);
  timer = setInterval(() => paint(ctx, w, h, busy, background), 1000 / 30);
  const stream = canvas.captureStream(30);
  // What a browser's screen share says of its track: keep the detail, let
  // the frame rate give way first.
  stream.getVideoTracks()[0].contentHint = 'detail';
  pc = new RTCPeerConnection();
  const tr = pc.addTransceiver(stream.getVideoTracks()[0], {direction: 'sendonly', streams: [stream]});
  const h264 = RTCRtpSender.getCapabilities('video').codecs.filter(
      (c) => c.mimeType === 'video/H264' && /profile-level-id=42e01f/.test(c.sdpFmtpLine || '') &&
          /packetization-mode=1/.test(c.sdpFmtpLine || ''));
  if (h264.length) tr.setCodecPreferences(h264);
  await pc.setLocalDescription(await pc.createOffer());
  if (pc.iceGatheringState !== 'complete') {
    await new Promise((resolve) => {
      pc.onicegatheringstatechange = () => {
        if (pc.iceGatheringState === 'complete') resolve();
      };
    });
  }
  return {offer: {type: 'offer', sdp: pc.localDescription.sdp}, codec: h264.length ? 'H264 42e01f' : 'otro'};
}

async function accept(answer) {
  await pc.setRemoteDescription(answer);
  return true;
}

function stop() {
  clearInterval(timer);
  if (pc) pc.close();
  pc = null;
  return true;
}

// The share offered through the development server as the agent offers its
// picture (url: the server's, ws://…): the technician's own page then
// receives both the same way. Resolves once registered; the call comes up
// when a technician joins with the server's code.
async function serve(url, w, h, busy) {
  const {offer, codec} = await start(w, h, busy);
  const ws = new WebSocket(url + '/ws/agent');
  const send = (type, data) => ws.send(JSON.stringify({type, data}));
  await new Promise((resolve, reject) => {
    ws.onopen = () => send('register', {name: 'COMPARTIDA', os: 'windows'});
    ws.onerror = () => reject(new Error('no WebSocket'));
    ws.onmessage = (e) => {
      const m = JSON.parse(e.data);
      if (m.type === 'registered') {
        send('offer', {sdp: offer});
        resolve();
      } else if (m.type === 'accessRequest') {
        send('accessResponse', {requestId: m.data.requestId, accept: true});
        send('monitors', {monitors: [{id: 1, x: 0, y: 0, width: w, height: h, primary: true}], current: 1});
      } else if (m.type === 'answer') {
        accept(m.data.sdp);
      }
    };
  });
  return {codec};
}
