// End-to-end benchmark of the agent as a technician feels it: glass-to-glass
// latency, time to first picture, the agent's processor time and memory, with
// a browser screen share of the same content measured the same way in the
// same run. Run it through tools/bench/run.sh, which builds what it needs and
// runs this inside a loopback-only network namespace.
//
//   node bench.mjs [--mode cases|net|soak|reconnect|input] [--cases 720p,1080p,720p-busy,1080p-busy]
//                  [--seconds 60] [--warmup 5] [--minutes 30] [--restarts 20]
//                  [--playout 0|default|0,default] [--paths webcodecs,video] [--screen 10] [--ffmpeg-source]
//                  [--no-baseline] [--out DIR]
//   node bench.mjs --mode net [--cells rtt20,rate1,step,…] [--scenes busy,still]
//                  [--senders agent,browser] [--seconds 20] [--warmup 8] [--seed 1]
//   node bench.mjs --mode input [--rates 100,1000,5000,10000] [--seconds 10]
//                  [--cells rtt100-j20,loss5] [--human-rate 300]
//   node bench.mjs --mode chaos [--minutes 30] [--seed 1] [--scale 1] (see chaos.mjs)
import { spawn, spawnSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { existsSync, readFileSync, readdirSync, readlinkSync, mkdirSync, mkdtempSync, writeFileSync, rmSync, chmodSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { signOf } from '../technician/tests/signs.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
const harness = join(root, 'internal/rtc/tests/e2e');
const pageDir = join(root, 'tools/technician');
const { chromium } = createRequire(join(harness, 'package.json'))('playwright-core');

// ---- options ----
const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf('--' + name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : dflt;
};
const flag = (name) => args.includes('--' + name);
const mode = opt('mode', 'cases');
const seconds = Number(opt('seconds', { net: 20, input: 10 }[mode] ?? 60));
const warmup = Number(opt('warmup', mode === 'net' ? 8 : 5));
// The receiver's playout delay in ms (jitterBufferTarget; playoutDelayHint
// where the browser still has it), the same for the agent's and the
// browser's stream; "default" leaves the browser's own. A list compares them
// case by case.
const playouts = opt('playout', '0').split(',').map((v) => {
  if (v === 'default') return null;
  if (!/^\d+$/.test(v)) throw new Error('--playout: ' + v);
  return Number(v);
});
const playoutName = (p) => (p === null ? 'navegador' : `${p} ms`);
const bin = opt('bin', join(root, 'build/release'));
const out = resolve(opt('out', join(root, 'build/bench')));
mkdirSync(out, { recursive: true });
// Also the agent's second video source, ffmpeg (Debian's, behind
// tools/bench/ffmpeg-stamped.sh, with stamped pictures where Windows has
// gdigrab), in a row beside its own pipeline's.
const ffmpegSource = flag('ffmpeg-source');
// The technician page's ways of showing the picture, each measured in turn
// (see tools/technician/render.js): "webcodecs", each frame shown the moment
// the page has decoded it, and "video", the browser's own receiver.
const paths = opt('paths', 'webcodecs,video').split(',');
for (const p of paths) if (p !== 'webcodecs' && p !== 'video') throw new Error('--paths: ' + p);
const pathName = { webcodecs: 'al decodificar', video: '<video>' };
// Seconds of the compositor's own frames after each row's window (0: none).
const screenSeconds = Number(opt('screen', 0));
const sizes = { '720p': [1280, 720], '1080p': [1920, 1080] };
const cases = opt('cases', '720p,1080p,720p-busy,1080p-busy').split(',').map((name) => {
  const [size, busy] = name.split('-');
  if (!sizes[size]) throw new Error('caso desconocido ' + name);
  return { name, w: sizes[size][0], h: sizes[size][1], busy: busy === 'busy' };
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const log = (...a) => console.error(...a);

// ---- processes ----
class Proc {
  constructor(argv, env = {}) {
    this.text = '';
    this.waiters = [];
    this.events = [];  // {at, event, ...fields}
    this.listeners = [];  // f(text, sign or null, at) for every line, as it comes
    this.child = spawn(argv[0], argv.slice(1), {
      env: { ...process.env, SOPORTE_EVENTS: '-', ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    this.lines = [];  // {at, text}: when each line came, for timelines
    // Lines are put together per stream, so that one stream's open line
    // never joins another's.
    const reader = () => {
      let partial = '';
      return (d) => {
        this.text += d.toString();
        partial += d.toString();
        const at = Date.now();
        for (let eol; (eol = partial.indexOf('\n')) >= 0; partial = partial.slice(eol + 1)) {
          const text = partial.slice(0, eol);
          this.lines.push({at, text});
          if (this.lines.length > 20000) this.lines.shift();
          const sign = signOf(text);
          if (sign) {
            this.events.push({at, ...sign});
            if (this.events.length > 20000) this.events.shift();
          }
          for (const f of this.listeners) f(text, sign, at);
        }
        if (this.text.length > 1 << 20) this.text = this.text.slice(-(1 << 19));
        this.waiters = this.waiters.filter((w) => !w());
      };
    };
    this.child.stdout.on('data', reader());
    this.child.stderr.on('data', reader());
    this.exited = new Promise((r) => this.child.on('exit', (code, sig) => r(code ?? sig)));
  }
  get pid() { return this.child.pid; }
  // Resolves when the text has appeared count times in the output.
  waitFor(text, ms = 20000, count = 1) {
    const seen = () => this.text.split(text).length - 1 >= count;
    return new Promise((resolve, reject) => {
      if (seen()) return resolve();
      const t = setTimeout(() => reject(new Error(`sin «${text}» tras ${ms} ms:\n${this.text.slice(-2000)}`)), ms);
      this.waiters.push(() => { if (!seen()) return false; clearTimeout(t); resolve(); return true; });
    });
  }
  // Resolves when the program has given the sign count times.
  waitEvent(name, ms = 20000, count = 1) {
    const seen = () => this.events.filter((e) => e.event === name).length >= count;
    return new Promise((resolve, reject) => {
      if (seen()) return resolve();
      const t = setTimeout(() => reject(new Error(`sin el evento ${name} tras ${ms} ms:\n${this.text.slice(-2000)}`)), ms);
      this.waiters.push(() => { if (!seen()) return false; clearTimeout(t); resolve(); return true; });
    });
  }
  async stop() {
    this.child.kill('SIGTERM');
    const r = await Promise.race([this.exited, sleep(5000).then(() => 'stuck')]);
    if (r === 'stuck') { this.child.kill('SIGKILL'); await this.exited; }
  }
}

let port = 18600;
const code = '111111';
async function startServer(p = port, host = '127.0.0.1', extra = []) {
  const s = new Proc([join(bin, 'tools/signal-server/signal-server'), '-listen', `${host}:${p}`, '-code', code,
                      '-web', pageDir, ...extra]);
  await s.waitEvent('listening');
  return s;
}
// prefix: a command the agent runs under (nsenter into another namespace).
function startAgent(scene, extra = [], server = `ws://127.0.0.1:${port}`, prefix = [], env = {}) {
  return new Proc([...prefix, join(bin, 'cmd/agent/agent'), '-server', server, '-accept', 'auto',
                   '-log', '', '-name', 'BENCH', ...extra], { SOPORTE_SIM: scene, ...env });
}

// ---- /proc ----
const ticks = 100;  // USER_HZ on Linux
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / ticks;  // utime + stime
}
function status(pid) {
  const s = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (k) => Number((s.match(new RegExp(`^${k}:\\s+(\\d+)`, 'm')) || [0, 0])[1]);
  return { rssMB: kb('VmRSS') / 1024, peakMB: kb('VmHWM') / 1024, threads: kb('Threads'),
           fds: readdirSync(`/proc/${pid}/fd`).length };
}
function machineBusy() {
  const f = readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
  const idle = f[3] + f[4];
  const total = f.reduce((a, b) => a + b, 0);
  return { busy: (total - idle) / ticks, total: total / ticks };
}
// Every process below pid (the browser's renderers and helpers).
function descendants(pid) {
  const parent = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      parent.set(Number(d), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  const all = [pid];
  for (let i = 0; i < all.length; i++)
    for (const [p, pp] of parent) if (pp === all[i]) all.push(p);
  return all;
}
function cpuOf(pids) {
  let s = 0;
  for (const p of pids) { try { s += cpuSeconds(p); } catch { /* gone */ } }
  return s;
}
function simStats(file) {
  try { return JSON.parse(readFileSync(file, 'utf8')); } catch { return { encoderCpuNs: 0, desktopCpuNs: 0 }; }
}

// ---- the browser ----
const chromiumArgs = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                      '--disable-background-networking', '--disable-component-update', '--disable-sync',
                      '--allow-loopback-in-peer-connection', '--use-fake-ui-for-media-stream',
                      '--disable-features=WebRtcHideLocalIpsWithMdns',
                      '--disable-background-timer-throttling', '--disable-renderer-backgrounding'];
function launch(extra = [], executablePath = process.env.CHROMIUM || '/usr/bin/chromium') {
  return chromium.launch({ executablePath, headless: true, args: [...chromiumArgs, ...extra] });
}
// The technician's browser; the network and chaos modes launch their own.
let browser = mode === 'net' || mode === 'chaos' ? null : await launch();
// The browser's processes: ours, by name.
function browserPids() {
  return descendants(process.pid).filter((p) => {
    try { return readFileSync(`/proc/${p}/comm`, 'utf8').startsWith('chrom'); } catch { return false; }
  });
}

// Runs in every page of the bench before the page's own scripts: its peer
// connections take the bench's ICE settings (rtc: relays, the relay-only
// policy), and each receiver the playout delay under test (null: the
// browser's own).
function receiverSetup({ playout, rtc }) {
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(config = {}) {
      super({ ...config, ...(rtc || {}) });
      // After the page's own handler, which asks for the least delay.
      this.addEventListener('track', (e) => setTimeout(() => {
        e.receiver.jitterBufferTarget = playout;
        if ('playoutDelayHint' in e.receiver) e.receiver.playoutDelayHint = playout === null ? undefined : playout / 1000;
      }));
    }
  };
}

async function newPage(file, { on = browser, playout = null, rtc = null } = {}) {
  const context = await on.newContext({ permissions: ['camera', 'microphone'],
                                        viewport: { width: 1280, height: 720 } });
  await context.addInitScript(receiverSetup, { playout, rtc });
  const page = await context.newPage();
  await page.goto(pathToFileURL(file).href);
  return { page, context, call: (fn, ...a) => page.evaluate(([f, a]) => window[f](...a), [fn, a]) };
}

// The technician's own page (tools/technician/, served by the development
// server), joined to the server's code as a viewer, showing the picture by
// `path`, with tools/bench/probe.js watching what it presents. sourceWidth:
// the width of what the sender shows, when it is no desktop of the agent's.
async function technicianPage(path, { playout = null, sourceWidth = 0 } = {}) {
  const context = await browser.newContext({ permissions: ['camera', 'microphone'],
                                             viewport: { width: 1280, height: 720 } });
  await context.addInitScript(receiverSetup, { playout, rtc: null });
  await context.addInitScript({ path: join(here, 'receiver-stats.js') });
  await context.addInitScript({ path: join(here, 'probe.js') });
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${port}/?code=${code}&name=Bench${path === 'video' ? '&render=video' : ''}`);
  const rx = { page, context, call: (fn, ...a) => page.evaluate(([f, a]) => window[f](...a), [fn, a]) };
  if (sourceWidth) await rx.call('setSourceWidth', sourceWidth);
  await page.check('input[name="role"][value="view"]');
  await page.click('#connect');
  return rx;
}

// Glass-to-glass to the screen, as near as a headless browser has one: for
// `seconds`, every frame the page's compositor draws (CDP screencast, a PNG
// with its swap time), each new stamp read where the page shows the
// picture, after the window so that reading costs it nothing. The PNGs are
// made in the browser as it draws, for both paths alike.
async function screenFigures(rx, seconds, sourceWidth) {
  const viewport = rx.page.viewportSize();
  const at = await rx.page.$eval('#video', (v, sourceWidth) => {
    const r = v.getBoundingClientRect();
    const s = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
    return { x: r.left + (r.width - v.videoWidth * s) / 2, y: r.top + (r.height - v.videoHeight * s) / 2,
             scale: s * v.videoWidth / sourceWidth };
  }, sourceWidth);
  const cdp = await rx.context.newCDPSession(rx.page);
  const shots = [];
  cdp.on('Page.screencastFrame', (e) => {
    shots.push({ at: e.metadata.timestamp * 1000, data: e.data });
    cdp.send('Page.screencastFrameAck', { sessionId: e.sessionId }).catch(() => {});
  });
  await cdp.send('Page.startScreencast', { format: 'png', everyNthFrame: 1 });
  await sleep(seconds * 1000);
  await cdp.send('Page.stopScreencast');
  await cdp.detach();
  const reader = await browser.newContext();
  try {
    const page = await reader.newPage();
    await page.addScriptTag({ path: join(pageDir, 'latcode.js') });
    const ages = [], seen = new Set();
    for (const shot of shots) {
      const stamp = await page.evaluate(async ([data, at, width]) => {
        const image = await createImageBitmap(await (await fetch('data:image/png;base64,' + data)).blob());
        const k = image.width / width, scale = at.scale * k;
        const w = Math.ceil(LatCode.width * scale) + 2, h = Math.ceil(LatCode.height * scale) + 2;
        const canvas = new OffscreenCanvas(w, h);
        const ctx = canvas.getContext('2d', { willReadFrequently: true });
        ctx.drawImage(image, Math.round(at.x * k), Math.round(at.y * k), w, h, 0, 0, w, h);
        return LatCode.decode(ctx.getImageData(0, 0, w, h).data, w, scale);
      }, [shot.data, at, viewport.width]);
      // The first drawn frame that shows a picture is when it reached the screen.
      if (stamp === null || seen.has(stamp)) continue;
      seen.add(stamp);
      ages.push(((Math.round(shot.at) % 4294967296) - stamp + 4294967296 + 2147483648) % 4294967296 - 2147483648);
    }
    return { drawn: shots.length, pictures: ages.length, median: quantile(ages, 0.5), p95: quantile(ages, 0.95) };
  } finally {
    await reader.close();
  }
}

// The receiver's counters of the video stream, straight from getStats().
function videoStats(rx) {
  return rx.page.evaluate(async () => {
    const out = { state: pc ? pc.connectionState : 'none' };
    if (!pc) return out;
    (await pc.getStats()).forEach((s) => {
      if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
      Object.assign(out, {
        frames: s.framesDecoded || 0, keyFrames: s.keyFramesDecoded || 0, bytes: s.bytesReceived || 0,
        freezes: s.freezeCount || 0, freezeSeconds: s.totalFreezesDuration || 0,
        nacks: s.nackCount || 0, plis: s.pliCount || 0, lost: s.packetsLost || 0,
        dropped: s.framesDropped || 0, width: s.frameWidth || 0,
        jitterBufferDelay: s.jitterBufferDelay || 0, jitterBufferEmitted: s.jitterBufferEmittedCount || 0,
        jitterBufferTarget: s.jitterBufferTargetDelay || 0, timestamp: s.timestamp });
    });
    return out;
  });
}

// Every frame the receiver presented since its last reset: when it was
// presented and its last packet received (wall-clock ms), and its age then
// by its stamp (null when the stamp did not decode).
function timeline(rx) {
  return rx.page.evaluate(() => typeof benchTimeline === 'function' ? benchTimeline() : presentations.map((p) => {
    const stamp = stampsByRtp.get(p.rtp);
    return { presented: p.presented, received: p.received,
             age: stamp === undefined || stamp === null ? null : LatCode.age(stamp, p.presented) };
  }));
}

const quantile = (xs, q) => {
  if (!xs.length) return null;
  const sorted = [...xs].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};

// The frames presented from t0 to t1 (wall-clock ms): glass-to-glass, the
// receiver's own part, frame rate, the longest time without a new picture
// (up to t1 if the picture stopped) and how evenly frames came.
function summarize(tl, t0, t1) {
  const frames = tl.filter((f) => f.presented >= t0 && f.presented <= t1);
  const ages = frames.filter((f) => f.age !== null).map((f) => f.age);
  const local = frames.filter((f) => f.received !== null).map((f) => f.presented - f.received);
  const intervals = [];
  for (let i = 1; i < frames.length; i++) intervals.push(frames[i].presented - frames[i - 1].presented);
  const edges = [frames.length ? frames[0].presented - t0 : t1 - t0,
                 frames.length ? t1 - frames.at(-1).presented : 0];
  const mean = intervals.reduce((a, b) => a + b, 0) / Math.max(1, intervals.length);
  const sd = Math.sqrt(intervals.reduce((a, b) => a + (b - mean) ** 2, 0) / Math.max(1, intervals.length));
  // Freezes by Chromium's rule (an interval over three times the mean of the
  // last 30, and 150 ms over it), counting also a picture that never came
  // back before t1, which Chromium's own counters leave out.
  const frozen = { count: 0, ms: 0 };
  const recent = [];
  for (const gap of [edges[0], ...intervals, edges[1]]) {
    const m = recent.length ? recent.reduce((a, b) => a + b, 0) / recent.length : 1000 / 30;
    if (gap > Math.max(3 * m, m + 150)) { frozen.count++; frozen.ms += gap; }
    recent.push(gap);
    if (recent.length > 30) recent.shift();
  }
  return {
    frames: frames.length, fps: frames.length / ((t1 - t0) / 1000),
    g2g: { median: quantile(ages, 0.5), p95: quantile(ages, 0.95) },
    receivedToPresented: { median: quantile(local, 0.5), p95: quantile(local, 0.95) },
    stampedShare: frames.length ? ages.length / frames.length : 0,
    longestGapMs: Math.max(0, ...intervals, ...edges), frozen,
    interval: { sd, p95: quantile(intervals, 0.95), over50: intervals.filter((x) => x > 50).length },
  };
}

// One measurement window on a receiving page, with the processes to watch.
async function measure(receiver, pids) {
  await receiver.call('resetFigures');
  const t0 = Date.now();
  const s0 = await receiver.call('stats');
  const v0 = await videoStats(receiver);
  const a0 = pids.agent ? { cpu: cpuSeconds(pids.agent), sim: simStats(pids.simFile) } : null;
  const b0 = cpuOf(browserPids());
  const m0 = machineBusy();
  await sleep(seconds * 1000);
  const s1 = await receiver.call('stats');
  const v1 = await videoStats(receiver);
  const t1 = Date.now();
  const f = await receiver.call('figures');
  const wall = (s1.video.timestamp - s0.video.timestamp) / 1000;
  const m1 = machineBusy();
  const b1 = cpuOf(browserPids());
  const r = {
    latency: f.total, stampToReceived: f.stampToReceived, receivedToPresented: f.receivedToPresented,
    decodedShare: f.decodedShare, presented: f.presented, path: f.path, own: f.own,
    visible: f.visible, receivedToVisible: f.receivedToVisible,
    fps: (s1.video.frames - s0.video.frames) / wall,
    kbps: (s1.video.bytes - s0.video.bytes) * 8 / wall / 1000,
    jitterBufferMs: 1000 * (s1.video.jitterBufferDelay - s0.video.jitterBufferDelay) /
        Math.max(1, s1.video.jitterBufferEmitted - s0.video.jitterBufferEmitted),
    decodeMs: 1000 * (s1.video.decodeTime - s0.video.decodeTime) / Math.max(1, s1.video.frames - s0.video.frames),
    dropped: s1.video.dropped - s0.video.dropped, freezes: s1.video.freezes - s0.video.freezes,
    nacks: s1.video.nacks - s0.video.nacks, plis: s1.video.plis - s0.video.plis,
    size: `${s1.video.width}x${s1.video.height}`,
    freezeSeconds: v1.freezeSeconds - v0.freezeSeconds,
    // What the jitter buffer aimed at: shows whether the playout setting took.
    jitterTargetMs: 1000 * (v1.jitterBufferTarget - v0.jitterBufferTarget) /
        Math.max(1, v1.jitterBufferEmitted - v0.jitterBufferEmitted),
    frames: summarize(await timeline(receiver), t0, t1),
    browserCpu: 100 * (b1 - b0) / wall,
    machineBusy: 100 * (m1.busy - m0.busy) / (m1.total - m0.total),  // of all cores
  };
  if (a0) {
    const cpu = cpuSeconds(pids.agent), sim = simStats(pids.simFile);
    r.agentCpu = 100 * (cpu - a0.cpu) / wall;
    r.encoderCpu = 100 * (sim.encoderCpuNs - a0.sim.encoderCpuNs) / 1e9 / wall;
    // The stand-in encoder's processor time per frame.
    r.encodeMs = (sim.encoderCpuNs - a0.sim.encoderCpuNs) / 1e6 /
        Math.max(1, (sim.encodedFrames || 0) - (a0.sim.encodedFrames || 0));
    r.desktopCpu = 100 * (sim.desktopCpuNs - a0.sim.desktopCpuNs) / 1e9 / wall;
    r.ownCpu = r.agentCpu - r.encoderCpu - r.desktopCpu;
    Object.assign(r, status(pids.agent));
    // The simulated screen's pixels live in the agent's process here; on
    // Windows the desktop keeps them.
    r.desktopMB = (sim.desktopBytes || 0) / (1 << 20);
    r.rssOwnMB = r.rssMB - r.desktopMB;
  }
  const cores = (await import('node:os')).cpus().length;
  r.otherLoad = Math.max(0, r.machineBusy * cores - (r.agentCpu || 0) - r.browserCpu);
  return r;
}

async function agentCase(c, playout, path, source = 'windows') {
  const simFile = join(tmpdir(), `bench-sim-${process.pid}.json`);
  const server = await startServer();
  const ffmpeg = source === 'ffmpeg'
    ? ['-video', 'ffmpeg', '-ffmpeg', join(here, 'ffmpeg-stamped.sh')] : [];
  const agent = startAgent(`monitors=${c.w}x${c.h} animate=on stamp=on busy=${c.busy ? 'on' : 'off'} stats=${simFile}`,
                           ffmpeg, undefined, [],
                           { BENCH_STAMP_SIZE: `${c.w}x${c.h}`,
                             BENCH_STAMP_FRAMES: join(bin, 'tools/bench/stamp/stamp-frames') });
  try {
    await agent.waitEvent('waiting');
    const rx = await technicianPage(path, { playout });
    for (let i = 0; i < 200 && (await rx.call('frame')).width !== c.w; i++) await sleep(100);
    await sleep(warmup * 1000);
    const { firstPictureMs, firstPictureStages } = await rx.call('figures');
    const r = await measure(rx, { agent: agent.pid, simFile });
    Object.assign(r, { firstPictureMs, firstPictureStages });
    if (screenSeconds) r.screen = await screenFigures(rx, screenSeconds, c.w);
    await rx.context.close();
    return r;
  } finally {
    await agent.stop();
    await server.stop();
    rmSync(simFile, { force: true });
  }
}

// The browser's screen share, offered through the development server as the
// agent offers its picture and received by the same page the same way.
async function baselineCase(c, playout, path) {
  const server = await startServer();
  const tx = await newPage(join(here, 'screenshare.html'));
  let rx = null;
  try {
    const joinedAt = Date.now();
    const { codec } = await tx.call('serve', `ws://127.0.0.1:${port}`, c.w, c.h, c.busy);
    rx = await technicianPage(path, { playout, sourceWidth: c.w });
    for (let i = 0; i < 200 && !(await rx.call('frame')).width; i++) await sleep(100);
    await sleep(warmup * 1000);
    const r = await measure(rx, {});
    r.codec = codec;
    r.setupMs = Date.now() - joinedAt;
    if (screenSeconds) r.screen = await screenFigures(rx, screenSeconds, c.w);
    return r;
  } finally {
    await tx.call('stop').catch(() => {});
    await tx.context.close();
    await rx?.context.close();
    await server.stop();
  }
}

// What the agent could reach on this machine: its stamp to the last packet
// in the browser (capture, encoding, sending), the page's decoding, and half
// a display refresh at 60 Hz for the wait until the next one.
function floorOf(r) {
  const decode = r.own?.decode?.median ?? r.decodeMs;
  if (r.stampToReceived.median === null || decode === null || decode === undefined) return null;
  return { ms: r.stampToReceived.median + decode + 1000 / 60 / 2, toReceived: r.stampToReceived.median, decode };
}

const f1 = (v) => (v === null || v === undefined || Number.isNaN(v) ? '—' : Number(v).toFixed(1));
const f0 = (v) => (v === null || v === undefined || Number.isNaN(v) ? '—' : Math.round(v).toString());

async function runCases() {
  const results = [];
  console.log('| caso | retardo de reproducción | origen | imagen | g2g mediana | p90 | p99 | sello leído | 1.ª imagen | fps decodificadas / mostradas | kbit/s | sello→recibido | recibido→mostrado (mediana / p95) | jitter buf (objetivo) | decod navegador | decod página | congelaciones (n / s) | hueco máx | intervalo σ / p95 | CPU navegador | CPU agente | codificador (ms/imagen) | escritorio sim. | propio | RSS / pico MB | RSS sin escritorio sim. | otra carga |');
  console.log('|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|');
  for (const c of cases) {
    for (const playout of playouts) {
      const row = (who, r) => console.log(`| ${c.name} | ${playoutName(playout)} | ${who} | ${pathName[r.path] || r.path} | ${f0(r.latency.median)} ms | ${f0(r.latency.p90)} | ${f0(r.latency.p99)} | ${f0(100 * r.decodedShare)} % | ${f0(r.firstPictureMs)} ms | ${f1(r.fps)} / ${f1(r.frames.fps)} | ${f0(r.kbps)} | ${f0(r.stampToReceived.median)} | ${f0(r.receivedToPresented.median)} / ${f0(r.frames.receivedToPresented.p95)} | ${f1(r.jitterBufferMs)} ms (${f1(r.jitterTargetMs)}) | ${f1(r.decodeMs)} ms | ${f1(r.own?.decode?.median)} ms | ${r.freezes} / ${f1(r.freezeSeconds)} | ${f0(r.frames.longestGapMs)} ms | ${f1(r.frames.interval.sd)} / ${f0(r.frames.interval.p95)} ms | ${f1(r.browserCpu)} % | ${f1(r.agentCpu)} % | ${f1(r.encoderCpu)} % (${f1(r.encodeMs)}) | ${f1(r.desktopCpu)} % | ${f1(r.ownCpu)} % | ${r.rssMB ? f1(r.rssMB) + ' / ' + f1(r.peakMB) : '—'} | ${f1(r.rssOwnMB)} | ${f0(r.otherLoad)} % |`);
      // Where the page's own path spends the time from the last packet on,
      // and the picture on the screen.
      const stages = (r) => {
        if (r.screen) console.log(`|  |  | a la pantalla (cuadros del compositor, mediana / p95) | ${f0(r.screen.median)} / ${f0(r.screen.p95)} ms, ${r.screen.pictures} imágenes en ${r.screen.drawn} cuadros |`);
        if (typeof r.own?.decode?.median !== 'number') return;
        const m = (k) => `${f1(r.own[k].median)} / ${f1(r.own[k].p95)}`;
        console.log(`|  |  | etapas en la página (mediana / p95 ms) | recibido → worker ${m('delivered')}, decodificación ${m('decode')}, → generador ${m('handed')}, → presentado ${m('composited')} |`);
      };
      const entry = { case: c.name, playout, agent: {}, baseline: {} };
      for (const path of paths) {
        log(`caso ${c.name}, retardo ${playoutName(playout)}: agente, ${pathName[path]}…`);
        const agent = await agentCase(c, playout, path);
        row('agente', agent);
        stages(agent);
        entry.agent[path] = agent;
        const st = agent.firstPictureStages;
        if (st) log(`caso ${c.name}: 1.ª imagen = oferta ${f0(st.offer)} + respuesta ${f0(st.answer)} + conexión ${f0(st.connect)} + imagen ${f0(st.picture)} ms`);
        if (ffmpegSource) {
          log(`caso ${c.name}, retardo ${playoutName(playout)}: agente con ffmpeg, ${pathName[path]}…`);
          entry.agentFfmpeg = { ...entry.agentFfmpeg, [path]: await agentCase(c, playout, path, 'ffmpeg') };
          row('agente (ffmpeg)', entry.agentFfmpeg[path]);
        }
      }
      if (!flag('no-baseline')) {
        for (const path of paths) {
          log(`caso ${c.name}, retardo ${playoutName(playout)}: navegador, ${pathName[path]}…`);
          const base = await baselineCase(c, playout, path);
          row(`navegador (${base.codec})`, base);
          stages(base);
          entry.baseline[path] = base;
        }
      }
      // The agent as the page shows it best, against the share as the
      // browser shows it; and each path against itself.
      const best = entry.agent.webcodecs || entry.agent.video;
      const shown = entry.baseline.video || entry.baseline.webcodecs;
      if (best && shown) {
        entry.ratio = shown.latency.median / best.latency.median;
        console.log(`|  |  | navegador (${pathName[shown.path]}) ÷ agente (${pathName[best.path]}) | ${f1(entry.ratio)}× |`);
      }
      for (const path of paths) {
        if (entry.agent[path] && entry.baseline[path] && entry.baseline[path] !== shown) {
          console.log(`|  |  | navegador ÷ agente, los dos ${pathName[path]} | ${f1(entry.baseline[path].latency.median / entry.agent[path].latency.median)}× |`);
        }
      }
      const floor = best && floorOf(best);
      if (floor) {
        entry.floor = floor;
        const screen = best.screen ? `; a la pantalla ${f0(best.screen.median)} ms = ${f1(best.screen.median / floor.ms)}×` : '';
        console.log(`|  |  | suelo del agente | ${f1(floor.ms)} ms = sello→recibido ${f1(floor.toReceived)} + decodificación ${f1(floor.decode)} + medio refresco 8.3; g2g mediana ${f0(best.latency.median)} ms = ${f1(best.latency.median / floor.ms)}× el suelo${screen} |`);
      }
      results.push(entry);
      const suffix = playouts.length > 1 ? `-playout-${playout === null ? 'default' : playout}` : '';
      writeFileSync(join(out, `${c.name}${suffix}.json`), JSON.stringify(entry, null, 2));
    }
  }
  return results;
}

// Least-squares slope of ys over xs.
function slope(xs, ys) {
  const n = xs.length, mx = xs.reduce((a, b) => a + b, 0) / n, my = ys.reduce((a, b) => a + b, 0) / n;
  let num = 0, den = 0;
  for (let i = 0; i < n; i++) { num += (xs[i] - mx) * (ys[i] - my); den += (xs[i] - mx) ** 2; }
  return den ? num / den : 0;
}

async function runSoak() {
  const minutes = Number(opt('minutes', 30));
  const server = await startServer();
  const agent = startAgent('monitors=1920x1080 animate=on stamp=on');
  const samples = [];
  try {
    await agent.waitEvent('waiting');
    const rx = await newPage(join(harness, 'technician.html'));
    await rx.call('join', `ws://127.0.0.1:${port}`, code, 'Bench', 'view');
    const t0 = Date.now();
    while (Date.now() - t0 < minutes * 60000) {
      await sleep(10000);
      const s = status(agent.pid);
      const f = await rx.call('frame');
      samples.push({ t: (Date.now() - t0) / 1000, ...s, presented: f.presented });
      log(`${f0(samples.at(-1).t)} s: RSS ${f1(s.rssMB)} MB, descriptores ${s.fds}, hilos ${s.threads}`);
    }
    await rx.context.close();
  } finally {
    await agent.stop();
    await server.stop();
  }
  const late = samples.filter((s) => s.t >= 60);  // after the first minute's growth to steady state
  const mbPerHour = slope(late.map((s) => s.t), late.map((s) => s.rssMB)) * 3600;
  const r = { minutes, mbPerHour, start: samples[0], end: samples.at(-1), samples };
  console.log(`soak ${minutes} min a 1080p30: RSS ${f1(r.start.rssMB)} → ${f1(r.end.rssMB)} MB (pico ${f1(r.end.peakMB)}), pendiente ${f1(mbPerHour)} MB/h; descriptores ${r.start.fds} → ${r.end.fds}; hilos ${r.start.threads} → ${r.end.threads}`);
  writeFileSync(join(out, 'soak.json'), JSON.stringify(r, null, 2));
}

async function runReconnect() {
  const restarts = Number(opt('restarts', 20));
  let server = await startServer();
  const agent = startAgent('monitors=1280x720 animate=on stamp=on');
  const samples = [];
  try {
    await agent.waitEvent('waiting');
    for (let i = 0; i <= restarts; i++) {
      const rx = await newPage(join(harness, 'technician.html'));
      await rx.call('join', `ws://127.0.0.1:${port}`, code, 'Bench', 'view');
      let ok = false;
      for (let k = 0; k < 200 && !ok; k++) {
        ok = (await rx.call('frame')).presented > 5;
        if (!ok) await sleep(100);
      }
      if (!ok) throw new Error(`sin imagen tras el reinicio ${i}`);
      samples.push({ restart: i, ...status(agent.pid) });
      log(`reinicio ${i}: descriptores ${samples.at(-1).fds}, hilos ${samples.at(-1).threads}, RSS ${f1(samples.at(-1).rssMB)} MB`);
      await rx.context.close();
      if (i === restarts) break;
      await server.stop();
      server = await startServer();
      await agent.waitEvent('registered', 30000, i + 2);
    }
  } finally {
    await agent.stop();
    await server.stop();
  }
  const first = samples[1] || samples[0], last = samples.at(-1);
  console.log(`${restarts} reinicios del servidor: el agente volvió cada vez; descriptores ${first.fds} → ${last.fds}, hilos ${first.threads} → ${last.threads}, RSS ${f1(first.rssMB)} → ${f1(last.rssMB)} MB`);
  writeFileSync(join(out, 'reconnect.json'), JSON.stringify({ restarts, samples }, null, 2));
}

// ---- the network mode ----
// Two network namespaces joined by the link emulator (link/linkemu.cc): the
// technician's browser, the development server and the TURN relay on the
// near side (this process's namespace), the agent and the browser whose
// screen share is the baseline on the far side. Everything between them,
// signalling included, crosses the emulated link.
const nearIp = '198.18.0.2', farIp = '198.18.0.1';
const relayPorts = [40000, 40999];
const relayUrls = { udp: `turn:${nearIp}:3478?transport=udp`, tcp: `turn:${nearIp}:3478?transport=tcp`,
                    tls: `turns:${nearIp}:5349?transport=tcp` };
const relayUsers = { agent: ['agente', 'clave-del-agente'], tech: ['tecnico', 'clave-del-tecnico'] };

class Link {
  constructor(seed) {
    this.child = spawn(join(bin, 'tools/bench/link/linkemu'),
                       ['-near', nearIp, '-far', farIp, '-seed', String(seed), '-stats', '100'],
                       { stdio: ['pipe', 'pipe', 'pipe'] });
    this.samples = [];  // {at: wall-clock ms when it came, t, fwd, rev}: each covers the 100 ms before
    this.replies = [];
    this.err = '';
    this.child.stderr.on('data', (d) => {
      this.err += d.toString();
      if (this.err.length > 100000) this.err = this.err.slice(-50000);
    });
    this.exited = new Promise((r) => this.child.on('exit', r));
    this.ready = new Promise((resolve, reject) => {
      createInterface({ input: this.child.stdout }).on('line', (line) => {
        if (line.startsWith('{')) this.samples.push({ at: Date.now(), ...JSON.parse(line) });
        else if (line.startsWith('listo ')) { this.pid = Number(line.slice(6)); resolve(); }
        else if (line === 'hecho' || line === 'error') this.replies.shift()?.(line);
      });
      this.exited.then((c) => reject(new Error(`linkemu terminó (${c}): ${this.err}`)));
    });
  }
  // Resolves with the wall-clock time at which the change is in effect.
  set(which, params) {
    const line = `set ${which} ` + Object.entries(params).map(([k, v]) => `${k}=${v}`).join(' ');
    return new Promise((resolve, reject) => {
      this.replies.push((r) => (r === 'hecho' ? resolve(Date.now()) : reject(new Error('linkemu: ' + line))));
      this.child.stdin.write(line + '\n');
    });
  }
  // A cell's conditions, the same both ways: rtt (ms), jitter (± ms), loss
  // (%), burst ("period/length/percent"), rate (bit/s), queue (ms).
  condition(c) {
    return this.set('both', { delay: (c.rtt || 0) / 2, jitter: c.jitter || 0, loss: c.loss || 0,
                              burst: c.burst || '0/0/0', rate: c.rate || 0, queue: c.queue || 300, down: 0 });
  }
  // The command prefix that runs a program on the far side.
  get far() { return ['nsenter', `--net=/proc/${this.pid}/ns/net`, '--']; }
  async stop() {
    this.child.stdin.end();
    const r = await Promise.race([this.exited, sleep(5000).then(() => 'stuck')]);
    if (r === 'stuck') { this.child.kill('SIGKILL'); await this.exited; }
  }
}

// The cells: one thing changed at a time from a clean 20 ms round trip, plus
// the one where the targets name a mix. Dynamic cells say when the link
// changes (seconds from the start of the measurement) and last `seconds`.
const outage = (s) => ({ name: `outage${s}`, link: { rtt: 20 }, seconds: 5 + s + 20,
                         events: [{ at: 5, set: { down: 1 }, mark: 'cut' }, { at: 5 + s, set: { down: 0 }, mark: 'back' }] });
const netCells = [
  { name: 'rtt20', link: { rtt: 20 } },
  { name: 'rtt100', link: { rtt: 100 } },
  { name: 'rtt250', link: { rtt: 250 } },
  { name: 'rtt20-j20', link: { rtt: 20, jitter: 20 } },
  { name: 'rtt100-j20', link: { rtt: 100, jitter: 20 } },
  { name: 'rtt250-j20', link: { rtt: 250, jitter: 20 } },
  { name: 'loss1', link: { rtt: 20, loss: 1 } },
  { name: 'loss5', link: { rtt: 20, loss: 5 } },
  { name: 'burst', link: { rtt: 20, burst: '5000/200/50' } },
  { name: 'rate10', link: { rtt: 20, rate: 10e6 } },
  { name: 'rate3', link: { rtt: 20, rate: 3e6 }, still: true },
  { name: 'rate1', link: { rtt: 20, rate: 1e6 }, still: true },
  { name: 'rtt100-loss1-rate3', link: { rtt: 100, loss: 1, rate: 3e6 }, still: true },
  { name: 'step', link: { rtt: 20, rate: 10e6 }, seconds: 35, still: true,
    events: [{ at: 5, set: { rate: 1e6 }, mark: 'down' }, { at: 20, set: { rate: 10e6 }, mark: 'up' }] },
  outage(3), outage(10), outage(40),
  { name: 'turn-udp', link: { rtt: 20 }, relay: 'udp' },
  { name: 'turn-tcp', link: { rtt: 20 }, relay: 'tcp' },
  { name: 'turn-tls', link: { rtt: 20 }, relay: 'tls' },
];

// coturn on the near side, one transport per cell; the TLS port takes TLS
// only, so a client that never starts TLS does not pass for one that does.
async function startRelay(kind, dir) {
  const args = ['turnserver', '-n', `--listening-ip=${nearIp}`, `--relay-ip=${nearIp}`,
    `--min-port=${relayPorts[0]}`, `--max-port=${relayPorts[1]}`, '--lt-cred-mech',
    `--user=${relayUsers.agent.join(':')}`, `--user=${relayUsers.tech.join(':')}`, '--realm=soporte.test',
    '--no-dtls', '--no-cli', '--no-tcp-relay', '--log-file=stdout', '--verbose',
    '--listening-port=3478', '--tls-listening-port=5349',
    `--cert=${join(dir, 'cert.pem')}`, `--pkey=${join(dir, 'key.pem')}`, `--pidfile=${join(dir, 'turn.pid')}`];
  if (kind !== 'udp') args.push('--no-udp');
  if (kind !== 'tcp') args.push('--no-tcp');
  if (kind !== 'tls') args.push('--no-tls');
  const relay = new Proc(args);
  await relay.waitFor(kind === 'udp' ? 'UDP listener opened on' : kind === 'tcp' ? 'TCP listener opened on' : 'TLS listener opened on');
  return relay;
}

// No UDP crosses the link but, for a UDP relay, to and from the relay's
// port: dropped where it arrives, on either side, as a firewall on the way
// would (a datagram dropped on its way out fails its sender's call, and
// coturn ends an allocation whose relayed send fails).
function blockUdp(link, kind) {
  const rules = (peer, port) => `table inet bench {\n  chain input {\n    type filter hook input priority 0; policy accept;\n` +
      (kind === 'udp' ? `    ip saddr ${peer} udp ${port} 3478 accept\n` : '') +
      `    ip saddr ${peer} meta l4proto udp drop\n  }\n}\n`;
  for (const [prefix, input] of [[[], rules(farIp, 'dport')], [link.far, rules(nearIp, 'sport')]]) {
    const argv = [...prefix, 'nft', '-f', '-'];
    const r = spawnSync(argv[0], argv.slice(1), { input });
    if (r.status !== 0) throw new Error('nft: ' + r.stderr);
  }
}
function unblockUdp(link) {
  for (const prefix of [[], link.far]) {
    const argv = [...prefix, 'nft', 'delete', 'table', 'inet', 'bench'];
    spawnSync(argv[0], argv.slice(1));
  }
}

// The route the receiver's call took, by its selected candidate pair.
function route(rx) {
  return rx.page.evaluate(async () => {
    if (!pc) return null;
    const all = new Map();
    (await pc.getStats()).forEach((s) => all.set(s.id, s));
    for (const s of all.values()) {
      if (s.type !== 'transport' || !s.selectedCandidatePairId) continue;
      const pair = all.get(s.selectedCandidatePairId);
      const l = all.get(pair.localCandidateId), r = all.get(pair.remoteCandidateId);
      return `${l.candidateType}${l.relayProtocol ? '/' + l.relayProtocol : ''} → ${r.candidateType}`;
    }
    return null;
  });
}

async function waitPicture(rx, width, ms) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(100)) {
    const f = await rx.call('frame');
    if (f.width === width && f.presented > 3) return true;
  }
  return false;
}

// The link's view from `from` to `to` (wall-clock ms) of the direction
// towards the technician: what it delivered, its longest queue, what it lost.
function linkFigures(samples, from, to) {
  const xs = samples.filter((s) => s.at > from && s.at <= to);
  const sum = (k) => xs.reduce((a, s) => a + s.fwd[k], 0);
  return { kbps: sum('bytesOut') * 8 / Math.max(1, to - from), queueMaxMs: Math.max(0, ...xs.map((s) => s.fwd.queueMaxMs)),
           lost: sum('lost'), full: sum('full'), down: sum('down'), packets: sum('packetsIn') };
}

// How long after `from` until the rate the link delivers to the technician
// stays (to `to`) within 20 % of `target` bit/s, in 500 ms windows, with the
// link's queue back under 100 ms; null if it never settles. Also the longest
// queue after that moment.
function settle(samples, from, to, target) {
  const xs = samples.filter((s) => s.at > from && s.at <= to);
  const ok = xs.map((s, i) => {
    if (i < 4) return false;
    const rate = xs.slice(i - 4, i + 1).reduce((a, s) => a + s.fwd.bytesOut * 8, 0) / 0.5;
    return rate >= 0.8 * target && rate <= 1.2 * target;
  });
  let i = ok.length;
  while (i > 0 && ok[i - 1]) i--;
  while (i < xs.length && xs[i].fwd.queueMaxMs >= 100) i++;
  if (i >= xs.length) return { ms: null, queueAfterMs: null };
  return { ms: xs[i].at - from, queueAfterMs: Math.max(...xs.slice(i).map((s) => s.fwd.queueMaxMs)) };
}

// What the link carries, or what the sender sent before the step when that
// was less (a still picture needs less than either rate).
function stepFigures(samples, tl, marks, t1) {
  const before = linkFigures(samples, marks.down - 5000, marks.down).kbps * 1000;
  const down = settle(samples, marks.down, marks.up, Math.min(1e6, before));
  const up = settle(samples, marks.up, t1, Math.min(10e6, before));
  return {
    rateBefore: before,
    downMs: down.ms, downQueueAfterMs: down.queueAfterMs,
    upMs: up.ms,
    downLongestGapMs: summarize(tl, marks.down, marks.up).longestGapMs,
    upLongestGapMs: summarize(tl, marks.up, t1).longestGapMs,
    downQueueMaxMs: linkFigures(samples, marks.down, marks.up).queueMaxMs,
  };
}

function outageFigures(tl, marks, msgs, t1) {
  const { cut, back } = marks;
  const after = tl.filter((f) => f.presented > back);
  const fresh = after.find((f) => f.age !== null && f.presented - f.age >= back);
  const lastBefore = tl.filter((f) => f.presented <= back).at(-1);
  return {
    // After the cut, frames already on the way still arrive for a moment.
    framesDuring: tl.filter((f) => f.presented > cut + 100 && f.presented <= back).length,
    resumeMs: after.length ? after[0].presented - back : null,
    freshMs: fresh ? fresh.presented - back : null,
    firstAgeMs: after.length ? after[0].age : null,
    frozenMs: (after.length ? after[0].presented : t1) - (lastBefore ? lastBefore.presented : cut),
    states: msgs.filter((m) => m.type === 'pc' && m.at >= cut)
        .map((m) => `${m.data} ${f1((m.at - cut) / 1000)} s`),
  };
}

let relayCertFile = '';  // the TLS relay's certificate, made by the net mode

async function netSession(sender, scene, link, rtc, txRtc, relayKind, playout) {
  const [w, h] = [1920, 1080];
  if (sender === 'agent') {
    const extra = relayKind ? ['-ice', relayUrls[relayKind], '-ice-user', relayUsers.agent[0],
                               '-ice-credential', relayUsers.agent[1]] : [];
    const server = await startServer(port, nearIp, extra);
    // The agent trusts the TLS relay's certificate as the system's own.
    const env = relayKind === 'tls' ? { SSL_CERT_FILE: relayCertFile } : {};
    const agent = startAgent(`monitors=${w}x${h} animate=on stamp=on busy=${scene === 'busy' ? 'on' : 'off'}`, [],
                             `ws://${nearIp}:${port}`, link.far, env);
    const stop = async () => { await rx?.context.close().catch(() => {}); await agent.stop(); await server.stop(); };
    let rx = null;
    try {
      await agent.waitEvent('waiting', 60000);
      rx = await newPage(join(harness, 'technician.html'), { playout, rtc });
      await rx.call('join', `ws://${nearIp}:${port}`, code, 'Bench', 'view');
    } catch (e) { await stop(); throw e; }
    return { rx, agent, stop };
  }
  const tx = await newPage(join(here, 'screenshare.html'), { on: farBrowser, rtc: txRtc });
  const rx = await newPage(join(harness, 'technician.html'), { playout, rtc });
  const stop = async () => {
    await tx.call('stop').catch(() => {});
    await tx.context.close().catch(() => {});
    await rx.context.close().catch(() => {});
  };
  try {
    await rx.call('setSourceWidth', w);
    const { offer } = await tx.call('start', w, h, scene === 'busy');
    await tx.call('accept', await rx.call('receive', offer));
  } catch (e) { await stop(); throw e; }
  return { rx, stop };
}

let farBrowser = null;

async function netCell(link, cell, scene, sender, certDir, playout) {
  const r = { cell: cell.name, scene, sender, link: cell.link };
  await link.condition(cell.link);
  let relay = null, session = null;
  try {
    let rtc = null, txRtc = null;
    if (cell.relay) {
      relay = await startRelay(cell.relay, certDir);
      blockUdp(link, cell.relay);
      const server = (who) => ({ urls: [relayUrls[cell.relay]], username: relayUsers[who][0], credential: relayUsers[who][1] });
      rtc = { iceServers: [server('tech')], iceTransportPolicy: 'relay' };
      txRtc = { iceServers: [server('agent')] };
    }
    session = await netSession(sender, scene, link, rtc, txRtc, cell.relay, playout);
    const rx = session.rx;
    if (!(await waitPicture(rx, 1920, 60000))) {
      r.failed = 'sin imagen en 60 s';
      return r;
    }
    if (cell.relay) r.route = await route(rx);
    await sleep(warmup * 1000);
    await rx.call('resetFigures');
    const t0 = Date.now(), v0 = await videoStats(rx), c0 = cpuSeconds(link.child.pid);
    const marks = {};
    let recovery = null;
    for (const ev of cell.events || []) {
      await sleep(Math.max(0, t0 + ev.at * 1000 - Date.now()));
      marks[ev.mark] = await link.set('both', ev.set);
      // After an outage, the receiver's counters every 100 ms for 5 s: when
      // it asked for a key frame, when one came, when frames moved again.
      if (ev.mark === 'back') {
        recovery = [];
        for (const end = Date.now() + 5000; Date.now() < end; await sleep(100)) {
          const v = await videoStats(rx);
          recovery.push([Date.now() - marks.back, v.state, v.plis, v.nacks, v.keyFrames, v.frames]);
        }
      }
    }
    const t1 = t0 + (cell.seconds || seconds) * 1000;
    await sleep(Math.max(0, t1 - Date.now()));
    const v1 = await videoStats(rx);
    const tl = await timeline(rx);
    Object.assign(r, summarize(tl, t0, t1), {
      kbps: (v1.bytes - v0.bytes) * 8 / (t1 - t0),
      decodedFps: (v1.frames - v0.frames) / ((t1 - t0) / 1000), dropped: v1.dropped - v0.dropped,
      freezes: v1.freezes - v0.freezes, freezeSeconds: v1.freezeSeconds - v0.freezeSeconds,
      nacks: v1.nacks - v0.nacks, plis: v1.plis - v0.plis, lost: v1.lost - v0.lost,
      keyFrames: v1.keyFrames - v0.keyFrames, state: v1.state,
      onLink: linkFigures(link.samples, t0, t1),
      linkCpu: 100 * (cpuSeconds(link.child.pid) - c0) / ((Date.now() - t0) / 1000),
    });
    if (cell.events) {
      // The link's view every 100 ms towards the technician: seconds from
      // the start, kbit/s sent into it and delivered by it, longest queue
      // (ms), packets dropped.
      r.linkSeries = link.samples.filter((x) => x.at > t0 && x.at <= t1).map((x) => [
        Number(((x.at - t0) / 1000).toFixed(2)), Math.round(x.fwd.bytesIn * 8 / 100),
        Math.round(x.fwd.bytesOut * 8 / 100), x.fwd.queueMaxMs, x.fwd.lost + x.fwd.full + x.fwd.down]);
    }
    if (marks.down) r.step = stepFigures(link.samples, tl, marks, t1);
    if (marks.cut) {
      r.outage = outageFigures(tl, marks, await rx.call('messages'), t1);
      // ms after the link came back: the first PLI, key frame and decoded
      // frame the receiver counted.
      const first = (i) => {
        const x = recovery.find((row) => row[i] > recovery[0][i]);
        return x ? x[0] : null;
      };
      Object.assign(r.outage, { firstPliMs: first(2), firstKeyFrameMs: first(4), firstDecodedMs: first(5), recovery });
    }
    if (session.agent) {
      // The targets the agent's estimator reported, from its signs.
      r.targets = session.agent.events.filter((e) => e.at >= t0 - 1000 && e.at <= t1 && e.event === 'videoTarget')
          .map((e) => [f1((e.at - t0) / 1000), e.kbps]);
    }
    return r;
  } catch (e) {
    r.failed = String(e.message || e).split('\n')[0];
    return r;
  } finally {
    if (session) await session.stop();
    if (relay) { unblockUdp(link); await relay.stop(); }
  }
}

function netRow(r) {
  if (r.failed) {
    console.log(`| ${r.cell} | ${r.scene} | ${r.sender} | ${r.failed} |`);
    return;
  }
  let extra = '';
  if (r.step) extra = `adaptado en ${r.step.downMs === null ? 'nunca' : f1(r.step.downMs / 1000) + ' s'} (10 → 1), ` +
      `${r.step.upMs === null ? 'nunca' : f1(r.step.upMs / 1000) + ' s'} (1 → 10); hueco máx ${f0(r.step.downLongestGapMs)} / ${f0(r.step.upLongestGapMs)} ms; cola máx ${f0(r.step.downQueueMaxMs)} ms, ${f0(r.step.downQueueAfterMs)} ms tras adaptarse`;
  if (r.outage) extra = `imagen de nuevo a ${r.outage.freshMs === null ? 'nunca' : f1(r.outage.freshMs / 1000) + ' s'} ` +
      `(primera ${r.outage.resumeMs === null ? '—' : f1(r.outage.resumeMs / 1000) + ' s'}, edad ${f0(r.outage.firstAgeMs)} ms); ` +
      `congelada ${f1(r.outage.frozenMs / 1000)} s, ${r.outage.framesDuring} imágenes durante el corte; ${r.outage.states.join(', ') || 'sin cambio de estado'}; ` +
      `tras volver: 1.ª decodificada ${f1(r.outage.firstDecodedMs / 1000)} s, 1.er PLI ${f1(r.outage.firstPliMs / 1000)} s, 1.ª clave ${f1(r.outage.firstKeyFrameMs / 1000)} s`;
  if (r.route) extra = r.route;
  console.log(`| ${r.cell} | ${r.scene} | ${r.sender} | ${f0(r.g2g.median)} / ${f0(r.g2g.p95)} ms | ${f1(r.fps)} (${f1(r.decodedFps)}) | ${r.freezes} / ${f1(r.freezeSeconds)} s | ${f1(r.frozen.ms / 1000)} s | ${f0(r.longestGapMs)} ms | ${f0(r.kbps)} | ${r.nacks} / ${r.plis} | ${f0(r.onLink.kbps)} kbit/s, cola ${f0(r.onLink.queueMaxMs)} ms, ${r.onLink.lost + r.onLink.full + r.onLink.down} perdidos | ${extra} |`);
}

// The targets, cell by cell, on the busy scene.
function netVerdicts(results) {
  const lines = [];
  const find = (cell, sender) => results.find((r) => r.cell === cell && r.scene === 'busy' && r.sender === sender && !r.failed);
  for (const cell of new Set(results.map((r) => r.cell))) {
    const a = find(cell, 'agent'), b = find(cell, 'browser');
    if (!a) { lines.push(`${cell}: agente sin resultado`); continue; }
    if (b) {
      const lat = a.g2g.median !== null && b.g2g.median !== null && a.g2g.median <= b.g2g.median;
      const frz = a.frozen.ms <= b.frozen.ms;
      lines.push(`${cell}: mediana ${f0(a.g2g.median)} vs ${f0(b.g2g.median)} ms ${lat ? 'cumple' : 'NO cumple'}; ` +
                 `congelado ${f1(a.frozen.ms / 1000)} vs ${f1(b.frozen.ms / 1000)} s ${frz ? 'cumple' : 'NO cumple'}`);
    }
    if (cell === 'rtt100-loss1-rate3')
      lines.push(`${cell}: hueco máx ${f0(a.longestGapMs)} ms (≤ 500) ${a.longestGapMs <= 500 ? 'cumple' : 'NO cumple'}`);
    if (a.step) {
      const ok = a.step.downMs !== null && a.step.downMs <= 2000 && a.step.downLongestGapMs <= 1000;
      lines.push(`${cell}: adaptado en ${a.step.downMs === null ? 'nunca' : f1(a.step.downMs / 1000) + ' s'} (≤ 2 s), hueco máx ${f0(a.step.downLongestGapMs)} ms (≤ 1000) ${ok ? 'cumple' : 'NO cumple'}`);
    }
    if (a.outage && (cell === 'outage3' || cell === 'outage10')) {
      const ok = a.outage.freshMs !== null && a.outage.freshMs <= 2000;
      lines.push(`${cell}: imagen de nuevo a ${a.outage.freshMs === null ? 'nunca' : f1(a.outage.freshMs / 1000) + ' s'} (≤ 2 s) ${ok ? 'cumple' : 'NO cumple'}`);
    }
  }
  return lines;
}

async function runNet() {
  const wanted = opt('cells', netCells.map((c) => c.name).join(',')).split(',');
  for (const n of wanted) if (!netCells.some((c) => c.name === n)) throw new Error('celda desconocida ' + n);
  const scenes = opt('scenes', 'busy,still').split(',');
  const senders = opt('senders', 'agent,browser').split(',');
  const seed = Number(opt('seed', 1));
  const playout = playouts[0];
  const certDir = mkdtempSync(join(tmpdir(), 'bench-net-'));
  relayCertFile = join(certDir, 'cert.pem');
  // The relay's certificate, made now; both browsers accept its key and no other.
  const cert = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-days', '1', '-subj', '/CN=relay.test', '-addext', `subjectAltName=IP:${nearIp}`,
    '-keyout', join(certDir, 'key.pem'), '-out', join(certDir, 'cert.pem')]);
  if (cert.status !== 0) throw new Error('openssl: ' + cert.stderr);
  const spki = spawnSync('sh', ['-c', `openssl x509 -in ${join(certDir, 'cert.pem')} -pubkey -noout | ` +
      'openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64']).stdout.toString().trim();
  const link = new Link(seed);
  await link.ready;
  const results = [];
  try {
    browser = await launch([`--ignore-certificate-errors-spki-list=${spki}`]);
    const wrapper = join(certDir, 'chromium-far');
    writeFileSync(wrapper, `#!/bin/sh\nexec ${link.far.join(' ')} ${process.env.CHROMIUM || '/usr/bin/chromium'} "$@"\n`);
    chmodSync(wrapper, 0o755);
    farBrowser = await launch([`--ignore-certificate-errors-spki-list=${spki}`], wrapper);
    log(`red: enlace ${farIp} ⇄ ${nearIp}, semilla ${seed}; retardo de reproducción ${playoutName(playout)}`);
    console.log('| celda | escena | emisor | g2g mediana / p95 | fps mostradas (decodificadas) | congelaciones de Chromium n / s | congelado en total | hueco máx | kbit/s recibidos | NACK / PLI | en el enlace | |');
    console.log('|---|---|---|---|---|---|---|---|---|---|---|---|');
    for (const scene of scenes) {
      for (const cell of netCells.filter((c) => wanted.includes(c.name))) {
        if (scene !== 'busy' && !cell.still) continue;
        for (const sender of senders) {
          log(`celda ${cell.name}, ${scene}: ${sender}… (carga ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')})`);
          const r = await netCell(link, cell, scene, sender, certDir, playout);
          r.loadavg = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).map(Number);
          results.push(r);
          netRow(r);
          if (r.targets) log(`  objetivos del agente (s, kbit/s): ${r.targets.map(([t, k]) => `${t}:${k}`).join(' ')}`);
          writeFileSync(join(out, `net-${cell.name}-${scene}-${sender}.json`), JSON.stringify(r, null, 2));
        }
      }
    }
  } finally {
    await farBrowser?.close();
    await link.stop();
    rmSync(certDir, { recursive: true, force: true });
  }
  const verdicts = netVerdicts(results);
  console.log('\nObjetivos (escena con movimiento):');
  for (const v of verdicts) console.log('- ' + v);
  writeFileSync(join(out, 'net.json'), JSON.stringify({ seed, playout, results, verdicts }, null, 2));
}


// ---- the input mode ----
// A technician in control sending keys on "input" and pointer moves on
// "input-move" (four to one) at fixed rates: whether every key arrived,
// how long each took from the page's send to the injection (the simulated
// desktop's key times; both clocks are this machine's), what the agent's
// own processor time and memory did. Then the same at a human rate across
// the emulated link's cells.

// One flood through rx at rate for `seconds`, measured against the agent's
// simulated desktop (its stats and key-times files).
async function floodRow(rx, agent, files, rate, quietCpu) {
  const keysSoFar = () => (existsSync(files.keys) ? readFileSync(files.keys, 'utf8').split('\n').length - 1 : 0);
  const s0 = simStats(files.stats), k0 = keysSoFar(), rss0 = status(agent.pid).rssMB;
  const own = () => cpuSeconds(agent.pid) - (simStats(files.stats).encoderCpuNs + simStats(files.stats).desktopCpuNs) / 1e9;
  const c0 = own(), t0 = Date.now();
  const sent = await rx.call('flood', rate, seconds);
  // Every key, or the channel closed: never a silent loss.
  let s1 = simStats(files.stats);
  for (const end = Date.now() + 30000; Date.now() < end && !sent.closed; await sleep(50)) {
    s1 = simStats(files.stats);
    if (s1.keyboardInputs - s0.keyboardInputs >= sent.keys && keysSoFar() >= k0 + sent.keys) break;
  }
  const wall = (Date.now() - t0) / 1000, cpu = (own() - c0) / wall * 100;
  const injected = s1.keyboardInputs - s0.keyboardInputs;
  const times = readFileSync(files.keys, 'utf8').split('\n').slice(k0, k0 + sent.keys).map(Number);
  const lat = injected === sent.keys ? times.map((t, i) => t / 1000 - sent.keyTimes[i]).sort((a, b) => a - b) : [];
  const st = status(agent.pid);
  return { rate, seconds: sent.seconds, keys: sent.keys, injected, moves: sent.moves,
           movesInjected: s1.mouseInputs - s0.mouseInputs, closed: !!sent.closed, maxBuffered: sent.maxBuffered,
           median: quantile(lat, 0.5), p99: quantile(lat, 0.99), max: lat.at(-1) ?? null,
           cpu, cpuPer1000: quietCpu === null ? null : (cpu - quietCpu) / (rate / 1000),
           rssBefore: rss0, rssAfter: st.rssMB, peakMB: st.peakMB };
}

function floodLine(name, r) {
  const all = r.injected === r.keys;
  console.log(`| ${name} | ${r.rate} | ${r.injected} / ${r.keys}${all ? '' : ' FALTAN'}${r.closed ? ', canal cerrado' : ''} | ` +
              `${r.movesInjected} / ${r.moves} | ${f1(r.median)} / ${f1(r.p99)} / ${f1(r.max)} ms | ` +
              `${f1(r.cpu)} %${r.cpuPer1000 === null ? '' : ` (${f1(r.cpuPer1000)} % por 1000/s)`} | ` +
              `${f1(r.rssBefore)} → ${f1(r.rssAfter)} MB | ${r.maxBuffered} B |`);
}

// The agent (under prefix, on server) with its key times, and a technician
// in control with its channels open and the picture moving.
async function inputSession(serverUrl, prefix, rtc) {
  const dir = mkdtempSync(join(tmpdir(), 'bench-input-'));
  const files = { stats: join(dir, 'sim.json'), keys: join(dir, 'keys.txt') };
  const agent = startAgent(`monitors=1920x1080 animate=on stats=${files.stats} keytimes=${files.keys}`,
                           [], serverUrl, prefix);
  let rx = null;
  const stop = async () => {
    await rx?.context.close().catch(() => {});
    await agent.stop();
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    await agent.waitEvent('waiting', 60000);
    rx = await newPage(join(harness, 'technician.html'), { rtc });
    await rx.call('join', serverUrl, code, 'Bench', 'control');
    for (const end = Date.now() + 60000; ; await sleep(100)) {
      const open = await rx.call('channelsOpen');
      if (open.length === 2 && (await rx.call('frame')).presented > 30) break;
      if (Date.now() > end) throw new Error('sin canales de control ni imagen en 60 s');
    }
  } catch (e) { await stop(); throw e; }
  return { rx, agent, files, stop };
}

async function runInput() {
  const rates = opt('rates', '100,1000,5000,10000').split(',').map(Number);
  const humanRate = Number(opt('human-rate', 300));
  const cells = opt('cells', 'rtt100-j20,loss5').split(',').filter(Boolean);
  for (const n of cells) if (!netCells.some((c) => c.name === n)) throw new Error('celda desconocida ' + n);
  const rows = [];
  const header = () => {
    console.log('| red | eventos/s | teclas inyectadas | movimientos | latencia mediana / p99 / máx | proceso del agente | RSS | en el navegador |');
    console.log('|---|---|---|---|---|---|---|---|');
  };
  let server = await startServer();
  const s = await inputSession(`ws://127.0.0.1:${port}`, [], null);
  try {
    const own = () => cpuSeconds(s.agent.pid) - (simStats(s.files.stats).encoderCpuNs + simStats(s.files.stats).desktopCpuNs) / 1e9;
    const c0 = own();
    await sleep(seconds * 1000);
    const quiet = (own() - c0) / seconds * 100;
    log(`en reposo (emitiendo): proceso propio del agente ${f1(quiet)} %, RSS ${f1(status(s.agent.pid).rssMB)} MB`);
    header();
    for (const rate of rates) {
      const r = await floodRow(s.rx, s.agent, s.files, rate, quiet);
      rows.push({ net: 'local', quietCpu: quiet, ...r });
      floodLine('local', r);
      if (r.closed) break;
    }
  } finally {
    await s.stop();
    await server.stop();
  }
  if (cells.length) {
    const link = new Link(Number(opt('seed', 1)));
    await link.ready;
    try {
      for (const name of cells) {
        const cell = netCells.find((c) => c.name === name);
        await link.condition(cell.link);
        server = await startServer(port, nearIp);
        const n = await inputSession(`ws://${nearIp}:${port}`, link.far, null).catch(async (e) => { await server.stop(); throw e; });
        try {
          const r = await floodRow(n.rx, n.agent, n.files, humanRate, null);
          rows.push({ net: name, ...r });
          floodLine(name, r);
        } finally {
          await n.stop();
          await server.stop();
        }
      }
    } finally {
      await link.stop();
    }
  }
  writeFileSync(join(out, 'input.json'), JSON.stringify({ seconds, rows }, null, 2));
}


try {
  if (mode === 'cases') await runCases();
  else if (mode === 'net') await runNet();
  else if (mode === 'soak') await runSoak();
  else if (mode === 'reconnect') await runReconnect();
  else if (mode === 'input') await runInput();
  else if (mode === 'chaos') {
    const { runChaos } = await import('./chaos.mjs');
    process.exitCode = await runChaos({ opt, flag, bin, out, pageDir, code, Proc, Link, status, slope, launch,
                                        nearIp, farIp, sleep, log });
  }
  else throw new Error('modo desconocido ' + mode);
  log(`resultados en ${out}`);
} finally {
  await browser?.close();
}
