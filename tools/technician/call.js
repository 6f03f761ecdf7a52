// The technician's side of the development server's protocol (see the top
// of tools/signal-server/hub.h) and of the WebRTC call: joins by code,
// answers the agent's offer with every candidate in the answer (the agent
// does not trickle), and passes everything that happens to the page.
export class Call {
  // on.message(m): every message of the server; on.track(track): a media
  // track of the agent; on.closed(): the server connection is gone.
  constructor(on) {
    this.on = on;
    this.ws = null;
    this.pc = null;
    this.channels = {};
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
    if (this.pc) this.pc.close();
    const pc = new RTCPeerConnection();
    this.pc = pc;
    this.channels = {};
    pc.ontrack = (e) => this.on.track(e.track);
    pc.ondatachannel = (e) => { this.channels[e.channel.label] = e.channel; };
    await pc.setRemoteDescription(offer);
    await pc.setLocalDescription(await pc.createAnswer());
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
    if (this.pc) this.pc.close();
    this.pc = null;
    this.channels = {};
  }

  leave() {
    const ws = this.ws;
    this.ws = null;
    if (ws) ws.close();
    this.hangUp();
  }
}
