// Runs headless Chromium for the end-to-end tests and lets the C++ test drive
// the page: one JSON command per line on standard input, one JSON reply per
// line on standard output. The page is page.html (the answering peer of the
// stack's tests) unless another page of this folder is named as the
// argument, e.g. technician.html.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { createInterface } from 'node:readline';

const here = dirname(fileURLToPath(import.meta.url));
const profile = mkdtempSync(join(tmpdir(), 'rtc-e2e-'));
process.stdout.on('error', () => {});  // the test may be gone already
const reply = (o) => process.stdout.write(JSON.stringify(o) + '\n');

let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           '--allow-loopback-in-peer-connection', '--use-fake-ui-for-media-stream',
           '--disable-features=WebRtcHideLocalIpsWithMdns'],
    permissions: ['camera', 'microphone'],
  });
} catch (e) {
  reply({ error: 'launch: ' + e.message });
  process.exit(1);
}
const page = context.pages()[0] || await context.newPage();
await page.goto(pathToFileURL(join(here, process.argv[2] || 'page.html')).href);
reply({ ready: true });

const done = async (code) => {
  try { await context.close(); } catch {}
  rmSync(profile, { recursive: true, force: true });
  process.exit(code);
};

const rl = createInterface({ input: process.stdin });
for await (const line of rl) {
  if (!line.trim()) continue;
  let cmd;
  try { cmd = JSON.parse(line); } catch (e) { reply({ error: 'bad command' }); continue; }
  try {
    if (cmd.cmd === 'answer') {
      reply({ answer: await page.evaluate(([o, c]) => answer(o, c), [cmd.offer, cmd.config || {}]) });
    } else if (cmd.cmd === 'stats') {
      reply({ stats: await page.evaluate(() => stats()) });
    } else if (cmd.cmd === 'send') {
      reply({ sent: await page.evaluate(([l, t]) => send(l, t), [cmd.label, cmd.text]) });
    } else if (cmd.cmd === 'received') {
      reply({ received: await page.evaluate((l) => received(l), cmd.label) });
    } else if (cmd.cmd === 'call') {
      // Any function of the page, with JSON arguments.
      reply({ result: await page.evaluate(([f, a]) => window[f](...a), [cmd.fn, cmd.args || []]) });
    } else if (cmd.cmd === 'hangup') {
      await page.evaluate(() => hangUp());
      reply({ ok: true });
    } else if (cmd.cmd === 'quit') {
      reply({ ok: true });
      await done(0);
    } else {
      reply({ error: 'unknown command ' + cmd.cmd });
    }
  } catch (e) {
    reply({ error: String(e && e.message || e) });
  }
}
await done(0);
