// How the agent's picture reaches the video element. The browser's own
// receiver holds each decoded frame until the moment it plans to show it,
// none or one frame interval: smooth for a film, late for a remote desktop.
// So where the browser can, the page takes the encoded frames as they are
// assembled, decodes them itself (render-worker.js) and puts each one into
// the video element the moment it is decoded, through a track generator:
// the element, its geometry and everything that reads it (the pointer
// mapping, full screen, the latency stamp) stay as they are. Elsewhere, or
// once that path fails, the video element shows the browser's own track.
//
// Paths, as the stage's data-render attribute names them: "webcodecs" (shown
// at once) and "video" (the browser's own).

// Every frame shown at once, as a "frame" event whose detail is {timestamp
// (µs, the VideoFrame's), rtp, received, queued, decoded, shown}: times in
// ms since the Unix epoch, from the last packet to the video element.
export const shownFrames = new EventTarget();

// What this browser lacks for showing frames at once; '' when nothing.
export function missing() {
  if (typeof VideoDecoder !== 'function' || typeof EncodedVideoChunk !== 'function') return 'webcodecs';
  if (typeof MediaStreamTrackGenerator !== 'function') return 'generator';
  if (typeof RTCRtpScriptTransform !== 'function' &&
      typeof RTCRtpReceiver?.prototype.createEncodedStreams !== 'function') return 'transform';
  return '';
}

// The path the page's address asks for: ?render=video keeps the browser's
// own (to compare, or where the other misbehaves).
export function wantedPath(search) {
  return new URLSearchParams(search).get('render') === 'video' ? 'video' : 'webcodecs';
}

// A worker for the next call, made ahead of it: a worker that does not come
// up is known before a call's frames are given to it (they would never reach
// the browser's receiver), and one that does is running when they come.
// state: "loading", "ready" or "failed".
function spawn() {
  const spare = {worker: new Worker(new URL('./render-worker.js', import.meta.url), {type: 'module'}),
                 state: 'loading', error: ''};
  spare.worker.addEventListener('message', (e) => {
    if (e.data.type === 'ready' && spare.state === 'loading') spare.state = 'ready';
  });
  spare.worker.addEventListener('error', (e) => {
    if (spare.state !== 'loading') return;
    spare.state = 'failed';
    spare.error = `worker: ${e.message || 'not loaded'}`;
  });
  return spare;
}

export class Picture {
  // video: the element; onChange(): the path in use has changed.
  constructor(video, wanted, onChange) {
    this.video = video;
    this.wanted = wanted;
    this.onChange = onChange;
    this.path = 'video';
    // Why the browser's own picture is shown ('' while it is not): asked
    // for, a missing interface, or what failed in this call.
    this.blocked = wanted === 'video' ? 'asked' : missing();
    this.reason = this.blocked;
    this.frames = 0;      // shown at once since the call began
    this.decodeMs = [];   // from the decoder's input to its output, since last read
    this.call = null;
    this.spare = this.blocked ? null : spawn();
  }

  // What a new peer connection needs for this path: Chromium hands out
  // encoded streams only to a connection made for them.
  peerConfig() {
    return !this.blocked && typeof RTCRtpScriptTransform !== 'function' ? {encodedInsertableStreams: true} : {};
  }

  // The agent's video track as it comes (receiver: its receiver) goes into
  // the video element's stream, or the frames it carries do, at once.
  take(receiver, track) {
    this.stop();
    const call = this.call = {track, receiver, worker: null, generator: null};
    this.frames = 0;
    this.decodeMs = [];
    if (this.blocked) return this.use(call, 'video', this.blocked);
    const spare = this.spare || spawn();
    this.spare = spawn();  // for the next call
    if (spare.state === 'failed') {
      spare.worker.terminate();
      return this.use(call, 'video', spare.error);
    }
    try {
      const worker = call.worker = spare.worker;
      const generator = call.generator = new MediaStreamTrackGenerator({kind: 'video'});
      const writer = generator.writable.getWriter();
      worker.onmessage = ({data: m}) => {
        if (this.call !== call) return m.frame?.close();
        if (m.type === 'fail') return this.fallBack(m.reason);
        if (m.type !== 'frame') return;
        const timestamp = m.frame.timestamp;
        writer.write(m.frame).catch(() => {});
        this.frames++;
        const shown = performance.timeOrigin + performance.now();
        if (this.decodeMs.length < 1000) this.decodeMs.push(m.decoded - m.queued);
        shownFrames.dispatchEvent(new CustomEvent('frame', {detail: {
          timestamp, rtp: m.rtp, received: m.received, queued: m.queued, decoded: m.decoded, shown}}));
      };
      worker.addEventListener('error', (e) => this.fallBack(`worker: ${e.message || 'failed'}`));
      // Now, before the first frame: Chromium passes a stream's frames
      // straight to its decoder when no transform was there at its start,
      // and a transform set later gets none.
      if (typeof RTCRtpScriptTransform === 'function') {
        receiver.transform = new RTCRtpScriptTransform(worker, {});
      } else {
        const {readable, writable} = receiver.createEncodedStreams();
        worker.postMessage({readable, writable}, [readable, writable]);
      }
      this.use(call, 'webcodecs', '');
    } catch (e) {
      this.use(call, 'video', `${e.name}: ${e.message}`);
    }
  }

  // The browser's own picture from now on, for this call; the worker stays,
  // passing the frames on to the browser's receiver.
  fallBack(reason) {
    if (!this.call || this.path !== 'webcodecs') return;
    this.call.worker?.postMessage({stop: true});
    this.use(this.call, 'video', reason);
  }

  use(call, path, reason) {
    const stream = this.video.srcObject;
    const show = path === 'webcodecs' ? call.generator : call.track;
    if (stream) {
      for (const t of stream.getVideoTracks()) if (t !== show) stream.removeTrack(t);
      if (!stream.getTrackById(show.id)) stream.addTrack(show);
    }
    if (path === 'video') call.generator?.stop();
    this.path = path;
    this.reason = reason;
    this.onChange();
  }

  // Decode times (ms) since the last call.
  takeDecodeMs() {
    const xs = this.decodeMs;
    this.decodeMs = [];
    return xs;
  }

  stop() {
    const call = this.call;
    this.call = null;
    if (!call) return;
    call.generator?.stop();
    call.worker?.terminate();
  }
}
