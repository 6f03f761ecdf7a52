// The technician's side of the development server's protocol (see the top
// of tools/signal-server/hub.h) and of the WebRTC call: joins by code,
// answers the agent's offer with every candidate in the answer (the agent
// does not trickle), and passes everything that happens to the page.

// Whether this browser can receive the agent's video at all: the agent only
// sends H.264.
export function canReceiveH264() {
  const caps = window.RTCRtpReceiver?.getCapabilities?.('video');
  return !caps || caps.codecs.some((c) => c.mimeType.toLowerCase() === 'video/h264');
}

// The offer with the video section moved to the end of its BUNDLE group. A
// browser that rejects the section that tags the group (the agent's video
// comes first) may gather no candidates at all, so sound and the input
// channels would never come up either; tagged by another section, they do.
export function videoLastInBundle(sdp) {
  const section = sdp.split(/\r?\n(?=m=)/).find((s) => s.startsWith('m=video '));
  const mid = section && /^a=mid:(\S+)/m.exec(section)?.[1];
  if (!mid) return sdp;
  return sdp.replace(/^a=group:BUNDLE (.*)$/m, (line, mids) => {
    const list = mids.trim().split(/\s+/);
    if (!list.includes(mid)) return line;
    return `a=group:BUNDLE ${[...list.filter((m) => m !== mid), mid].join(' ')}`;
  });
}

const videoRejected = (sdp) => /^m=video 0 /m.test(sdp);

// Asks a receiver for the least playout delay it allows: the picture of a
// remote desktop is worth more now than smooth.
function leastDelay(receiver) {
  try {
    if ('jitterBufferTarget' in receiver) receiver.jitterBufferTarget = 0;
    if ('playoutDelayHint' in receiver) receiver.playoutDelayHint = 0;
  } catch {
    // An older browser that knows the name but not the value: its default.
  }
}

export class Call {
  // on.message(m): every message of the server; on.track(track, receiver):
  // a media track of the agent; on.config(): what a new peer connection is
  // made with; on.peer(pc): a new peer connection for the agent's offer;
  // on.noVideo(): this browser cannot show the agent's video;
  // on.hangingUp(): the call's channels are about to close (the last
  // moment to send on them); on.closed(): the server connection is gone;
  // on.control(): the "input" channel has opened or closed (see
  // controlState).
  constructor(on) {
    this.on = on;
    this.ws = null;
    this.pc = null;
    this.channels = {};
    this.videoRejected = false;
  }

  join(code, name, role) {
    const url = new URL('/ws/tech', location.href);
    url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
    const ws = new WebSocket(url);
    this.ws = ws;
    ws.onopen = () => ws.send(JSON.stringify({type: 'join', data: {code, name, role}}));
    ws.onmessage = (e) => {
      const m = JSON.parse(e.data);
      if (m.type === 'offer') this.answer(ws, m.data.sdp).catch((err) => console.error(err));
      this.on.message(m);
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;  // left on purpose
      this.hangUp();
      this.on.closed();
    };
  }

  async answer(ws, offer) {
    this.hangUp();
    this.videoRejected = !canReceiveH264();
    if (this.videoRejected) this.on.noVideo();
    let pc = await this.connect(offer.sdp);
    if (!pc) return;
    if (videoRejected(pc.localDescription.sdp) && !this.videoRejected) {
      // Found out only from the answer: start again with the offer the
      // browser can answer without its video.
      this.videoRejected = true;
      this.on.noVideo();
      pc = await this.connect(offer.sdp);
      if (!pc) return;
    }
    if (pc.iceGatheringState !== 'complete') {
      await new Promise((resolve) => {
        pc.addEventListener('icegatheringstatechange', () => {
          if (pc.iceGatheringState === 'complete') resolve();
        });
      });
    }
    if (this.pc !== pc) return;
    ws.send(JSON.stringify({type: 'answer', data: {sdp: {type: 'answer', sdp: pc.localDescription.sdp}}}));
  }

  // A new peer connection with its local answer set; null when the call
  // was left or replaced meanwhile.
  async connect(offerSdp) {
    if (this.pc) this.pc.close();
    const pc = new RTCPeerConnection(this.on.config());
    this.pc = pc;
    this.channels = {};
    this.on.peer(pc);
    pc.ontrack = (e) => {
      leastDelay(e.receiver);
      this.on.track(e.track, e.receiver);
    };
    pc.ondatachannel = (e) => {
      const c = e.channel;
      this.channels[c.label] = c;
      if (c.label !== 'input') return;
      const changed = () => { if (this.channels.input === c) this.on.control(); };
      c.addEventListener('open', changed);
      c.addEventListener('close', changed);
      changed();
    };
    await pc.setRemoteDescription({type: 'offer', sdp: this.videoRejected ? videoLastInBundle(offerSdp) : offerSdp});
    await pc.setLocalDescription(await pc.createAnswer());
    return this.pc === pc ? pc : null;
  }

  // Where the control channel is: "none" without a call, "connecting" until
  // the agent's "input" channel is open (on a lossy link that may take
  // seconds after the picture), "open", or "closed" once it has closed.
  controlState() {
    if (!this.pc) return 'none';
    const c = this.channels.input;
    if (!c || c.readyState === 'connecting') return 'connecting';
    return c.readyState === 'open' ? 'open' : 'closed';
  }

  // Sends one record on a data channel; false when that channel is not open.
  sendInput(label, record) {
    const c = this.channels[label];
    if (!c || c.readyState !== 'open') return false;
    c.send(JSON.stringify(record));
    return true;
  }

  selectMonitor(id) {
    if (this.ws && this.ws.readyState === WebSocket.OPEN) {
      this.ws.send(JSON.stringify({type: 'selectMonitor', data: {id}}));
    }
  }

  hangUp() {
    if (this.pc) {
      this.on.hangingUp();
      this.pc.close();
    }
    this.pc = null;
    this.channels = {};
  }

  // The call goes first: what is sent on its channels as it ends (releases)
  // leaves before the server hears that this technician has gone, after
  // which the agent no longer takes this technician's input.
  leave() {
    const ws = this.ws;
    this.ws = null;
    this.hangUp();
    if (ws) ws.close();
  }
}
