// The agent's encoded video frames, decoded here the moment they are
// assembled (WebCodecs) and sent to the page to be shown at once. Every frame
// also goes on to the browser's own receiver, unchanged: that receiver is
// what asks for retransmissions and key frames, sends the sender its
// feedback and keeps the call's statistics, and it does all that only for
// the frames it is given (starved, it would ask for a key frame again and
// again). Its picture is what the page falls back to.
//
// Frames come from RTCRtpScriptTransform (the "rtctransform" event) or, in a
// browser that only has Chromium's createEncodedStreams, as the streams the
// page transfers here. To the page: {type: "frame", frame, rtp, received,
// queued, decoded} (times in ms since the Unix epoch), {type: "fail",
// reason} once this path cannot go on.
import {DecodeOrder, h264Frame, unwrapRtp, webCodec} from './frames.js';

// Decoder errors within ERROR_WINDOW_MS after which the page falls back.
const ERRORS = 3, ERROR_WINDOW_MS = 10000;

const wall = () => performance.timeOrigin + performance.now();

let decoder = null;
let codec = null;
let sps = null;
let lastRtp = null;
let errors = [];
let failed = false;
const order = new DecodeOrder();
const waiting = new Map();  // chunk timestamp -> {rtp, received, queued}
let askKeyFrame = () => {};

function fail(reason) {
  if (failed) return;
  failed = true;
  if (decoder && decoder.state !== 'closed') decoder.close();
  postMessage({type: 'fail', reason});
}

function newDecoder(config) {
  decoder?.state !== 'closed' && decoder?.close();
  waiting.clear();
  decoder = new VideoDecoder({
    output(frame) {
      const t = waiting.get(frame.timestamp);
      waiting.delete(frame.timestamp);
      postMessage({type: 'frame', frame, rtp: t?.rtp, received: t?.received, queued: t?.queued,
                   decoded: wall()}, [frame]);
    },
    error(e) {
      const now = performance.now();
      errors = [...errors.filter((t) => now - t < ERROR_WINDOW_MS), now];
      if (errors.length >= ERRORS) return fail(`decoder: ${e.message}`);
      // Started afresh at the next key frame.
      decoder = null;
      order.reset(now);
    },
  });
  decoder.configure(config);
}

// One frame as it comes: decoded when its turn comes.
function take(frame) {
  const meta = frame.getMetadata();
  const now = performance.now();
  const received = meta.receiveTime !== undefined ? performance.timeOrigin + meta.receiveTime : wall();
  // A copy: a frame held behind a gap is decoded after the browser has had
  // the original.
  const data = new Uint8Array(frame.data.slice(0));
  const key = frame.type === 'key';
  let num = null, max = 1, ref = true;
  if (/h264/i.test(meta.mimeType || '')) {
    const h = h264Frame(data, sps);
    if (h.sps) sps = h.sps;
    if (h.frameNum !== null && sps) {
      num = h.frameNum;
      max = 2 ** sps.log2MaxFrameNum;
      ref = h.ref;
    }
  }
  if (key) {
    const wanted = webCodec(meta.mimeType, sps);
    if (!wanted) return fail(`codec: ${meta.mimeType}`);
    if (!decoder || wanted !== codec) {
      codec = wanted;
      newDecoder({codec, optimizeForLatency: true, hardwareAcceleration: 'prefer-software'});
    }
  }
  const rtp = lastRtp = unwrapRtp(lastRtp, meta.rtpTimestamp ?? frame.timestamp);
  const ready = order.push({key, num, ref, max, rtp, received, data}, now);
  if (order.wantsKeyFrame(now)) askKeyFrame();
  if (!decoder) return;
  for (const f of ready) {
    // Microseconds at 90 kHz: the frame's own time, and the key to its times.
    const timestamp = Math.round(f.rtp * 100 / 9);
    waiting.set(timestamp, {rtp: f.rtp % 4294967296, received: f.received, queued: wall()});
    decoder.decode(new EncodedVideoChunk({type: f.key ? 'key' : 'delta', timestamp, data: f.data}));
  }
  // Frames a broken decoder never gave back.
  if (waiting.size > 300) waiting.clear();
}

async function run(readable, writable) {
  const reader = readable.getReader(), writer = writable.getWriter();
  for (;;) {
    const {value: frame, done} = await reader.read();
    if (done) return;
    if (!failed) {
      try {
        take(frame);
      } catch (e) {
        fail(`${e.name}: ${e.message}`);
      }
    }
    writer.write(frame).catch(() => {});
  }
}

self.onrtctransform = (e) => {
  const t = e.transformer;
  // A request that fails is made again at the next gap.
  if (t.sendKeyFrameRequest) askKeyFrame = () => t.sendKeyFrameRequest().catch(() => {});
  run(t.readable, t.writable);
};
self.onmessage = (e) => {
  if (e.data.readable) run(e.data.readable, e.data.writable);
  // The page shows the browser's picture now: decoding here is wasted.
  if (e.data.stop && !failed) {
    failed = true;
    if (decoder && decoder.state !== 'closed') decoder.close();
  }
};
postMessage({type: 'ready'});
