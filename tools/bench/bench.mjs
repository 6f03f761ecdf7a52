// End-to-end benchmark of the agent as a technician feels it: glass-to-glass
// latency, time to first picture, the agent's processor time and memory, with
// a browser screen share of the same content measured the same way in the
// same run. Run it through tools/bench/run.sh, which builds what it needs and
// runs this inside a loopback-only network namespace.
//
//   node bench.mjs [--mode cases|soak|reconnect] [--cases 720p,1080p,720p-busy,1080p-busy]
//                  [--seconds 60] [--warmup 5] [--minutes 30] [--restarts 20]
//                  [--no-baseline] [--out DIR]
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync, readlinkSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
const harness = join(root, 'internal/rtc/tests/e2e');
const { chromium } = createRequire(join(harness, 'package.json'))('playwright-core');

// ---- options ----
const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf('--' + name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : dflt;
};
const flag = (name) => args.includes('--' + name);
const mode = opt('mode', 'cases');
const seconds = Number(opt('seconds', 60));
const warmup = Number(opt('warmup', 5));
const bin = opt('bin', join(root, 'build/release'));
const out = resolve(opt('out', join(root, 'build/bench')));
mkdirSync(out, { recursive: true });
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
    this.child = spawn(argv[0], argv.slice(1), {
      env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    const take = (d) => {
      this.text += d.toString();
      if (this.text.length > 1 << 20) this.text = this.text.slice(-(1 << 19));
      this.waiters = this.waiters.filter((w) => !w());
    };
    this.child.stdout.on('data', take);
    this.child.stderr.on('data', take);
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
  async stop() {
    this.child.kill('SIGTERM');
    const r = await Promise.race([this.exited, sleep(5000).then(() => 'stuck')]);
    if (r === 'stuck') { this.child.kill('SIGKILL'); await this.exited; }
  }
}

let port = 18600;
const code = '111111';
async function startServer(p = port) {
  const s = new Proc([join(bin, 'tools/signal-server/signal-server'), '-listen', `127.0.0.1:${p}`, '-code', code]);
  await s.waitFor('servidor de señalización en');
  return s;
}
function startAgent(scene, extra = []) {
  return new Proc([join(bin, 'cmd/agent/agent'), '-server', `ws://127.0.0.1:${port}`, '-accept', 'auto',
                   '-log', '', '-name', 'BENCH', ...extra], { SOPORTE_SIM: scene });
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
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync',
         '--allow-loopback-in-peer-connection', '--use-fake-ui-for-media-stream',
         '--disable-features=WebRtcHideLocalIpsWithMdns',
         '--disable-background-timer-throttling', '--disable-renderer-backgrounding'] });
// The browser's processes: ours, by name.
function browserPids() {
  return descendants(process.pid).filter((p) => {
    try { return readFileSync(`/proc/${p}/comm`, 'utf8').startsWith('chrom'); } catch { return false; }
  });
}
async function newPage(file) {
  const context = await browser.newContext({ permissions: ['camera', 'microphone'],
                                             viewport: { width: 1280, height: 720 } });
  const page = await context.newPage();
  await page.goto(pathToFileURL(file).href);
  return { page, context, call: (fn, ...a) => page.evaluate(([f, a]) => window[f](...a), [fn, a]) };
}

// One measurement window on a receiving page, with the processes to watch.
async function measure(receiver, pids) {
  await receiver.call('resetFigures');
  const s0 = await receiver.call('stats');
  const a0 = pids.agent ? { cpu: cpuSeconds(pids.agent), sim: simStats(pids.simFile) } : null;
  const b0 = cpuOf(browserPids());
  const m0 = machineBusy();
  await sleep(seconds * 1000);
  const s1 = await receiver.call('stats');
  const f = await receiver.call('figures');
  const wall = (s1.video.timestamp - s0.video.timestamp) / 1000;
  const m1 = machineBusy();
  const b1 = cpuOf(browserPids());
  const r = {
    latency: f.total, stampToReceived: f.stampToReceived, receivedToPresented: f.receivedToPresented,
    decodedShare: f.decodedShare, presented: f.presented,
    fps: (s1.video.frames - s0.video.frames) / wall,
    kbps: (s1.video.bytes - s0.video.bytes) * 8 / wall / 1000,
    jitterBufferMs: 1000 * (s1.video.jitterBufferDelay - s0.video.jitterBufferDelay) /
        Math.max(1, s1.video.jitterBufferEmitted - s0.video.jitterBufferEmitted),
    decodeMs: 1000 * (s1.video.decodeTime - s0.video.decodeTime) / Math.max(1, s1.video.frames - s0.video.frames),
    dropped: s1.video.dropped - s0.video.dropped, freezes: s1.video.freezes - s0.video.freezes,
    nacks: s1.video.nacks - s0.video.nacks, plis: s1.video.plis - s0.video.plis,
    size: `${s1.video.width}x${s1.video.height}`,
    browserCpu: 100 * (b1 - b0) / wall,
    machineBusy: 100 * (m1.busy - m0.busy) / (m1.total - m0.total),  // of all cores
  };
  if (a0) {
    const cpu = cpuSeconds(pids.agent), sim = simStats(pids.simFile);
    r.agentCpu = 100 * (cpu - a0.cpu) / wall;
    r.encoderCpu = 100 * (sim.encoderCpuNs - a0.sim.encoderCpuNs) / 1e9 / wall;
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

async function agentCase(c) {
  const simFile = join(tmpdir(), `bench-sim-${process.pid}.json`);
  const server = await startServer();
  const agent = startAgent(`monitors=${c.w}x${c.h} animate=on stamp=on busy=${c.busy ? 'on' : 'off'} stats=${simFile}`);
  try {
    await agent.waitFor('esperando técnico…');
    const rx = await newPage(join(harness, 'technician.html'));
    await rx.call('join', `ws://127.0.0.1:${port}`, code, 'Bench', 'view');
    for (let i = 0; i < 200 && (await rx.call('frame')).width !== c.w; i++) await sleep(100);
    await sleep(warmup * 1000);
    const { firstPictureMs, firstPictureStages } = await rx.call('figures');
    const r = await measure(rx, { agent: agent.pid, simFile });
    Object.assign(r, { firstPictureMs, firstPictureStages });
    await rx.context.close();
    return r;
  } finally {
    await agent.stop();
    await server.stop();
    rmSync(simFile, { force: true });
  }
}

async function baselineCase(c) {
  const tx = await newPage(join(here, 'screenshare.html'));
  const rx = await newPage(join(harness, 'technician.html'));
  try {
    const joinedAt = Date.now();
    await rx.call('setSourceWidth', c.w);
    const { offer, codec } = await tx.call('start', c.w, c.h, c.busy);
    const answer = await rx.call('receive', offer);
    await tx.call('accept', answer);
    for (let i = 0; i < 200 && !(await rx.call('frame')).width; i++) await sleep(100);
    await sleep(warmup * 1000);
    const r = await measure(rx, {});
    r.codec = codec;
    r.setupMs = Date.now() - joinedAt;
    return r;
  } finally {
    await tx.call('stop').catch(() => {});
    await tx.context.close();
    await rx.context.close();
  }
}

const f1 = (v) => (v === null || v === undefined || Number.isNaN(v) ? '—' : Number(v).toFixed(1));
const f0 = (v) => (v === null || v === undefined || Number.isNaN(v) ? '—' : Math.round(v).toString());

async function runCases() {
  const results = [];
  console.log('| caso | origen | g2g mediana | p90 | p99 | sello leído | 1.ª imagen | fps | kbit/s | sello→recibido | recibido→mostrado | jitter buf | decod | CPU agente | codificador | escritorio sim. | propio | RSS / pico MB | RSS sin escritorio sim. | otra carga |');
  console.log('|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|');
  for (const c of cases) {
    const row = (who, r) => console.log(`| ${c.name} | ${who} | ${f0(r.latency.median)} ms | ${f0(r.latency.p90)} | ${f0(r.latency.p99)} | ${f0(100 * r.decodedShare)} % | ${f0(r.firstPictureMs)} ms | ${f1(r.fps)} | ${f0(r.kbps)} | ${f0(r.stampToReceived.median)} | ${f0(r.receivedToPresented.median)} | ${f1(r.jitterBufferMs)} ms | ${f1(r.decodeMs)} ms | ${f1(r.agentCpu)} % | ${f1(r.encoderCpu)} % | ${f1(r.desktopCpu)} % | ${f1(r.ownCpu)} % | ${r.rssMB ? f1(r.rssMB) + ' / ' + f1(r.peakMB) : '—'} | ${f1(r.rssOwnMB)} | ${f0(r.otherLoad)} % |`);
    log(`caso ${c.name}: agente…`);
    const agent = await agentCase(c);
    row('agente', agent);
    const st = agent.firstPictureStages;
    if (st) log(`caso ${c.name}: 1.ª imagen = oferta ${f0(st.offer)} + respuesta ${f0(st.answer)} + conexión ${f0(st.connect)} + imagen ${f0(st.picture)} ms`);
    const entry = { case: c.name, agent };
    if (!flag('no-baseline')) {
      log(`caso ${c.name}: navegador…`);
      const base = await baselineCase(c);
      row(`navegador (${base.codec})`, base);
      entry.baseline = base;
      entry.ratio = base.latency.median / agent.latency.median;
      console.log(`|  | navegador ÷ agente | ${f1(entry.ratio)}× |`);
    }
    results.push(entry);
    writeFileSync(join(out, `${c.name}.json`), JSON.stringify(entry, null, 2));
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
    await agent.waitFor('esperando técnico…');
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
    await agent.waitFor('esperando técnico…');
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
      await agent.waitFor('registrado — código de sesión', 30000, i + 2);
    }
  } finally {
    await agent.stop();
    await server.stop();
  }
  const first = samples[1] || samples[0], last = samples.at(-1);
  console.log(`${restarts} reinicios del servidor: el agente volvió cada vez; descriptores ${first.fds} → ${last.fds}, hilos ${first.threads} → ${last.threads}, RSS ${f1(first.rssMB)} → ${f1(last.rssMB)} MB`);
  writeFileSync(join(out, 'reconnect.json'), JSON.stringify({ restarts, samples }, null, 2));
}

try {
  if (mode === 'cases') await runCases();
  else if (mode === 'soak') await runSoak();
  else if (mode === 'reconnect') await runReconnect();
  else throw new Error('modo desconocido ' + mode);
  log(`resultados en ${out}`);
} finally {
  await browser.close();
}
