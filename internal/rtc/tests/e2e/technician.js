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
let joinedAt = 0;
let firstPictureAt = 0;
const stampsByRtp = new Map();
// Made once, ahead of any call: a new connection need not wait for a key
// pair of its own.
const certificate = RTCPeerConnection.generateCertificate({name: 'ECDSA', namedCurve: 'P-256'});
let presentations = [];  // {rtp, presented, received} in wall-clock ms

function join(url, code, name, role) {
  joinedAt = Date.now();
  ws = new WebSocket(url + '/ws/tech');
  ws.onmessage = (e) => {
    const m = JSON.parse(e.data);
    m.at = Date.now();
    msgs.push(m);
    if (m.type === 'offer') {
      receive(m.data.sdp)
          .then((answer) => ws.send(JSON.stringify({type: 'answer', data: {sdp: answer}})))
          .catch((err) => msgs.push({type: 'fault', data: String(err)}));
    }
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

// Answers an offer with every candidate (no trickling) and returns the
// answer; the picture then shows in the video element.
async function receive(offer) {
  if (pc) pc.close();
  pc = new RTCPeerConnection({certificates: [await certificate],
                              encodedInsertableStreams: framesCanBeDropped});
  pc.ontrack = (e) => {
    if (framesCanBeDropped) passEncodedFrames(e.receiver, e.track.kind === 'video');
    if (e.track.kind !== 'video') return;
    // The picture only: a stream with sound makes the element set up audio
    // output first, which here blocks the page for about half a second
    // before the answer can go. The sound's packets are counted by stats().
    video.srcObject = new MediaStream([e.track]);
    video.requestVideoFrameCallback(onFrame);
    readStamps(e.track.clone());
  };
  pc.ondatachannel = (e) => { channels[e.channel.label] = e.channel; };
  pc.onconnectionstatechange = () => msgs.push({type: 'pc', data: pc.connectionState, at: Date.now()});
  await pc.setRemoteDescription(offer);
  await pc.setLocalDescription(await pc.createAnswer());
  if (pc.iceGatheringState !== 'complete') {
    await new Promise((resolve) => {
      pc.onicegatheringstatechange = () => {
        if (pc.iceGatheringState === 'complete') resolve();
      };
    });
  }
  msgs.push({type: 'answered', at: Date.now()});
  return {type: 'answer', sdp: pc.localDescription.sdp};
}

// After allowFrameDrops(), the next call's encoded frames pass through this
// page on their way to the decoder (off by default: the extra step would
// add to the measured latency), and dropFrames() can lose delta frames: the
// decoder then misses a reference, as after an unrecoverable loss, and the
// browser asks the sender for a key frame.
let framesCanBeDropped = false;
let framesToDrop = 0;
function allowFrameDrops() {
  framesCanBeDropped = true;
  return true;
}

function passEncodedFrames(receiver, video) {
  const {readable, writable} = receiver.createEncodedStreams();
  readable.pipeThrough(new TransformStream({
    transform(frame, out) {
      if (video && framesToDrop > 0 && frame.type === 'delta') {
        framesToDrop--;
        return;
      }
      out.enqueue(frame);
    },
  })).pipeTo(writable).catch(() => {});
}

function dropFrames(n) {
  framesToDrop = n;
  return true;
}

// The stamp of every decoded frame by its RTP timestamp: the frame a
// presentation callback describes may already be older than the video
// element's current picture, so stamps are read from the decoded frames
// themselves and joined with presentations later.
async function readStamps(track) {
  if (typeof MediaStreamTrackProcessor === 'undefined') return;
  // Room for a second of frames, so a busy moment loses none.
  const reader = new MediaStreamTrackProcessor({track, maxBufferSize: 30}).readable.getReader();
  const canvas = new OffscreenCanvas(1, 1);
  const ctx = canvas.getContext('2d', {willReadFrequently: true});
  for (;;) {
    const {value: frame, done} = await reader.read();
    if (done) return;
    const rtp = frame.metadata ? frame.metadata().rtpTimestamp : undefined;
    if (rtp !== undefined) {
      const v = await LatCode.fromFrame(frame, LatCode.scale(monitors, frame.displayWidth), ctx);
      if (v !== null) {
        stampsByRtp.set(rtp, v);
        if (stampsByRtp.size > 20000) stampsByRtp.delete(stampsByRtp.keys().next().value);
      }
    }
    frame.close();
  }
}

function onFrame(now, meta) {
  presented++;
  const at = performance.timeOrigin + meta.presentationTime;
  if (!firstPictureAt) firstPictureAt = at;
  presentations.push({rtp: meta.rtpTimestamp, presented: at,
                      received: meta.receiveTime ? performance.timeOrigin + meta.receiveTime : null});
  if (presentations.length > 20000) presentations.shift();
  // The quick reading, from the element's current picture.
  const v = LatCode.fromVideo(video, stampCanvas, monitors);
  if (v !== null) {
    stamped++;
    latencies.push(LatCode.age(v, at));
  }
  video.requestVideoFrameCallback(onFrame);
}

// Glass-to-glass figures of the frames presented since the last reset,
// each presentation joined with its decoded frame's stamp by RTP timestamp:
// stamp -> last packet received -> presented.
function figures() {
  const total = [], network = [], local = [];
  for (const p of presentations) {
    const stamp = stampsByRtp.get(p.rtp);
    if (stamp === undefined || stamp === null) continue;
    total.push(LatCode.age(stamp, p.presented));
    if (p.received !== null) {
      network.push(LatCode.age(stamp, p.received));
      local.push(p.presented - p.received);
    }
  }
  const pick = (xs, q) => {
    if (!xs.length) return null;
    const sorted = [...xs].sort((a, b) => a - b);
    return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  };
  const summary = (xs) => ({median: pick(xs, 0.5), p90: pick(xs, 0.9), p99: pick(xs, 0.99)});
  return {presented: presentations.length, joined: total.length,
          decodedShare: presentations.length ? total.length / presentations.length : 0,
          total: summary(total), stampToReceived: summary(network),
          receivedToPresented: summary(local),
          firstPictureMs: firstPictureAt && joinedAt ? firstPictureAt - joinedAt : null,
          firstPictureStages: firstPictureStages()};
}

// Where the time to the first picture went: join -> offer (consent, the
// agent's offer) -> answered (this browser's answer with its candidates) ->
// connected (ICE and DTLS) -> first picture presented.
function firstPictureStages() {
  const at = (type, data) => {
    const m = msgs.find((m) => m.type === type && (data === undefined || m.data === data));
    return m ? m.at : null;
  };
  const marks = [joinedAt, at('offer'), at('answered'), at('pc', 'connected'), firstPictureAt];
  if (marks.some((t) => !t)) return null;
  return {offer: marks[1] - marks[0], answer: marks[2] - marks[1], connect: marks[3] - marks[2],
          picture: marks[4] - marks[3]};
}

// The width of what the sender shows when it is no desktop of the agent's
// (a browser's screen share), for reading the stamp of a narrowed picture.
function setSourceWidth(width) {
  monitors = {current: 1, monitors: [{id: 1, x: 0, width}]};
  return true;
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

// A flood of input for seconds at rate events a second, sent every 5 ms
// as they fall due: key presses of a modifier (down, then up; they type
// nothing) on "input", and every fifth event a pointer move on
// "input-move". The browser's own buffer is kept under 1 MB, so what the
// agent gets is what the network delivers. Resolves with what was sent and
// when each key event left (ms since the epoch, this machine's clock).
async function flood(rate, seconds) {
  const input = channels['input'], move = channels['input-move'];
  if (!input || !move || input.readyState !== 'open') return null;
  const start = performance.now();
  let sent = 0, keys = 0, moves = 0, seq = 1 << 20, maxBuffered = 0;
  const keyTimes = [];
  while (performance.now() - start < seconds * 1000) {
    const due = Math.floor((performance.now() - start) / 1000 * rate);
    for (; sent < due; sent++) {
      if (input.readyState !== 'open') return {keys, moves, closed: true, maxBuffered, keyTimes};
      if (sent % 5 === 4) {
        move.send(JSON.stringify({t: 'move', x: (sent % 997) / 997, y: 0.5, s: ++seq, k: 9}));
        moves++;
      } else {
        input.send(JSON.stringify({t: 'key', code: 'ShiftLeft', d: keys % 2 === 0}));
        keyTimes.push(performance.timeOrigin + performance.now());
        keys++;
      }
    }
    maxBuffered = Math.max(maxBuffered, input.bufferedAmount);
    // Past 1 MB waiting in the browser, go on once it has drained below it
    // (or the channel has closed, which the loop then reports).
    if (input.bufferedAmount > (1 << 20)) {
      input.bufferedAmountLowThreshold = 1 << 20;
      await new Promise((r) => {
        input.addEventListener('bufferedamountlow', r, {once: true});
        input.addEventListener('close', r, {once: true});
      });
    }
    // The rate's next share is due in a few milliseconds; meanwhile the page
    // sends what it queued and takes the agent's packets.
    await new Promise((r) => setTimeout(r, 5));
  }
  return {keys, moves, closed: input.readyState !== 'open', maxBuffered, keyTimes,
          seconds: (performance.now() - start) / 1000};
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
  presentations = [];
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

function stats() {
  return receiverStats(pc);
}

// Leaves the assistance as far as the server can tell (the WebSocket
// closes) but keeps the call: what a modified page would do to go on
// watching.
function leaveServerOnly() {
  if (ws) ws.close();
  ws = null;
  return true;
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
