// Reads the latency stamp ("LATCODE v1") that the simulated desktop paints in
// the top-left corner of every monitor: 32 columns x 2 rows of 16x16 blocks,
// row 0 bit 31-i of the stamp in column i (white 1, black 0), row 1 its
// complement. The stamp is the Unix time in milliseconds, modulo 2^32, at
// which the screen was read. A classic script: it defines LatCode globally.
(function (global) {
  const BLOCK = 16, BITS = 32, MIN_CONTRAST = 64;

  // rgba: the pixels (RGBA, row after row) of an area at least
  // (512 x 32) * scale in size starting at the stamp's corner; width: that
  // area's width in pixels; scale: the picture's size over the screen's.
  // Returns the stamp, or null when the frame carries none.
  function decode(rgba, width, scale = 1) {
    return decodeWith((x, y) => {
      const i = (y * width + x) * 4;
      return 0.299 * rgba[i] + 0.587 * rgba[i + 1] + 0.114 * rgba[i + 2];
    }, scale);
  }

  function decodeWith(luma, scale) {
    const n = Math.max(1, Math.floor(8 * scale));
    const mean = (bx, by) => {
      const x0 = Math.floor((bx * BLOCK + 4) * scale), y0 = Math.floor((by * BLOCK + 4) * scale);
      let sum = 0;
      for (let y = y0; y < y0 + n; y++) {
        for (let x = x0; x < x0 + n; x++) sum += luma(x, y);
      }
      return sum / (n * n);
    };
    let v = 0;
    for (let i = 0; i < BITS; i++) {
      const top = mean(i, 0), bottom = mean(i, 1);
      if (Math.abs(top - bottom) < MIN_CONTRAST) return null;
      v = (v * 2 + (top > bottom ? 1 : 0)) >>> 0;
    }
    return v;
  }

  // The same from a luma plane (one byte a pixel, stride bytes a row).
  function decodeLuma(luma, stride, scale = 1) {
    return decodeWith((x, y) => luma[y * stride + x], scale);
  }

  // Milliseconds from the stamp to a later wall-clock time (ms since the
  // Unix epoch), modulo 2^32.
  function age(stamp, nowMs) {
    return ((Math.round(nowMs) % 4294967296) - stamp + 4294967296 + 2147483648) % 4294967296 -
        2147483648;
  }

  // The picture's width over the width of what is shown on the desktop (a
  // capture narrowed to a width limit shrinks the stamp too). monitors: the
  // payload of the last "monitors" message.
  function scale(monitors, pictureWidth) {
    if (!monitors || !pictureWidth) return 1;
    const ms = monitors.monitors || [];
    let width = 0;
    if (monitors.current === 0 && ms.length) {
      const left = Math.min(...ms.map((m) => m.x));
      width = Math.max(...ms.map((m) => m.x + m.width)) - left;
    } else {
      const m = ms.find((m) => m.id === monitors.current);
      width = m ? m.width : 0;
    }
    return width > 0 ? Math.min(1, pictureWidth / width) : 1;
  }

  // The stamp of the picture a video element shows now, or null. canvas: a
  // scratch canvas of the caller's.
  function fromVideo(video, canvas, monitors) {
    const s = scale(monitors, video.videoWidth);
    const w = Math.ceil(BLOCK * BITS * s), h = Math.ceil(BLOCK * 2 * s);
    if (w > video.videoWidth || h > video.videoHeight) return null;
    canvas.width = w;
    canvas.height = h;
    const ctx = canvas.getContext('2d', {willReadFrequently: true});
    ctx.drawImage(video, 0, 0, w, h, 0, 0, w, h);
    return decode(ctx.getImageData(0, 0, w, h).data, w, s);
  }

  // The stamp of a decoded VideoFrame, or null. scale: the frame's size over
  // the screen's; ctx: a scratch 2D context of the caller's, for frames not
  // in a YUV layout. The rectangle starts at the corner, so it stays aligned
  // to the chroma grid; even sizes for the same reason.
  async function fromFrame(frame, scale, ctx) {
    const w = 2 * Math.ceil(BLOCK * BITS * scale / 2), h = 2 * Math.ceil(BLOCK * 2 * scale / 2);
    if (w > frame.codedWidth || h > frame.codedHeight) return null;
    const rect = {x: 0, y: 0, width: w, height: h};
    if (frame.format === 'I420' || frame.format === 'NV12') {
      // The luma plane comes first in both layouts.
      const buf = new Uint8Array(frame.allocationSize({rect}));
      const layout = await frame.copyTo(buf, {rect});
      return decodeLuma(buf.subarray(layout[0].offset), layout[0].stride, scale);
    }
    ctx.canvas.width = w;
    ctx.canvas.height = h;
    ctx.drawImage(frame, 0, 0, w, h, 0, 0, w, h);
    return decode(ctx.getImageData(0, 0, w, h).data, w, scale);
  }

  global.LatCode = {decode, decodeLuma, age, scale, fromVideo, fromFrame, width: BLOCK * BITS,
                    height: BLOCK * 2};
})(typeof globalThis !== 'undefined' ? globalThis : this);
