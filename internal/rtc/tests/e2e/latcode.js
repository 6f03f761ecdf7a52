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
    const n = Math.max(1, Math.floor(8 * scale));
    const mean = (bx, by) => {
      const x0 = Math.floor((bx * BLOCK + 4) * scale), y0 = Math.floor((by * BLOCK + 4) * scale);
      let sum = 0;
      for (let y = y0; y < y0 + n; y++) {
        for (let x = x0; x < x0 + n; x++) {
          const i = (y * width + x) * 4;
          sum += 0.299 * rgba[i] + 0.587 * rgba[i + 1] + 0.114 * rgba[i + 2];
        }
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

  // Milliseconds from the stamp to a later wall-clock time (ms since the
  // Unix epoch), modulo 2^32.
  function age(stamp, nowMs) {
    return ((Math.round(nowMs) % 4294967296) - stamp + 4294967296 + 2147483648) % 4294967296 -
        2147483648;
  }

  global.LatCode = {decode, age, width: BLOCK * BITS, height: BLOCK * 2};
})(typeof globalThis !== 'undefined' ? globalThis : this);
