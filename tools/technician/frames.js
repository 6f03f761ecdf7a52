// What the page's own decoder needs to know of the agent's encoded frames,
// without the browser: the WebCodecs codec string, H.264's frame numbers from
// the bitstream, and the order in which frames may be decoded. The frames
// come as the browser assembles them, before its own receiver has put them
// in order: a frame lost on the way leaves a gap, and its retransmission may
// come after frames that need it. Used by render-worker.js.

// The NAL units of an H.264 access unit in Annex B form: {type, refIdc,
// start, end}, the payload from start (the byte after the unit's header) to
// end.
export function nalUnits(bytes) {
  const units = [];
  let i = 0, begin = -1;
  const close = (end) => {
    if (begin >= 0 && end > begin) {
      const h = bytes[begin];
      units.push({type: h & 0x1f, refIdc: (h >> 5) & 3, start: begin + 1, end});
    }
  };
  while (i + 2 < bytes.length) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1) {
      // A four-byte start code leaves one zero on the unit before.
      close(i > 0 && bytes[i - 1] === 0 ? i - 1 : i);
      begin = i + 3;
      i += 3;
    } else {
      i++;
    }
  }
  close(bytes.length);
  return units;
}

// Reads bits, exponential-Golomb numbers included, from a NAL unit's payload,
// leaving out the emulation-prevention bytes (00 00 03).
class Bits {
  constructor(bytes, start, end) {
    this.bytes = bytes;
    this.pos = start;
    this.end = end;
    this.bit = 0;
    this.zeros = 0;
  }

  u1() {
    if (this.bit === 0) {
      if (this.pos >= this.end) throw new RangeError('past the end of the unit');
      if (this.zeros >= 2 && this.bytes[this.pos] === 3) {
        this.pos++;
        this.zeros = 0;
        if (this.pos >= this.end) throw new RangeError('past the end of the unit');
      }
      this.zeros = this.bytes[this.pos] === 0 ? this.zeros + 1 : 0;
    }
    const v = (this.bytes[this.pos] >> (7 - this.bit)) & 1;
    if (++this.bit === 8) {
      this.bit = 0;
      this.pos++;
    }
    return v;
  }

  u(n) {
    let v = 0;
    for (let k = 0; k < n; k++) v = v * 2 + this.u1();
    return v;
  }

  ue() {
    let zeros = 0;
    while (this.u1() === 0) {
      if (++zeros > 31) throw new RangeError('no exp-Golomb number');
    }
    return 2 ** zeros - 1 + this.u(zeros);
  }
}

// The profiles whose sequence parameter set carries the chroma format and
// bit depths before the frame number's size.
const HIGH_PROFILES = new Set([100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135]);

// What a sequence parameter set says that matters here, or null when it
// cannot be read (scaling matrices, which nothing here sends, included).
export function parseSps(bytes, unit) {
  try {
    const b = new Bits(bytes, unit.start, unit.end);
    const profile = b.u(8), constraints = b.u(8), level = b.u(8);
    b.ue();  // seq_parameter_set_id
    let separateColourPlane = 0;
    if (HIGH_PROFILES.has(profile)) {
      if (b.ue() === 3) separateColourPlane = b.u1();
      b.ue();  // bit_depth_luma_minus8
      b.ue();  // bit_depth_chroma_minus8
      b.u1();  // qpprime_y_zero_transform_bypass_flag
      if (b.u1()) return null;  // seq_scaling_matrix_present_flag
    }
    const log2MaxFrameNum = b.ue() + 4;
    if (log2MaxFrameNum > 16) return null;
    return {profile, constraints, level, log2MaxFrameNum, separateColourPlane};
  } catch {
    return null;
  }
}

const hex2 = (v) => v.toString(16).padStart(2, '0');

// The codec string a VideoDecoder takes for a stream of this sequence
// parameter set ("avc1.42e01f" for constrained baseline 3.1).
export function avcCodec(sps) {
  return `avc1.${hex2(sps.profile)}${hex2(sps.constraints)}${hex2(sps.level)}`;
}

// The codec string for the negotiated codec (its MIME type) and, for H.264,
// the stream's sequence parameter set; null for a codec the page does not
// decode itself.
export function webCodec(mimeType, sps) {
  switch ((mimeType || '').toLowerCase()) {
    case 'video/h264': return sps ? avcCodec(sps) : null;
    case 'video/vp8': return 'vp8';
    default: return null;
  }
}

// One H.264 access unit: whether it starts a new sequence (IDR), its frame
// number and whether later frames may refer to it, as far as the sequence
// parameter set in effect (sps, or the one the unit carries) lets the
// first slice be read. frameNum is null when it cannot be.
export function h264Frame(bytes, sps) {
  const out = {idr: false, sps: null, frameNum: null, ref: true};
  for (const unit of nalUnits(bytes)) {
    if (unit.type === 7) {
      out.sps = parseSps(bytes, unit);
    } else if (unit.type === 1 || unit.type === 5) {
      out.idr = unit.type === 5;
      out.ref = unit.refIdc !== 0;
      const s = out.sps || sps;
      if (!s) return out;
      try {
        const b = new Bits(bytes, unit.start, unit.end);
        b.ue();  // first_mb_in_slice
        b.ue();  // slice_type
        b.ue();  // pic_parameter_set_id
        if (s.separateColourPlane) b.u(2);
        out.frameNum = b.u(s.log2MaxFrameNum);
      } catch {
        out.frameNum = null;
      }
      return out;
    }
  }
  return out;
}

// Puts frames in an order the decoder can take: each frame after the one it
// refers to, nothing after a gap until the gap is filled (a retransmission
// that comes late) or a key frame starts afresh. A frame is {key, num, ref,
// max}: num its frame number modulo max (null when unknown: taken as it
// comes), ref whether later frames refer to it.
export class DecodeOrder {
  // limit: frames held behind a gap before giving up on it; wait: ms a gap
  // or the want of a key frame may last before the sender is asked for one.
  constructor({limit = 90, wait = 150} = {}) {
    this.limit = limit;
    this.wait = wait;
    this.next = null;        // the frame number due; null: a key frame is due
    this.held = new Map();   // frame number -> frame, past a gap
    this.since = 0;          // since when the picture waits (ms), 0 while it does not
    this.askedAt = -Infinity;
  }

  // The frames to decode now, in order, once frame has come at now (ms).
  push(frame, now) {
    if (frame.key) {
      this.held.clear();
      this.since = 0;
      this.next = frame.num === null ? null : (frame.num + 1) % frame.max;
      this.free = frame.num === null;
      return [frame];
    }
    if (this.next === null && !this.free) {
      this.since ||= now;
      return [];
    }
    if (frame.num === null || this.free) return [frame];
    if (frame.num !== this.next) {
      const ahead = (frame.num - this.next + frame.max) % frame.max;
      // Behind: a duplicate or a frame given up on; nothing waits for it.
      if (ahead > frame.max / 2 || !frame.ref) return [];
      this.held.set(frame.num, frame);
      this.since ||= now;
      if (this.held.size > this.limit) this.reset(now);
      return [];
    }
    const out = [frame];
    if (!frame.ref) return out;
    this.next = (this.next + 1) % frame.max;
    for (let f; (f = this.held.get(this.next)); this.next = (this.next + 1) % f.max) {
      this.held.delete(this.next);
      out.push(f);
    }
    if (!this.held.size) this.since = 0;
    return out;
  }

  // Nothing more can be decoded until a key frame (the decoder failed).
  reset(now) {
    this.next = null;
    this.free = false;
    this.held.clear();
    this.since ||= now;
  }

  // Whether to ask the sender for a key frame now: the picture has waited
  // for longer than a retransmission takes, and the last request is as old.
  wantsKeyFrame(now) {
    if (!this.since || now - this.since < this.wait || now - this.askedAt < this.wait) return false;
    this.askedAt = now;
    return true;
  }
}

// An RTP timestamp (32 bits, wrapping) as a count that keeps growing, given
// the count of the frame before (null for the first).
export function unwrapRtp(before, rtp) {
  if (before === null) return rtp;
  const step = ((rtp - before) % 4294967296 + 4294967296 + 2147483648) % 4294967296 - 2147483648;
  return before + step;
}
