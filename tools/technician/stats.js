// The stats strip: once a second, what the browser reports of the incoming
// video, and the glass-to-glass latency of the frames that carry the latency
// stamp (LatCode, from latcode.js, the decoder the end-to-end tests use).
const FIGURES = [
  ['size', 'resolución'], ['fpsIn', 'fps recibidos'], ['fpsOut', 'fps decodificados'],
  ['kbps', 'kbps'], ['lost', 'paquetes perdidos'], ['rtt', 'RTT'],
  ['jitter', 'búfer de jitter'], ['latency', 'latencia'],
];

export function attachStats(strip, video, monitors) {
  const values = {};
  for (const [key, label] of FIGURES) {
    const item = document.createElement('span');
    const value = document.createElement('b');
    value.dataset.k = key;
    value.textContent = '—';
    item.append(label + ': ', value);
    strip.append(item);
    values[key] = value;
  }
  const canvas = document.createElement('canvas');
  let ages = [];
  let before = null;
  let pc = null;

  function onFrame(now, meta) {
    if (!strip.hidden) {
      const stamp = LatCode.fromVideo(video, canvas, monitors());
      if (stamp !== null) ages.push(LatCode.age(stamp, performance.timeOrigin + meta.presentationTime));
    }
    video.requestVideoFrameCallback(onFrame);
  }
  video.requestVideoFrameCallback(onFrame);

  async function tick() {
    if (!pc || strip.hidden) return;
    const now = {t: performance.now()};
    (await pc.getStats()).forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') now.video = s;
      if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') now.pair = s;
    });
    const v = now.video;
    if (!v) return;
    const show = (key, text) => { values[key].textContent = text; };
    show('size', v.frameWidth ? `${v.frameWidth}×${v.frameHeight}` : '—');
    show('lost', String(v.packetsLost ?? 0));
    show('rtt', now.pair?.currentRoundTripTime !== undefined
      ? `${Math.round(now.pair.currentRoundTripTime * 1000)} ms` : '—');
    if (before?.video) {
      const dt = (now.t - before.t) / 1000;
      const b = before.video;
      show('fpsIn', ((v.framesReceived - b.framesReceived) / dt).toFixed(0));
      show('fpsOut', ((v.framesDecoded - b.framesDecoded) / dt).toFixed(0));
      show('kbps', ((v.bytesReceived - b.bytesReceived) * 8 / 1000 / dt).toFixed(0));
      const emitted = v.jitterBufferEmittedCount - b.jitterBufferEmittedCount;
      show('jitter', emitted > 0
        ? `${Math.round((v.jitterBufferDelay - b.jitterBufferDelay) / emitted * 1000)} ms` : '—');
    }
    ages.sort((a, b) => a - b);
    show('latency', ages.length ? `${ages[Math.floor(ages.length / 2)]} ms` : '—');
    ages = [];
    before = now;
  }
  setInterval(() => tick().catch(() => {}), 1000);

  return {
    setCall(peer) {
      pc = peer;
      before = null;
      ages = [];
      for (const value of Object.values(values)) value.textContent = '—';
    },
  };
}
