// The page's reading of H.264 frames and its decoding order (frames.js),
// without a browser:
//   node --test tools/technician/tests/frames_test.mjs
import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {test} from 'node:test';

// The page's modules are plain .js files, which this Node reads as CommonJS:
// the source is loaded as the module it is.
const source = readFileSync(new URL('../frames.js', import.meta.url), 'utf8');
const {DecodeOrder, avcCodec, h264Frame, nalUnits, parseSps, unwrapRtp, webCodec} =
  await import('data:text/javascript,' + encodeURIComponent(source));

// Writes bits and exp-Golomb numbers, then the NAL unit with its start code
// and emulation-prevention bytes, as an encoder does.
class Writer {
  constructor() { this.bits = []; }
  u(n, v) { for (let i = n - 1; i >= 0; i--) this.bits.push(Math.floor(v / 2 ** i) % 2); return this; }
  ue(v) {
    const n = Math.floor(Math.log2(v + 1));
    return this.u(n, 0).u(n + 1, v + 1);
  }
  unit(header) {
    const bits = [...this.bits, 1];  // rbsp_stop_one_bit
    while (bits.length % 8) bits.push(0);
    const raw = [];
    for (let i = 0; i < bits.length; i += 8) raw.push(parseInt(bits.slice(i, i + 8).join(''), 2));
    const out = [0, 0, 0, 1, header];
    let zeros = 0;
    for (const b of raw) {
      if (zeros >= 2 && b <= 3) { out.push(3); zeros = 0; }
      out.push(b);
      zeros = b === 0 ? zeros + 1 : 0;
    }
    return out;
  }
}

const sps = ({profile = 66, constraints = 0xc0, level = 31, log2 = 4, chroma = 1} = {}) => {
  const w = new Writer().u(8, profile).u(8, constraints).u(8, level).ue(0);
  if (profile === 100) w.ue(chroma).ue(0).ue(0).u(1, 0).u(1, 0);
  return w.ue(log2 - 4).ue(0).unit(0x67);
};
const slice = ({idr = false, frameNum, log2 = 4, ref = true, firstMb = 0}) =>
  new Writer().ue(firstMb).ue(idr ? 7 : 5).ue(0).u(log2, frameNum).unit((ref ? 0x60 : 0) | (idr ? 5 : 1));
const bytes = (...units) => new Uint8Array(units.flat());

// A key frame as OpenH264 in Chromium sends it (SPS, PPS, IDR slice).
const chromiumKey = new Uint8Array([0, 0, 0, 1, 103, 66, 192, 31, 140, 141, 64, 80, 23, 252, 179, 112, 16,
  208, 16, 120, 68, 35, 80, 0, 0, 0, 1, 104, 206, 60, 128, 0, 0, 0, 1, 101, 184, 0, 4, 0]);

test('reads the sequence parameter set and the frame number of H.264 frames', () => {
  const cases = [
    // name, frame, SPS in effect before, want
    ['a real key frame', chromiumKey, null,
     {idr: true, frameNum: 0, codec: 'avc1.42c01f', log2: 15}],
    ['a key frame of this test', bytes(sps({log2: 8}), slice({idr: true, frameNum: 0, log2: 8})), null,
     {idr: true, frameNum: 0, codec: 'avc1.42c01f', log2: 8}],
    ['high profile', bytes(sps({profile: 100, constraints: 0, level: 40, log2: 6}), slice({idr: true, frameNum: 0, log2: 6})),
     null, {idr: true, frameNum: 0, codec: 'avc1.640028', log2: 6}],
    ['a delta frame under the SPS seen before', bytes(slice({frameNum: 13, log2: 8})), {log2MaxFrameNum: 8},
     {idr: false, frameNum: 13, ref: true}],
    ['a non-reference frame', bytes(slice({frameNum: 2, log2: 4, ref: false})), {log2MaxFrameNum: 4},
     {frameNum: 2, ref: false}],
    // 22 zero bits in the slice header make the encoder insert 03: read past it.
    ['emulation prevention in the header', bytes(slice({frameNum: 9, log2: 16, firstMb: 2 ** 22 - 1})),
     {log2MaxFrameNum: 16}, {frameNum: 9}],
    ['a delta frame with no SPS seen yet', bytes(slice({frameNum: 3})), null, {frameNum: null}],
  ];
  for (const [name, frame, before, want] of cases) {
    const got = h264Frame(frame, before);
    for (const k of ['idr', 'frameNum', 'ref']) {
      if (k in want) assert.equal(got[k], want[k], `${name}: ${k}`);
    }
    if (want.codec) {
      assert.equal(avcCodec(got.sps), want.codec, name);
      assert.equal(webCodec('video/H264', got.sps), want.codec, name);
      assert.equal(got.sps.log2MaxFrameNum, want.log2, name);
    }
  }
  // That header does hold 00 00 03.
  assert.ok(slice({frameNum: 9, log2: 16, firstMb: 2 ** 22 - 1}).join(',').includes('0,0,3'));
});

test('finds NAL units behind three- and four-byte start codes', () => {
  const units = nalUnits(new Uint8Array([0, 0, 1, 0x67, 9, 0, 0, 0, 1, 0x68, 7, 0, 0, 1, 0x25, 1, 2]));
  assert.deepEqual(units.map((u) => [u.type, u.refIdc, u.end - u.start]), [[7, 3, 1], [8, 3, 1], [5, 1, 2]]);
  assert.deepEqual(nalUnits(new Uint8Array([1, 2, 3])), []);
});

test('what the page does not decode itself', () => {
  assert.equal(webCodec('video/VP8', null), 'vp8');
  assert.equal(webCodec('video/H264', null), null);  // no SPS: no profile to name
  assert.equal(webCodec('video/AV1', null), null);
  assert.equal(webCodec(undefined, null), null);
  assert.equal(parseSps(new Uint8Array([0x67, 66]), {start: 1, end: 2}), null);
});

// Frames by number (max 16); "k" a key frame, "n" a non-reference one.
const f = (s) => {
  const key = s.startsWith('k'), ref = !s.startsWith('n');
  return {key, ref, num: Number(s.replace(/^[kn]/, '')), max: 16, name: s};
};

test('puts frames in decoding order across gaps', () => {
  const cases = [
    // name, frames as they come, frames decoded (in order)
    ['in order', ['k0', '1', '2', '3'], ['k0', '1', '2', '3']],
    ['nothing before the first key frame', ['1', '2', 'k0', '1'], ['k0', '1']],
    ['a late retransmission fills the gap', ['k0', '1', '3', '4', '2', '5'], ['k0', '1', '2', '3', '4', '5']],
    ['two gaps filled out of order', ['k0', '2', '4', '3', '1', '5'], ['k0', '1', '2', '3', '4', '5']],
    ['a key frame ends the wait', ['k0', '2', '3', 'k0', '1'], ['k0', 'k0', '1']],
    ['a duplicate is left out', ['k0', '1', '2', '1', '3'], ['k0', '1', '2', '3']],
    ['frame numbers wrap', ['k14', '15', '0', '2', '1'], ['k14', '15', '0', '1', '2']],
    ['a non-reference frame does not advance the number', ['k0', 'n1', '1', '2'], ['k0', 'n1', '1', '2']],
    ['a non-reference frame past a gap is dropped', ['k0', '2', 'n3', '1', '3'], ['k0', '1', '2', '3']],
  ];
  for (const [name, sent, want] of cases) {
    const order = new DecodeOrder();
    const got = sent.flatMap((s, i) => order.push(f(s), i).map((x) => x.name));
    assert.deepEqual(got, want, name);
  }
});

test('gives up on a gap that lasts, and asks for a key frame', () => {
  // Too many frames held: nothing more until a key frame.
  const order = new DecodeOrder({limit: 3, wait: 100});
  const push = (s, t) => order.push(f(s), t).map((x) => x.name);
  assert.deepEqual(push('k0', 0), ['k0']);
  for (const [s, t] of [['2', 10], ['3', 20], ['4', 30], ['5', 40]]) assert.deepEqual(push(s, t), []);
  assert.deepEqual(push('1', 50), [], 'the gap, filled too late');
  assert.equal(order.wantsKeyFrame(50), false, 'a retransmission may still come');
  assert.equal(order.wantsKeyFrame(111), true);
  assert.equal(order.wantsKeyFrame(150), false, 'asked already');
  assert.equal(order.wantsKeyFrame(212), true, 'asked again');
  assert.deepEqual(push('k0', 220), ['k0']);
  assert.equal(order.wantsKeyFrame(1000), false, 'no longer waiting');

  // A decoder that failed waits for a key frame too.
  order.reset(1000);
  assert.deepEqual(push('1', 1010), []);
  assert.equal(order.wantsKeyFrame(1101), true);
  assert.deepEqual(push('k0', 1200), ['k0']);
  assert.deepEqual(push('1', 1210), ['1']);
});

test('frames of unknown number (another codec) are taken as they come after a key frame', () => {
  const order = new DecodeOrder();
  const vp8 = (key) => ({key, num: null, ref: true, max: 1});
  assert.equal(order.push(vp8(false), 0).length, 0);
  assert.equal(order.push(vp8(true), 1).length, 1);
  assert.equal(order.push(vp8(false), 2).length, 1);
  order.reset(3);
  assert.equal(order.push(vp8(false), 4).length, 0);
});

test('unwraps RTP timestamps', () => {
  const cases = [[null, 5, 5], [100, 3100, 3100], [4294967000, 200, 4294967496],
                 [4294967496, 4294967000, 4294967000], [4294967496 + 4294967296, 300, 300 + 2 * 4294967296]];
  for (const [before, rtp, want] of cases) assert.equal(unwrapRtp(before, rtp), want, `${before} ${rtp}`);
});
