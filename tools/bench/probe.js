// The benchmark's eyes in the technician's page (tools/technician/), put
// there before the page's own scripts: the page receives and shows the
// picture as it does for a technician, and this only watches. For every
// frame the video element presents (requestVideoFrameCallback): when, its
// last packet's arrival and, read from the decoded frame itself, its latency
// stamp. Frames of the browser's own receiver are known by RTP timestamp;
// frames the page shows at once (render.js) by their VideoFrame timestamp,
// with the page's own times for them (received, decoded, shown).
(() => {
  const msgs = [];      // {type, at, data}: the server's messages, the answer, connection states
  const peers = [];
  let presentations = [];  // {key, presented, received, stage}
  const stamps = new Map();  // key -> stamp (null: none read)
  const own = new Map();     // VideoFrame timestamp -> render.js's times
  let joinedAt = 0, firstPictureAt = 0;
  let monitors = null;
  let reading = null;      // the track whose frames are being read

  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      peers.push(this);
      this.addEventListener('connectionstatechange', () => msgs.push({type: 'pc', data: this.connectionState, at: Date.now()}));
    }
  };
  Object.defineProperty(window, 'pc', {get: () => peers.at(-1) || null});

  const NativeSocket = window.WebSocket;
  window.WebSocket = class extends NativeSocket {
    constructor(...args) {
      super(...args);
      joinedAt = Date.now();
      this.addEventListener('message', (e) => {
        const m = JSON.parse(e.data);
        msgs.push({type: m.type, at: Date.now()});
        if (m.type === 'monitors') monitors = m.data;
      });
    }
    send(data) {
      if (typeof data === 'string' && data.startsWith('{"type":"answer"')) msgs.push({type: 'answered', at: Date.now()});
      return super.send(data);
    }
  };

  const keyOf = (value, generated) => (generated ? 't' : 'r') + value;

  // The stamp of every frame of the track the video element shows: a frame
  // of the browser's receiver carries its RTP timestamp.
  async function readStamps(track) {
    const reader = new MediaStreamTrackProcessor({track: track.clone(), maxBufferSize: 30}).readable.getReader();
    const canvas = new OffscreenCanvas(1, 1);
    const ctx = canvas.getContext('2d', {willReadFrequently: true});
    while (reading === track) {
      const {value: frame, done} = await reader.read();
      if (done) return;
      const rtp = frame.metadata ? frame.metadata().rtpTimestamp : undefined;
      const key = rtp !== undefined ? keyOf(rtp, false) : keyOf(frame.timestamp, true);
      const scale = window.benchSourceWidth ? Math.min(1, frame.displayWidth / window.benchSourceWidth)
                                            : LatCode.scale(monitors, frame.displayWidth);
      const v = await LatCode.fromFrame(frame, scale, ctx);
      if (v !== null) {
        stamps.set(key, v);
        if (stamps.size > 20000) stamps.delete(stamps.keys().next().value);
      }
      frame.close();
    }
    reader.cancel().catch(() => {});
  }

  function onFrame(video) {
    const cb = (now, meta) => {
      const at = performance.timeOrigin + meta.presentationTime;
      // When the compositor expects the frame on the screen (kept in the
      // results only: from run to run it moves by a frame interval for the
      // same path).
      const visible = performance.timeOrigin + meta.expectedDisplayTime;
      if (!firstPictureAt) firstPictureAt = at;
      if (meta.rtpTimestamp !== undefined) {
        presentations.push({key: keyOf(meta.rtpTimestamp, false), presented: at, visible,
                            received: meta.receiveTime ? performance.timeOrigin + meta.receiveTime : null});
      } else {
        const ts = Math.round(meta.mediaTime * 1e6);
        const t = own.get(ts);
        presentations.push({key: keyOf(ts, true), presented: at, visible, received: t ? t.received : null,
                            own: t || null});
      }
      if (presentations.length > 20000) presentations.shift();
      const track = video.srcObject?.getVideoTracks()[0];
      if (track && track !== reading) {
        reading = track;
        readStamps(track).catch(() => {});
      }
      video.requestVideoFrameCallback(cb);
    };
    video.requestVideoFrameCallback(cb);
  }

  document.addEventListener('DOMContentLoaded', () => {
    const video = document.getElementById('video');
    onFrame(video);
    // The same module instance as the page's (same address).
    import('/render.js').then(({shownFrames}) => shownFrames.addEventListener('frame', (e) => {
      own.set(e.detail.timestamp, e.detail);
      if (own.size > 20000) own.delete(own.keys().next().value);
    })).catch(() => {});
  });

  const pick = (xs, q) => {
    if (!xs.length) return null;
    const sorted = [...xs].sort((a, b) => a - b);
    return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  };
  const summary = (xs) => ({median: pick(xs, 0.5), p90: pick(xs, 0.9), p95: pick(xs, 0.95), p99: pick(xs, 0.99)});

  Object.assign(window, {
    benchTimeline() {
      return presentations.map((p) => {
        const stamp = stamps.get(p.key);
        return {presented: p.presented, received: p.received,
                age: stamp === undefined || stamp === null ? null : LatCode.age(stamp, p.presented)};
      });
    },
    // As the end-to-end tests' receiver gives them (technician.js), and the
    // page's own stages on the path that shows frames at once.
    figures() {
      const total = [], network = [], local = [], seen = [], localSeen = [];
      const stages = {delivered: [], decode: [], handed: [], composited: []};
      for (const p of presentations) {
        if (p.own) {
          stages.delivered.push(p.own.queued - p.own.received);
          stages.decode.push(p.own.decoded - p.own.queued);
          stages.handed.push(p.own.shown - p.own.decoded);
          stages.composited.push(p.presented - p.own.shown);
        }
        const stamp = stamps.get(p.key);
        if (stamp === undefined || stamp === null) continue;
        total.push(LatCode.age(stamp, p.presented));
        seen.push(LatCode.age(stamp, p.visible));
        if (p.received !== null) {
          network.push(LatCode.age(stamp, p.received));
          local.push(p.presented - p.received);
          localSeen.push(p.visible - p.received);
        }
      }
      const marks = [joinedAt, ...['offer', 'answered'].map((t) => msgs.find((m) => m.type === t)?.at),
                     msgs.find((m) => m.type === 'pc' && m.data === 'connected')?.at, firstPictureAt];
      return {presented: presentations.length, joined: total.length,
              decodedShare: presentations.length ? total.length / presentations.length : 0,
              total: summary(total), stampToReceived: summary(network), receivedToPresented: summary(local),
              visible: summary(seen), receivedToVisible: summary(localSeen),
              own: Object.fromEntries(Object.entries(stages).map(([k, xs]) => [k, summary(xs)])),
              path: document.getElementById('stage')?.dataset.render,
              firstPictureMs: firstPictureAt && joinedAt ? firstPictureAt - joinedAt : null,
              firstPictureStages: marks.some((t) => !t) ? null
                : {offer: marks[1] - marks[0], answer: marks[2] - marks[1], connect: marks[3] - marks[2],
                   picture: marks[4] - marks[3]}};
    },
    resetFigures() {
      presentations = [];
      return true;
    },
    frame() {
      const v = document.getElementById('video');
      return {width: v?.videoWidth || 0, height: v?.videoHeight || 0, presented: presentations.length,
              path: document.getElementById('stage')?.dataset.render};
    },
    setSourceWidth(width) {
      window.benchSourceWidth = width;
      return true;
    },
    messages() {
      return msgs;
    },
    stats() {
      return receiverStats(window.pc);
    },
  });
})();
