// The fault soak (bench.mjs --mode chaos): the release agent on the simulated
// desktop behind the emulated link, the development server, and technicians
// in headless Chromium going through their own page, while faults drawn from
// a seeded schedule hit one after another: the server killed and restarted,
// link outages and loss bursts, a technician's browser closed and reopened,
// a technician's WebSocket cut under a live call, control given and taken
// away by the user, a second technician coming and going, monitor switches,
// the agent's own interface taken down. Between and after the faults it
// checks what must hold whatever happens; a violation prints the schedule up
// to it with the seed that replays it, and the run exits non-zero.
//
//   node bench.mjs --mode chaos [--minutes 30] [--seed 1] [--scale 1] [--kinds ifdown,server]
//
// --kinds draws only those kinds of fault (to chase one fault faster; a
// replay of a whole run takes all of them, the default).
// --scale multiplies every time bound (a sanitizer build is several times
// slower). The summary goes to standard output and, as JSON, to
// <out>/chaos.json.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createConnection, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// A small seeded generator (mulberry32): the same seed draws the same
// schedule, whatever the machine.
export function prng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    next,
    int: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)),
    pick: (xs) => xs[Math.floor(next() * xs.length)],
    chance: (p) => next() < p,
  };
}

// Every kind of fault, with its parameters drawn from the generator, and the
// time (ms, at --scale 1) after it within which the controlling technician
// must have a moving picture again.
export const kinds = {
  server: { bound: 25000, draw: (r) => ({ downSeconds: r.int(0, 4), hold: r.chance(0.5) }) },
  outage: { bound: 25000, draw: (r) => ({ seconds: r.int(1, 15), hold: r.chance(0.5) }) },
  burst: { bound: 15000, draw: (r) => ({ seconds: r.int(3, 8), period: 1000, length: r.int(150, 500),
                                          percent: r.int(30, 80) }) },
  browser: { bound: 25000, draw: (r) => ({ closedSeconds: r.int(0, 3), hold: r.chance(0.5) }) },
  wscut: { bound: 25000, draw: (r) => ({ how: r.pick(['reset', 'silent']), hold: r.chance(0.5) }) },
  control: { bound: 20000, draw: (r) => ({ hold: r.chance(0.5) }) },
  second: { bound: 25000, draw: (r) => ({ holderLeaves: r.chance(0.35), leaveBy: r.pick(['button', 'close']),
                                           staySeconds: r.int(2, 5) }) },
  monitor: { bound: 10000, draw: (r) => ({ to: r.int(1, 3) }) },
  ifdown: { bound: 25000, draw: (r) => ({ seconds: r.int(1, 15), hold: r.chance(0.5) }) },
};

// The schedule: successive shuffled decks of every kind, so that any stretch
// of a few minutes sees each of them; each fault after a quiet spell of
// gapSeconds. Drawn up front, independent of how the run goes.
export function* schedule(seed, only = null) {
  const r = prng(seed);
  const names = Object.keys(kinds).filter((k) => !only || only.includes(k));
  for (;;) {
    const deck = [...names];
    for (let i = deck.length - 1; i > 0; i--) {
      const j = r.int(0, i);
      [deck[i], deck[j]] = [deck[j], deck[i]];
    }
    for (const kind of deck) yield { kind, gapSeconds: r.int(2, 5), params: kinds[kind].draw(r) };
  }
}

// The sizes the page shows per monitor button (1, 2, and the whole desktop
// scaled to the agent's largest width).
const scene = 'monitors=1920x1080,1280x1024 animate=on';
const monitorSizes = { 1: [1920, 1080], 2: [1280, 1024], 3: [1920, 648] };

// Keys the technicians type: a US layout on the simulated desktop, so each
// letter and digit types itself.
const keyOf = (ch) => (/[0-9]/.test(ch) ? 'Digit' + ch : 'Key' + ch.toUpperCase());

// The agent's signs of trouble, and the faults that explain them: its server
// connection lost (the server itself gone, or ending the connection because
// the technician holding the call left, or the link under it gone), and its
// call disconnected or failed. Anything else (a monitor switch, the quiet
// between faults; a loss burst for the server connection) explains neither.
const explained = {
  disconnected: new Set(['server', 'browser', 'wscut', 'control', 'second', 'ifdown', 'outage']),
  call: new Set(['server', 'browser', 'wscut', 'control', 'second', 'ifdown', 'outage', 'burst']),
};

// Marks of a broken process in its output, whatever its language: a
// sanitizer's report, an uncaught exception, a failed assertion.
const crashSigns = [/ERROR: (Address|Leak|Thread|Memory)Sanitizer/, /runtime error:/, /terminate called/,
                    /Assertion .* failed/, /^Segmentation fault/];

// A TCP forwarder in front of the server for one technician's browser: the
// page and its WebSocket come through it, from a source address of its own
// (the server limits requests per address), and its WebSocket connections
// can be cut, either at once on both sides ("reset": the browser sees the
// close), or only towards the server while the browser's side stays open
// and silent ("silent": a NAT that forgot the connection).
class Forwarder {
  constructor(target, source) {
    this.pairs = new Set();
    this.server = createServer((client) => {
      const up = createConnection({ host: '127.0.0.1', port: target, localAddress: source });
      const pair = { client, up, ws: false, dead: false };
      this.pairs.add(pair);
      const drop = () => { this.pairs.delete(pair); client.destroy(); up.destroy(); };
      client.on('data', (d) => {
        if (pair.dead) return;
        if (!pair.ws && d.toString('latin1', 0, 16).startsWith('GET /ws/')) pair.ws = true;
        up.write(d);
      });
      up.on('data', (d) => { if (!pair.dead) client.write(d); });
      client.on('close', drop);
      client.on('error', drop);
      up.on('close', () => { if (!pair.dead) drop(); });
      up.on('error', () => { if (!pair.dead) drop(); });
    });
    this.ready = new Promise((r) => this.server.listen(0, '127.0.0.1', () => r(this.server.address().port)));
  }
  // How many WebSocket connections were cut.
  cut(how) {
    let n = 0;
    for (const pair of [...this.pairs]) {
      if (!pair.ws || pair.dead) continue;
      n++;
      if (how === 'silent') {
        pair.dead = true;
        pair.up.destroy();
      } else {
        pair.client.destroy();
        pair.up.destroy();
      }
    }
    return n;
  }
  close() {
    for (const pair of this.pairs) { pair.client.destroy(); pair.up.destroy(); }
    this.server.close();
  }
}

// Put into every technician page before its own scripts: counts the frames
// the video element presents and keeps the call's data channels, so that the
// soak can also send on a channel the page itself would no longer use.
function pageSpy() {
  window.chaosSpy = { frames: 0, channels: [] };
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(...a) {
      super(...a);
      this.addEventListener('datachannel', (e) => window.chaosSpy.channels.push(e.channel));
    }
  };
  document.addEventListener('DOMContentLoaded', () => {
    const video = document.getElementById('video');
    const tick = () => {
      window.chaosSpy.frames++;
      video.requestVideoFrameCallback(tick);
    };
    video.requestVideoFrameCallback(tick);
  });
}

export async function runChaos(ctx) {
  const { opt, bin, out, pageDir, code, Proc, Link, status, slope, launch, nearIp, sleep, log } = ctx;
  const minutes = Number(opt('minutes', 30));
  const seed = Number(opt('seed', 1));
  const scale = Number(opt('scale', 1));
  const only = opt('kinds', '') ? opt('kinds', '').split(',') : null;
  for (const k of only || []) if (!kinds[k]) throw new Error(`no such kind of fault: ${k}`);
  const port = 18700;
  const tmp = mkdtempSync(join(tmpdir(), 'bench-chaos-'));
  const stateFile = join(tmp, 'state.json');
  const t0 = Date.now();
  const since = () => Number(((Date.now() - t0) / 1000).toFixed(1));

  // ---- what happened, and what went wrong ----
  const applied = [];  // the schedule as applied: {t, kind, params}
  const violations = [];
  const checks = {};
  const recoveries = {};  // kind → [ms]
  const releases = {};    // kind → [ms] from the end of control to nothing held
  const inputLate = {};   // kind → [ms] from the end of the fault to the keys typed during it arriving
  const actions = {};     // what the technician did to get the picture back, by kind
  let current = null;     // the fault under way
  const check = (name, ok, detail) => {
    checks[name] = (checks[name] || 0) + 1;
    if (ok) return true;
    const v = { t: since(), invariant: name, detail, during: current?.kind ?? null, seed };
    violations.push(v);
    console.log(JSON.stringify({ violation: v }));
    console.log(`semilla ${seed}; faults up to it:`);
    for (const f of applied) console.log(JSON.stringify(f));
    return false;
  };
  const ms = (base) => base * scale;

  // ---- the processes ----
  const link = new Link(seed);
  await link.ready;
  let server = null;
  const serverLines = [];  // {t, kind, text}: the server's lines, as the agent's
  const startServer = async () => {
    const s = new Proc([join(bin, 'tools/signal-server/signal-server'), '-listen', `0.0.0.0:${port}`,
                        '-code', code, '-web', pageDir]);
    s.listeners.push((text) => {
      serverLines.push({ t: since(), during: current?.kind ?? null, text });
      if (serverLines.length > 2000) serverLines.shift();
    });
    await s.waitEvent('listening');
    return s;
  };
  server = await startServer();
  const agent = new Proc([...link.far, join(bin, 'cmd/agent/agent'), '-server', `ws://${nearIp}:${port}`,
                          '-accept', 'ask', '-log', '', '-name', 'CAOS'],
                         { SOPORTE_SIM: `${scene} user=stdin state=${stateFile}` });
  let agentExit = null, stopping = false;
  agent.exited.then((c) => {
    agentExit = c;
    if (!stopping) check('agent-alive', false, `the agent exited (${c})`);
  });
  // The local user says yes to every question, as it comes.
  let questions = 0;
  const signs = [];     // the agent's signs of trouble, with the fault under way
  const logLines = [];  // {t, kind, text}: the agent's lines with the fault under way
  agent.listeners.push((text, sign) => {
    if (sign?.event === 'question') {
      questions++;
      agent.child.stdin.write('s\n');
      return;
    }
    const trouble = sign?.event === 'disconnected' ? 'disconnected'
      : sign?.event === 'call' && (sign.state === 'failed' || sign.state === 'disconnected') ? 'call' : null;
    if (trouble) {
      signs.push({ t: since(), during: current?.kind ?? null, ...sign });
      check('agent-trouble-explained', explained[trouble].has(current?.kind), sign);
    }
    if (sign) return;
    logLines.push({ t: since(), during: current?.kind ?? null, text });
    if (logLines.length > 5000) logLines.shift();
    for (const re of crashSigns) if (re.test(text)) check('agent-log', false, text);
  });
  await agent.waitEvent('waiting', ms(60000));

  const readJson = (file) => {
    try { return JSON.parse(readFileSync(file, 'utf8')); } catch { return null; }
  };
  const desk = () => readJson(stateFile) || { text: '', keys: [], buttons: [0, 0, 0], clicks: [0, 0, 0] };
  const nothingHeld = (s) => s.keys.length === 0 && s.buttons.every((b) => !b);
  const until = async (f, limit) => {
    for (const end = Date.now() + limit; ; await sleep(100)) {
      const v = await f();
      if (v || Date.now() > end) return v;
    }
  };

  // ---- the technicians ----
  const pageLines = [];  // {t, kind, who, text}: the pages' errors
  const pageLine = (who, text) => {
    pageLines.push({ t: since(), during: current?.kind ?? null, who, text: text.slice(0, 500) });
    if (pageLines.length > 500) pageLines.shift();
  };
  const newTech = async (name, source) => {
    const fwd = new Forwarder(port, source);
    return { name, fwd, fwdPort: await fwd.ready, browser: null, page: null };
  };
  const open = async (t) => {
    t.browser = await launch();
    const context = await t.browser.newContext({ permissions: ['camera', 'microphone'],
                                                 viewport: { width: 1280, height: 720 } });
    await context.addInitScript(pageSpy);
    t.page = await context.newPage();
    // A page that crashes leaves the assistance without a word: said here,
    // with what the pages reported that might explain it.
    const who = t.name;
    const page = t.page;
    page.on('crash', () => {
      check('page-alive', false, { who });
      page.crashed = true;
    });
    t.page.on('pageerror', (e) => pageLine(who, `pageerror: ${e.message}`));
    t.page.on('console', (m) => { if (m.type() === 'error') pageLine(who, m.text()); });
    await t.page.goto(`http://127.0.0.1:${t.fwdPort}/?code=${code}&name=${t.name}`);
  };
  const close = async (t) => {
    const b = t.browser;
    t.browser = t.page = null;
    await b?.close().catch(() => {});
  };
  const joinAs = async (t, role) => {
    await t.page.check(`input[name="role"][value="${role}"]`);
    await t.page.click('#connect');
  };
  const look = (t) => t.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const v = $('video');
    return { visit: document.body.dataset.visit || 'off', inSession: !$('session').hidden,
             control: $('stage').dataset.control || 'off', frames: window.chaosSpy.frames,
             width: v.videoWidth, height: v.videoHeight,
             problem: $('problem').hidden ? '' : $('problem').dataset.code || 'stopped',
             reconnect: !$('reconnect').hidden, notice: $('notice').dataset.code || '' };
  });

  // Until t has a moving picture (and control, for the controller); with
  // act, what a technician would do meanwhile: join again once the page has
  // given up, and ask again when the page offers to. Resolves with the time
  // it took, or null after limit.
  const recover = async (t, role, limit, kind, act = true) => {
    const start = Date.now();
    let moving = null, offered = 0;
    for (;;) {
      if (agentExit !== null) return null;
      if (act && t.page?.crashed) {
        // What a person does with a page that has crashed: open it again.
        (actions[kind] ||= []).push('reopen');
        await close(t);
        await open(t);
        await joinAs(t, role).catch(() => {});
        moving = null;
      }
      const s = await look(t).catch(() => null);
      if (s && act) {
        if (s.visit === 'off') {
          (actions[kind] ||= []).push('join');
          await joinAs(t, role).catch(() => {});
          moving = null;
        } else if (s.reconnect) {
          // A picture that comes back by itself is not asked for again.
          offered ||= Date.now();
          if (Date.now() - offered > 2000) {
            (actions[kind] ||= []).push('reconnect');
            await t.page.click('#reconnect').catch(() => {});
            offered = 0;
          }
        } else {
          offered = 0;
        }
      }
      if (s) {
        const ok = s.inSession && s.width > 0 && !s.problem && (role !== 'control' || s.control === 'on');
        if (!ok) moving = null;
        else if (!moving) moving = s;
        else if (s.frames >= moving.frames + 3) return Date.now() - start;
      }
      if (Date.now() - start > limit) return null;
      await sleep(150);
    }
  };

  // Keys typed through the page's own input path while it controls, and
  // what the desktop must show for them: each arrives once and in order.
  let burstNo = 0;
  const type = async (t) => {
    const word = `k${(++burstNo).toString(36)}${'qwxzj'[burstNo % 5]}`;
    await t.page.focus('#stage');
    for (const ch of word) await t.page.keyboard.press(keyOf(ch));
    return word;
  };
  let expectText = '';  // what the simulated editor shows, as far as known
  const tailEq = (a, b) => a.slice(-3000) === b.slice(-3000);
  // Types a word while nothing else goes on; it must arrive whole.
  const typeChecked = async (t) => {
    const before = desk().text;
    if (!check('text-as-typed', tailEq(before, expectText), { want: expectText.slice(-60), got: before.slice(-60) })) {
      expectText = before;
    }
    const word = await type(t);
    const want = expectText + word;
    const got = await until(() => { const s = desk().text; return tailEq(s, want) ? s : null; }, ms(5000));
    const s = desk().text;
    check('typed-once-in-order', got !== null, { typed: word, got: s.slice(-40), want: want.slice(-40) });
    expectText = s;
  };
  // After a fault during which a word was typed: it arrives whole, however
  // late (a reliable channel retransmits after the link comes back), unless
  // its call has been replaced meanwhile, in which case a beginning of it
  // may have arrived; nothing twice or out of order. Resolves with how long
  // after `from` it arrived whole, or null.
  const channels = (t) => t.page.evaluate(() => window.chaosSpy.channels.filter((c) => c.label === 'input').length);
  const checkPartial = async (t, word, from, channelsThen) => {
    const whole = expectText + word;
    const r = await until(async () => {
      if (tailEq(desk().text, whole)) return { arrivedMs: Date.now() - from };
      return (await channels(t).catch(() => channelsThen)) > channelsThen ? { replaced: true } : null;
    }, ms(30000));
    if (!r) check('typed-arrives-after-fault', false, { typed: word, got: desk().text.slice(-40) });
    const s = desk().text;
    const ok = [...Array(word.length + 1).keys()].some((n) => tailEq(s, expectText + word.slice(0, n)));
    check('typed-once-in-order', ok, { typed: word, got: s.slice(-40), before: expectText.slice(-40) });
    expectText = s;
    return r?.arrivedMs ?? null;
  };

  // Holds a key and a mouse button on the picture, so that something is
  // down when control ends.
  const hold = async (t) => {
    await t.page.focus('#stage');
    await t.page.keyboard.down('ShiftLeft');
    const box = await t.page.$eval('#video', (v) => v.getBoundingClientRect().toJSON());
    await t.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await t.page.mouse.down();
    const s = await until(() => { const d = desk(); return d.keys.length > 0 && d.buttons[0] ? d : null; }, ms(5000));
    return check('held-arrives', s !== null, desk());
  };
  const unhold = async (t) => {
    if (!t.page) return;
    await t.page.keyboard.up('ShiftLeft').catch(() => {});
    await t.page.mouse.up().catch(() => {});
  };
  // Once control has ended: nothing stays down on the desktop.
  const released = async (kind, from) => {
    const s = await until(() => (nothingHeld(desk()) ? true : null), ms(15000));
    if (check('released-after-control', s !== null, { kind, state: desk() })) {
      (releases[kind] ||= []).push(Date.now() - from);
    }
  };

  // A call cut off by the network may come back, but meanwhile nobody
  // controls: the agent finds the call disconnected once its peer has been
  // silent for 5 s, and lets go of what is held. Over the cut, how long
  // that took (null: not before the link came back).
  const silenceMs = 5000;
  const heldThrough = async (p, kind) => {
    const start = Date.now();
    let letGo = null;
    while (Date.now() - start < p.seconds * 1000) {
      if (p.hold && letGo === null && nothingHeld(desk())) letGo = Date.now() - start;
      await sleep(100);
    }
    if (!p.hold) return;
    (heldDuringCut[kind] ||= []).push({ seconds: p.seconds, releasedAfterMs: letGo });
    const bound = silenceMs + ms(1000);
    if (p.seconds * 1000 >= bound) {
      check('released-in-network-cut', letGo !== null && letGo <= bound,
            { kind, seconds: p.seconds, releasedAfterMs: letGo, boundMs: bound });
    }
  };
  const heldDuringCut = {};

  // Sends a key press and a click on the page's own "input" channel while
  // the page says it has no control: the agent must inject none of it (the
  // desktop's state file is written at every injected record).
  const rogue = async (t) => {
    const before = desk();
    const sent = await t.page.evaluate(() => {
      const c = window.chaosSpy.channels.filter((x) => x.label === 'input' && x.readyState === 'open').at(-1);
      if (!c) return false;
      for (const r of [{ t: 'key', code: 'KeyY', d: true }, { t: 'key', code: 'KeyY' },
                       { t: 'down', x: 0.5, y: 0.5, b: 0 }, { t: 'up', x: 0.5, y: 0.5, b: 0 }]) {
        c.send(JSON.stringify(r));
      }
      return true;
    });
    if (!sent) return 'no channel';
    // Nothing to wait for: what is checked is that nothing comes.
    await sleep(ms(1500));
    const after = desk();
    check('no-input-without-control', JSON.stringify(after) === JSON.stringify(before), { before, after });
    return 'sent';
  };

  // ---- resources ----
  const samples = { agent: [], server: [] };  // {t, rssMB, fds, threads, steady, instance}
  let serverInstance = 0;
  const sample = (steady) => {
    const t = (Date.now() - t0) / 1000;
    try { samples.agent.push({ t, steady, ...status(agent.pid) }); } catch { /* gone: said elsewhere */ }
    try { samples.server.push({ t, steady, instance: serverInstance, ...status(server.pid) }); } catch { /* restarting */ }
  };
  const sampler = setInterval(() => sample(false), 2000);

  const A = await newTech('Ana', '127.0.0.2');
  const B = await newTech('Berta', '127.0.0.3');
  const summaryOf = () => {
    const q = (xs, p) => [...xs].sort((a, b) => a - b)[Math.floor(p * (xs.length - 1))];
    const byKind = {};
    for (const f of applied) byKind[f.kind] = (byKind[f.kind] || 0) + 1;
    const rec = {};
    for (const [k, xs] of Object.entries(recoveries)) {
      rec[k] = { n: xs.length, medianMs: q(xs, 0.5), worstMs: Math.max(...xs), boundMs: kinds[k] ? ms(kinds[k].bound) : null };
    }
    const late = {};
    for (const [k, xs] of Object.entries(inputLate)) late[k] = { n: xs.length, medianMs: q(xs, 0.5), worstMs: Math.max(...xs) };
    const rel = {};
    for (const [k, xs] of Object.entries(releases)) rel[k] = { n: xs.length, medianMs: q(xs, 0.5), worstMs: Math.max(...xs) };
    // Per hour, over the steady samples after the first minute (the
    // allocator's and the encoder's warm-up); the server's over its
    // longest-lived instance.
    const slopes = (xs) => {
      const late = xs.filter((s) => s.t >= 60 && s.steady);
      if (late.length < 4) return null;
      const per = (k) => slope(late.map((s) => s.t), late.map((s) => s[k])) * 3600;
      return { samples: late.length, rssMBPerHour: per('rssMB'), fdsPerHour: per('fds'), threadsPerHour: per('threads'),
               first: late[0], last: late.at(-1), maxFds: Math.max(...late.map((s) => s.fds)),
               maxThreads: Math.max(...late.map((s) => s.threads)), maxRssMB: Math.max(...late.map((s) => s.rssMB)) };
    };
    const instances = {};
    for (const s of samples.server) (instances[s.instance] ||= []).push(s);
    const longest = (Object.values(instances).sort((a, b) => b.length - a.length)[0] || []).map((x) => ({ ...x, steady: true }));
    const logByKind = {};
    for (const l of logLines) logByKind[l.during ?? 'quiet'] = (logByKind[l.during ?? 'quiet'] || 0) + 1;
    return { seed, minutes, scale, seconds: (Date.now() - t0) / 1000, faults: byKind, checks, violations,
             recovery: rec, release: rel, typedDuringFault: late, heldDuringCut, actions, questions,
             slopes: { agent: slopes(samples.agent), server: slopes(longest) },
             agentTrouble: signs, agentLogLines: logByKind,
             // [seconds, RSS MB, descriptors, threads, steady] for the agent, and
             // the server with its instance.
             samples: { agent: samples.agent.map((x) => [Math.round(x.t), +x.rssMB.toFixed(1), x.fds, x.threads, x.steady]),
                        server: samples.server.map((x) => [Math.round(x.t), +x.rssMB.toFixed(1), x.fds, x.threads, x.instance]) }, agentLog: logLines.slice(-400), serverLog: serverLines.slice(-200), pageLog: pageLines.slice(-200), schedule: applied };
  };

  // ---- the faults ----
  const faults = {
    async server(p) {
      if (p.hold) await hold(A);
      const registered = agent.events.filter((e) => e.event === 'registered').length;
      server.child.kill('SIGKILL');
      await server.exited;
      const cut = Date.now();
      if (p.hold) await released('server', cut);
      await sleep(p.downSeconds * 1000);
      server = await startServer();
      serverInstance++;
      await unhold(A);
      // The agent keeps reconnecting: it registers with the new server.
      const back = agent.waitEvent('registered', ms(15000), registered + 1).then(() => true, () => false);
      return async () => {
        check('agent-reconnects', await back, 'no registration with the restarted server');
        return null;
      };
    },
    async outage(p) {
      if (p.hold) await hold(A);
      await link.set('both', { down: 1 });
      const before = await channels(A);
      const word = p.hold ? '' : await type(A);
      await heldThrough(p, 'outage');
      const back = await link.set('both', { down: 0 });
      return () => checkPartial(A, word, back, before);
    },
    async burst(p) {
      await link.set('both', { burst: `${p.period}/${p.length}/${p.percent}` });
      const before = await channels(A);
      const word = await type(A);
      await sleep(p.seconds * 1000);
      const back = await link.set('both', { burst: '0/0/0' });
      return () => checkPartial(A, word, back, before);
    },
    async browser(p) {
      if (p.hold) await hold(A);
      await close(A);
      if (p.hold) await released('browser', Date.now());
      await sleep(p.closedSeconds * 1000);
      await open(A);
      await joinAs(A, 'control');
    },
    async wscut(p) {
      if (p.hold) await hold(A);
      const n = A.fwd.cut(p.how);
      check('websocket-cut', n > 0, 'no WebSocket to cut');
      if (p.hold) await released('wscut', Date.now());
      await unhold(A);
    },
    async control(p) {
      if (p.hold) await hold(A);
      agent.child.stdin.write('Quitar el control\n');
      const taken = Date.now();
      const off = await until(async () => (await look(A)).control === 'off', ms(10000));
      check('revoke-seen-by-page', off, 'the page still controls');
      if (p.hold) await released('control', taken);
      await unhold(A);
      const r = await rogue(A);
      current.params.rogue = r;
      // Control given back: a new request, which the user allows.
      await A.page.click('#leave');
      await joinAs(A, 'control');
    },
    async second(p) {
      await open(B);
      await joinAs(B, 'view');
      const inB = await until(async () => {
        const s = await look(B);
        return s.inSession && s.problem === 'heldByOther' ? s : null;
      }, ms(20000));
      check('second-let-in', inB !== null, 'the second technician was not let in beside the first');
      await sleep(p.staySeconds * 1000);
      // The first keeps its picture and its control meanwhile.
      const keeps = await recover(A, 'control', ms(5000), 'second', false);
      check('holder-undisturbed', keeps !== null, 'the holder lost its picture or control when a second came');
      if (p.holderLeaves) {
        await A.page.click('#leave');
        const left = Date.now();
        const got = await recover(B, 'view', ms(kinds.second.bound), 'second');
        check('second-takes-picture', got !== null, 'the one left never got the picture');
        if (got !== null) {
          (recoveries['second-takes-over'] ||= []).push(Date.now() - left);
          // Holding the call, with its input channel, as a viewer only.
          current.params.rogue = await rogue(B);
        }
      }
      if (p.leaveBy === 'button') await B.page.click('#leave');
      await close(B);
      if (p.holderLeaves) await joinAs(A, 'control');
    },
    async monitor(p) {
      // A new call starts on the primary monitor: the one shown is the
      // page's pressed button.
      const shownNow = await A.page.$$eval('#monitors button', (bs) => bs.findIndex((b) => b.ariaPressed === 'true') + 1);
      const to = p.to === shownNow ? (p.to % 3) + 1 : p.to;
      current.params.actual = to;
      await A.page.click(`#monitors button:nth-child(${to})`);
      const [w, h] = monitorSizes[to];
      const shown = await until(async () => {
        const s = await look(A);
        return s.width === w && s.height === h;
      }, ms(kinds.monitor.bound));
      check('monitor-shown', shown, { want: `${w}x${h}`, got: await look(A).catch(() => null) });
    },
    async ifdown(p) {
      const ip = (...a) => spawnSync(link.far[0], [...link.far.slice(1), 'ip', 'link', 'set', 'eth0', ...a]);
      if (p.hold) await hold(A);
      const r = ip('down');
      check('ifdown-applied', r.status === 0, String(r.stderr));
      await heldThrough(p, 'ifdown');
      ip('up');
    },
  };

  // ---- the run ----
  let aborted = null;
  try {
    await open(A);
    await joinAs(A, 'control');
    const first = await recover(A, 'control', ms(30000), 'start');
    if (!check('first-picture', first !== null, 'no picture at the start')) throw new Error('sin imagen al empezar');
    log(`caos: semilla ${seed}, ${minutes} min, escala ${scale}; primera imagen en ${first} ms`);
    const plan = schedule(seed, only);
    while (Date.now() - t0 < minutes * 60000 && agentExit === null) {
      const f = plan.next().value;
      // A quiet spell: the picture moves, typing arrives whole, nothing held.
      const quietEnd = Date.now() + f.gapSeconds * 1000;
      const ok = await recover(A, 'control', ms(5000), 'quiet', false);
      check('picture-between-faults', ok !== null, 'no moving picture with control between faults');
      if (ok === null && (await recover(A, 'control', ms(60000), 'quiet')) === null) {
        aborted = 'no picture for a minute';
        break;
      }
      await typeChecked(A);
      // The last key's release follows its character.
      check('nothing-held-between-faults', await until(() => nothingHeld(desk()), ms(5000)), desk());
      sample(true);
      await sleep(Math.max(0, quietEnd - Date.now()));

      current = { t: since(), kind: f.kind, params: { ...f.params } };
      applied.push(current);
      log(`caos ${current.t} s: ${f.kind} ${JSON.stringify(f.params)}`);
      const faultStart = Date.now();
      const after = await faults[f.kind](f.params);
      const end = Date.now();
      const took = await recover(A, 'control', ms(kinds[f.kind].bound), f.kind);
      current.recoveryMs = took;
      if (check('recovered-in-bound', took !== null,
                { kind: f.kind, boundMs: ms(kinds[f.kind].bound), faultMs: end - faultStart,
                  page: took === null ? await look(A).catch((e) => String(e)) : undefined,
                  server: took === null ? serverLines.slice(-8) : undefined })) {
        (recoveries[f.kind] ||= []).push(took);
      } else if ((await recover(A, 'control', ms(60000), f.kind)) === null) {
        aborted = `no picture a minute after ${f.kind}`;
        break;
      }
      // Input typed during the fault: how long after it its keys arrived.
      if (after) {
        const late = await after();
        if (late !== null) {
          current.typedArrivedMs = late;
          (inputLate[f.kind] ||= []).push(late);
        }
      }
      await unhold(A);
      check('nothing-held-after-fault', await until(() => nothingHeld(desk()), ms(5000)), desk());
      current = null;
    }
  } catch (e) {
    aborted = String(e.stack || e);
    check('run-completes', false, aborted);
  } finally {
    clearInterval(sampler);
    current = null;
    stopping = true;
    await close(A);
    await close(B);
    A.fwd.close();
    B.fwd.close();
    await agent.stop();
    await server.stop();
    await link.stop();
    rmSync(tmp, { recursive: true, force: true });
  }

  const s = summaryOf();
  s.aborted = aborted;
  // Bounded: once steady, descriptors and threads do not trend upward, nor
  // memory beyond what a short run cannot tell from the allocator settling
  // (and, in a sanitized build, its quarantine filling): a slope and a
  // growth both, stricter for a long run.
  const long = minutes >= 20;
  for (const who of ['agent', 'server']) {
    const sl = s.slopes[who];
    if (!sl || s.seconds < 120) continue;
    check(`${who}-fds-bounded`, !(sl.fdsPerHour > 60 && sl.last.fds > sl.first.fds + 5), sl);
    check(`${who}-threads-bounded`, !(sl.threadsPerHour > 60 && sl.last.threads > sl.first.threads + 5), sl);
    check(`${who}-rss-bounded`, !(sl.rssMBPerHour > (long ? 60 : 600) &&
                                   sl.last.rssMB > sl.first.rssMB + (long ? 20 : 60) * scale), sl);
  }
  s.violations = violations;
  writeFileSync(join(out, 'chaos.json'), JSON.stringify(s, null, 2));
  const f0 = (v) => (v === null || v === undefined ? '—' : Math.round(v));
  console.log(`\ncaos: semilla ${seed}, ${f0(s.seconds)} s, escala ${scale}`);
  console.log('fallos aplicados: ' + Object.entries(s.faults).map(([k, n]) => `${k} ${n}`).join(', '));
  console.log('comprobaciones: ' + Object.entries(s.checks).map(([k, n]) => `${k} ${n}`).join(', '));
  console.log('| fallo | n | recuperación mediana | peor | límite |');
  console.log('|---|---|---|---|---|');
  for (const [k, r] of Object.entries(s.recovery)) {
    console.log(`| ${k} | ${r.n} | ${f0(r.medianMs)} ms | ${f0(r.worstMs)} ms | ${r.boundMs ? f0(r.boundMs) + ' ms' : '—'} |`);
  }
  for (const [k, r] of Object.entries(s.typedDuringFault)) console.log(`teclas escritas durante ${k}: llegaron ${f0(r.medianMs)} ms tras el fin (mediana), peor ${f0(r.worstMs)} ms (${r.n})`);
  for (const [k, xs] of Object.entries(s.heldDuringCut)) {
    console.log(`sostenido durante ${k}: ` + xs.map((x) => `${x.seconds} s → ${x.releasedAfterMs === null ? 'hasta volver' : `suelto a ${x.releasedAfterMs} ms`}`).join(', '));
  }
  for (const [k, r] of Object.entries(s.release)) console.log(`suelto tras ${k}: mediana ${f0(r.medianMs)} ms, peor ${f0(r.worstMs)} ms (${r.n})`);
  for (const who of ['agent', 'server']) {
    const sl = s.slopes[who];
    if (sl) console.log(`${who}: RSS ${sl.rssMBPerHour.toFixed(1)} MB/h, descriptores ${sl.fdsPerHour.toFixed(1)}/h, hilos ${sl.threadsPerHour.toFixed(1)}/h (${sl.samples} muestras; máx ${sl.maxFds} descriptores, ${sl.maxThreads} hilos, ${sl.maxRssMB.toFixed(1)} MB)`);
  }
  console.log(`violaciones: ${violations.length}${aborted ? ` (interrumpido: ${aborted.split('\n')[0]})` : ''}`);
  return violations.length ? 1 : 0;
}
