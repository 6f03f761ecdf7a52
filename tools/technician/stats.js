// The stats strip: once a second, what the browser reports of the incoming
// video, the way the picture is shown (render.js) and its decoding time, and
// the glass-to-glass latency of the frames that carry the latency stamp
// (LatCode, from latcode.js, the decoder the end-to-end tests use).
const FIGURES = [
  ['size', 'resolución'], ['fpsIn', 'fps recibidos'], ['fpsOut', 'fps decodificados'],
  ['kbps', 'kbps'], ['lost', 'paquetes perdidos'], ['rtt', 'RTT'],
  ['jitter', 'búfer de jitter'], ['render', 'imagen'], ['decode', 'decodificación'],
  ['latency', 'latencia'],
];

const PATH_TEXT = {webcodecs: 'al decodificarse (WebCodecs)', video: 'vídeo del navegador'};

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// picture: the page's Picture (render.js).
export function attachStats(strip, video, monitors, picture) {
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
  let shownBefore = 0;

  // The path now, in words, and as codes for programs (data-path, and
  // data-reason: why not at once).
  function showPath() {
    const r = picture.path === 'webcodecs' ? '' : picture.reason;
    const why = !r || r === 'asked' ? ''
      : ['webcodecs', 'generator', 'transform'].includes(r) ? ' (este navegador no permite otra)'
      : ' (ha fallado la decodificación en la página)';
    values.render.textContent = PATH_TEXT[picture.path] + why;
    values.render.dataset.path = picture.path;
    values.render.dataset.reason = r;
  }
  showPath();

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
      const own = picture.path === 'webcodecs';
      show('fpsOut', ((own ? picture.frames - shownBefore : v.framesDecoded - b.framesDecoded) / dt).toFixed(0));
      const decodes = v.framesDecoded - b.framesDecoded;
      const ms = own ? median(picture.takeDecodeMs())
        : decodes > 0 ? (v.totalDecodeTime - b.totalDecodeTime) / decodes * 1000 : undefined;
      show('decode', ms === undefined ? '—' : `${ms.toFixed(1)} ms`);
      show('kbps', ((v.bytesReceived - b.bytesReceived) * 8 / 1000 / dt).toFixed(0));
      const emitted = v.jitterBufferEmittedCount - b.jitterBufferEmittedCount;
      show('jitter', emitted > 0
        ? `${Math.round((v.jitterBufferDelay - b.jitterBufferDelay) / emitted * 1000)} ms` : '—');
    }
    ages.sort((a, b) => a - b);
    show('latency', ages.length ? `${ages[Math.floor(ages.length / 2)]} ms` : '—');
    ages = [];
    before = now;
    shownBefore = picture.frames;
  }
  setInterval(() => tick().catch(() => {}), 1000);

  return {
    setCall(peer) {
      pc = peer;
      before = null;
      ages = [];
      shownBefore = 0;
      for (const value of Object.values(values)) value.textContent = '—';
      showPath();
    },
    update: showPath,
  };
}
