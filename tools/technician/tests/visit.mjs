// What a technician's visit needs, for the page's tests and the demo: the
// development server serving the page, the agent on the simulated desktop,
// and headless Chromium with the page open. Driven as a person would.
import {spawn} from 'node:child_process';
import {createRequire} from 'node:module';
import {createServer} from 'node:net';
import {mkdtempSync, readFileSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join as joinPath} from 'node:path';
import {fileURLToPath} from 'node:url';

import {signOf} from './signs.mjs';

// The browser driver that the end-to-end tests install.
const require = createRequire(new URL('../../../internal/rtc/tests/e2e/package.json', import.meta.url));
const {chromium} = require('playwright-core');

export const PAGE_DIR = fileURLToPath(new URL('..', import.meta.url));

// A child process whose output (both streams) is kept for waiting on.
export class Proc {
  constructor(argv, env = {}) {
    this.out = '';
    this.events = [];  // the program's signs for tools (SOPORTE_EVENTS=-)
    this.waiters = [];
    this.child = spawn(argv[0], argv.slice(1), {env: {...process.env, SOPORTE_EVENTS: '-', ...env},
                                                stdio: ['pipe', 'pipe', 'pipe']});
    // Lines are put together per stream, so that one stream's open line
    // never joins another's.
    const reader = () => {
      let partial = '';
      return (d) => {
        this.out += d.toString();
        partial += d.toString();
        for (let eol; (eol = partial.indexOf('\n')) >= 0; partial = partial.slice(eol + 1)) {
          const line = partial.slice(0, eol);
          const sign = signOf(line);
          if (sign) this.events.push(sign);
        }
        this.waiters = this.waiters.filter((w) => !w());
      };
    };
    this.child.stdout.on('data', reader());
    this.child.stderr.on('data', reader());
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => {
      this.code = code;
      this.waiters.forEach((w) => w());
      resolve(code);
    }));
  }

  // Resolves once text has appeared count times; rejects after ms.
  waitFor(text, {count = 1, ms = 20000} = {}) {
    return new Promise((resolve, reject) => {
      const check = () => {
        if (this.out.split(text).length - 1 >= count) return resolve(), true;
        if (this.code !== undefined) return reject(new Error(`exited waiting for ${text}:\n${this.out}`)), true;
        return false;
      };
      if (check()) return;
      this.waiters.push(check);
      setTimeout(() => reject(new Error(`no ${JSON.stringify(text)} within ${ms} ms:\n${this.out}`)), ms);
    });
  }

  // Resolves once the program has given the sign count times; rejects
  // after ms or when it exits first.
  waitEvent(name, {count = 1, ms = 20000} = {}) {
    return new Promise((resolve, reject) => {
      const check = () => {
        if (this.events.filter((e) => e.event === name).length >= count) return resolve(), true;
        if (this.code !== undefined) return reject(new Error(`exited waiting for ${name}:\n${this.out}`)), true;
        return false;
      };
      if (check()) return;
      this.waiters.push(check);
      setTimeout(() => reject(new Error(`no ${name} within ${ms} ms:\n${this.out}`)), ms);
    });
  }

  writeLine(line) { this.child.stdin.write(line + '\n'); }

  // A process a test has stopped (SIGSTOP) is continued to take the signal;
  // one that does not end within ms is killed: a failed test must still end.
  async stop(signal = 'SIGTERM', ms = 10000) {
    if (this.code === undefined) {
      this.child.kill(signal);
      this.child.kill('SIGCONT');
    }
    const timer = setTimeout(() => this.child.kill('SIGKILL'), ms);
    try {
      return await this.exited;
    } finally {
      clearTimeout(timer);
    }
  }
}

export function freePort() {
  return new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const {port} = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function startServer(binary, port, code) {
  const server = new Proc([binary, '-listen', `127.0.0.1:${port}`, '-code', code, '-web', PAGE_DIR]);
  return server.waitEvent('listening').then(() => server);
}

// The agent on a simulated desktop with two monitors and the latency stamp;
// the local user answers on standard input unless accept is "auto"; args
// are more options (for example -audio).
export async function startAgent(binary, port, {stateFile, accept = 'ask', scene = '', args = []} = {}) {
  const sim = `monitors=1920x1080,1280x1024 stamp=on user=stdin ${scene}` +
              (stateFile ? ` state=${stateFile}` : '');
  const agent = new Proc([binary, '-server', `ws://127.0.0.1:${port}`, '-log', '', '-name', 'PC-ANA',
                          '-accept', accept, ...args], {SOPORTE_SIM: sim.trim()});
  await agent.waitEvent('waiting');
  return agent;
}

// touch: the page also gets a touch screen.
export async function openBrowser({touch = false} = {}) {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--allow-loopback-in-peer-connection', '--autoplay-policy=no-user-gesture-required',
           '--disable-features=WebRtcHideLocalIpsWithMdns'],
  });
  const page = await browser.newPage({viewport: {width: 1280, height: 860}, hasTouch: touch});
  return {browser, page};
}

// Fills in the form and presses "Conectar". query: the page address's
// (for example "?render=video").
export async function join(page, port, code, name, role, query = '') {
  await page.goto(`http://127.0.0.1:${port}/${query}`);
  await page.fill('#code', code);
  await page.fill('#name', name);
  await page.check(`input[name="role"][value="${role}"]`);
  await page.click('#connect');
}

export async function waitPicture(page, width, height, ms = 30000) {
  await page.waitForFunction(([w, h]) => {
    const v = document.getElementById('video');
    return v.videoWidth === w && v.videoHeight === h && v.currentTime > 0;
  }, [width, height], {timeout: ms});
}

// The page coordinates of a desktop pixel of the picture shown (fitted into
// the video element with its aspect ratio kept), given the size of what is
// shown on the desktop.
export async function pagePoint(page, x, y) {
  return page.$eval('#video', (v, [x, y]) => {
    const r = v.getBoundingClientRect();
    const s = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
    const left = r.left + (r.width - v.videoWidth * s) / 2, top = r.top + (r.height - v.videoHeight * s) / 2;
    return {x: left + (x + 0.5) * s, y: top + (y + 0.5) * s, scale: s, top, left};
  }, [x, y]);
}

// Types text with the physical keys of a Spanish keyboard: capitals with
// Shift, "é" as the dead acute accent (the key right of "ñ") and then "e".
export async function typeText(page, text) {
  for (const ch of text) {
    if (ch === ' ') {
      await page.keyboard.press('Space');
    } else if (ch === 'é') {
      await page.keyboard.press('Quote');
      await page.keyboard.press('KeyE');
    } else if (/[a-z]/.test(ch)) {
      await page.keyboard.press('Key' + ch.toUpperCase());
    } else if (/[A-Z]/.test(ch)) {
      await page.keyboard.down('ShiftLeft');
      await page.keyboard.press('Key' + ch);
      await page.keyboard.up('ShiftLeft');
    } else if (/[0-9]/.test(ch)) {
      await page.keyboard.press('Digit' + ch);
    }
  }
}

export function readState(file) {
  try {
    return JSON.parse(readFileSync(file, 'utf8'));
  } catch {
    return {};
  }
}

export function tempDir(prefix) {
  const dir = mkdtempSync(joinPath(tmpdir(), prefix));
  return {dir, remove: () => rmSync(dir, {recursive: true, force: true})};
}

// Polls f until it returns a true value, or throws after ms.
export async function eventually(f, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await f();
    if (v) return v;
    if (Date.now() > end) throw new Error(`still not ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
