// A technician for the agent's end-to-end tests: joins through the
// development signaling server's /ws/tech, answers the agent's offer
// (complete, not trickled), shows the video, reads the latency stamp of every
// presented frame, and sends input on the agent's data channels. The C++
// tests call these functions through driver.mjs.
let ws = null;
let pc = null;
const msgs = [];
const channels = {};
let monitors = null;
const video = document.getElementById('v');
const stampCanvas = document.createElement('canvas');
let presented = 0;
let stamped = 0;
let latencies = [];

function join(url, code, name, role) {
  ws = new WebSocket(url + '/ws/tech');
  ws.onmessage = (e) => {
    const m = JSON.parse(e.data);
    msgs.push(m);
    if (m.type === 'offer') answerOffer(m.data.sdp).catch((err) => msgs.push({type: 'fault', data: String(err)}));
    if (m.type === 'monitors') monitors = m.data;
  };
  ws.onclose = () => msgs.push({type: 'closed'});
  return new Promise((resolve, reject) => {
    ws.onopen = () => {
      ws.send(JSON.stringify({type: 'join', data: {code, name, role}}));
      resolve(true);
    };
    ws.onerror = () => reject(new Error('no WebSocket'));
  });
}

async function answerOffer(offer) {
  if (pc) pc.close();
  pc = new RTCPeerConnection();
  pc.ontrack = (e) => {
    if (e.track.kind !== 'video') return;
    video.srcObject = e.streams[0] || new MediaStream([e.track]);
    video.requestVideoFrameCallback(onFrame);
  };
  pc.ondatachannel = (e) => { channels[e.channel.label] = e.channel; };
  await pc.setRemoteDescription(offer);
  await pc.setLocalDescription(await pc.createAnswer());
  if (pc.iceGatheringState !== 'complete') {
    await new Promise((resolve) => {
      pc.onicegatheringstatechange = () => {
        if (pc.iceGatheringState === 'complete') resolve();
      };
    });
  }
  ws.send(JSON.stringify({type: 'answer', data: {sdp: {type: 'answer', sdp: pc.localDescription.sdp}}}));
}

function onFrame(now, meta) {
  presented++;
  const v = LatCode.fromVideo(video, stampCanvas, monitors);
  if (v !== null) {
    stamped++;
    latencies.push(LatCode.age(v, performance.timeOrigin + meta.presentationTime));
  }
  video.requestVideoFrameCallback(onFrame);
}

function messages() {
  return msgs;
}

function sendServer(type, data) {
  ws.send(JSON.stringify(data === undefined ? {type} : {type, data}));
  return true;
}

function channelsOpen() {
  return Object.values(channels).filter((c) => c.readyState === 'open').map((c) => c.label).sort();
}

function sendInput(label, event) {
  const c = channels[label];
  if (!c || c.readyState !== 'open') return false;
  c.send(JSON.stringify(event));
  return true;
}

// The picture now, and the latency figures of the frames presented since
// the last call.
function frame() {
  const sorted = [...latencies].sort((a, b) => a - b);
  const out = {width: video.videoWidth, height: video.videoHeight, presented, stamped,
               samples: sorted.length,
               median: sorted.length ? sorted[Math.floor(sorted.length / 2)] : null};
  return out;
}

function resetFigures() {
  presented = 0;
  stamped = 0;
  latencies = [];
  return true;
}

// The colour [r, g, b] of the current picture at a fraction of its size.
function pixel(fx, fy) {
  const c = document.createElement('canvas');
  c.width = 1;
  c.height = 1;
  const ctx = c.getContext('2d', {willReadFrequently: true});
  const x = Math.floor(fx * video.videoWidth), y = Math.floor(fy * video.videoHeight);
  ctx.drawImage(video, x, y, 1, 1, 0, 0, 1, 1);
  return Array.from(ctx.getImageData(0, 0, 1, 1).data.slice(0, 3));
}

async function stats() {
  const out = {state: pc ? pc.connectionState : 'none', video: null, audio: null};
  if (!pc) return out;
  (await pc.getStats()).forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') {
      out.video = {packets: s.packetsReceived, frames: s.framesDecoded || 0,
                   keyFrames: s.keyFramesDecoded || 0, width: s.frameWidth || 0,
                   height: s.frameHeight || 0, plis: s.pliCount || 0};
    }
    if (s.type === 'inbound-rtp' && s.kind === 'audio') {
      out.audio = {packets: s.packetsReceived || 0};
    }
  });
  return out;
}

function leave() {
  if (ws) ws.close();
  if (pc) pc.close();
  ws = null;
  pc = null;
  monitors = null;
  video.srcObject = null;
  resetFigures();
  for (const k of Object.keys(channels)) delete channels[k];
  return true;
}
