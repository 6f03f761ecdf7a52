// The technician page in Firefox (Debian's firefox-esr, driven over WebDriver
// BiDi), against the real development server and the real agent on the
// simulated desktop. Two runs:
//   node firefox_test.mjs h264|plain AGENT_BINARY SIGNAL_SERVER_BINARY
// "h264": Firefox with H.264 for WebRTC through its platform decoder (the
// system's ffmpeg), the whole visit: picture, monitors, sound and input.
// "plain": Firefox as installed, without an H.264 decoder for WebRTC: the page
// says so at once, and sound, the monitor list and the keyboard still work.
//
// Firefox gathers no ICE candidate on loopback alone: run it in a network
// namespace with one more interface up (see tools/signal-server/tests).
import assert from 'node:assert/strict';
import {createRequire} from 'node:module';
import {join as joinPath} from 'node:path';
import {eventually, freePort, readState, startAgent, startServer, tempDir} from './visit.mjs';

const require = createRequire(new URL('./package.json', import.meta.url));
const puppeteer = require('puppeteer-core');

const [variant, AGENT, SERVER] = process.argv.slice(2);
const CODE = '424242';

// Loopback candidates, host addresses in the clear (no mDNS names: nobody
// resolves them here), sound allowed to play without a click.
const BASE_PREFS = {
  'media.peerconnection.ice.loopback': true,
  'media.peerconnection.ice.obfuscate_host_addresses': false,
  'media.autoplay.default': 0,
  'media.autoplay.blocking_policy': 0,
};
// H.264 for WebRTC without the OpenH264 plug-in Firefox would download: the
// codec offered as "hardware" H.264 (which needs the graphics feature
// allowed, there being no graphics driver to ask here) and decoded by the
// platform decoder, which on Linux is the system's libavcodec.
const H264_PREFS = {
  'media.webrtc.hw.h264.enabled': true,
  'gfx.blacklist.webrtc.hw.acceleration.h264': 1,  // FEATURE_STATUS_OK
  'media.navigator.mediadatadecoder_h264_enabled': true,
};

// Keeps every peer connection the page makes, to read its statistics.
function spyOnPeers() {
  window.peers = [];
  const Peer = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Peer {
    constructor(...args) {
      super(...args);
      window.peers.push(this);
    }
  };
}

const until = (page, f, ...args) => page.waitForFunction(f, {timeout: 30000, polling: 100}, ...args);
const picture = (page, w, h) => until(page, (w, h) => {
  const v = document.getElementById('video');
  return v.videoWidth === w && v.videoHeight === h && v.currentTime > 0;
}, w, h);
// Packets of the agent's sound received by the page's call.
const soundPackets = (page) => page.evaluate(async () => {
  let n = 0;
  const pc = window.peers.at(-1);
  if (pc) (await pc.getStats()).forEach((s) => {
    if (s.type === 'inbound-rtp' && s.kind === 'audio') n = s.packetsReceived;
  });
  return n;
});

async function typeWord(page, word) {
  await page.keyboard.down('ShiftLeft');
  await page.keyboard.press('Key' + word[0].toUpperCase());
  await page.keyboard.up('ShiftLeft');
  for (const ch of word.slice(1)) await page.keyboard.press('Key' + ch.toUpperCase());
}

async function joinAsController(page, port) {
  await page.goto(`http://127.0.0.1:${port}/?code=${CODE}&name=Ana`);
  await page.click('input[name="role"][value="control"]');
  await page.click('#connect');
  await until(page, () => document.getElementById('status').textContent === 'Controla: Ana (tú) · Ven: nadie');
}

async function monitorsListed(page) {
  await until(page, () => document.querySelectorAll('#monitors button').length === 3);
  return page.$$eval('#monitors button', (bs) => bs.map((b) => b.textContent));
}

const visits = {
  async h264({page, port, state}) {
    await joinAsController(page, port);
    await picture(page, 1920, 1080);
    assert.equal(await page.$eval('#problem', (e) => e.hidden), true);
    // Firefox has no track generator: the picture comes through its own
    // receiver, and the page says so.
    assert.equal(await page.$eval('#stage', (e) => e.dataset.render), 'video');
    // The least playout delay was asked for, where Firefox has the setting.
    const targets = await page.evaluate(() => window.peers.at(-1).getReceivers()
      .filter((r) => 'jitterBufferTarget' in r).map((r) => r.jitterBufferTarget));
    assert.ok(targets.every((t) => t === 0), JSON.stringify(targets));

    assert.deepEqual(await monitorsListed(page),
                     ['Pantalla 1 · 1920×1080 · principal', 'Pantalla 2 · 1280×1024', 'Escritorio completo']);
    await page.click('#monitors button:nth-child(2)');
    await picture(page, 1280, 1024);
    await page.click('#monitors button:nth-child(1)');
    await picture(page, 1920, 1080);

    await eventually(async () => (await soundPackets(page)) > 0, 'hearing the sound');
    await page.click('#sound');
    assert.equal(await page.$eval('#video', (v) => v.muted), false);

    // A click lands on the desktop pixel under the pointer; typing follows.
    const p = await page.$eval('#video', (v) => {
      const r = v.getBoundingClientRect();
      const s = Math.min(r.width / v.videoWidth, r.height / v.videoHeight);
      return {x: r.left + (r.width - v.videoWidth * s) / 2 + 1000.5 * s,
              y: r.top + (r.height - v.videoHeight * s) / 2 + 400.5 * s, s};
    });
    await eventually(async () => {
      await page.mouse.move(p.x - 20, p.y);
      await page.mouse.move(p.x, p.y);
      return page.$eval('#stage', (e) => e.classList.contains('controlling'));
    }, 'controlling');
    await page.mouse.click(p.x, p.y);
    await eventually(() => readState(state).clicks?.[0] === 1, 'clicked');
    const s = readState(state);
    assert.ok(Math.abs(s.x - 1000) <= 2 && Math.abs(s.y - 400) <= 2, JSON.stringify(s));
    await typeWord(page, 'hola');
    await eventually(() => readState(state).text === 'Hola', 'typed');
  },

  async plain({page, port, state}) {
    // Firefox without H.264 says so before anything else happens.
    const caps = await page.evaluate(() => RTCRtpReceiver.getCapabilities('video').codecs.map((c) => c.mimeType));
    assert.ok(!caps.some((c) => /h264/i.test(c)), `this Firefox has H.264: ${caps}`);
    await joinAsController(page, port);
    await until(page, () => !document.getElementById('problem').hidden &&
                             document.getElementById('problemText').textContent.includes('H.264'));
    assert.equal(await page.$eval('#reconnect', (e) => e.hidden), true);
    assert.equal((await monitorsListed(page))[0], 'Pantalla 1 · 1920×1080 · principal');

    // Without the picture the call still comes up: sound, and the keyboard
    // once the picture area has the focus.
    await eventually(async () => (await soundPackets(page)) > 0, 'hearing the sound');
    await page.click('#stage');
    await eventually(async () => {
      await page.keyboard.press('KeyX');
      return /^x+$/.test(readState(state).text || '');
    }, 'the keyboard reaching the computer');
    await typeWord(page, 'hola');
    await eventually(() => /^x+Hola$/.test(readState(state).text), 'typed');
    // It stays the page's word on the matter: no "picture stopped" over it.
    assert.ok((await page.$eval('#problemText', (e) => e.textContent)).includes('H.264'));
  },
};

const visit = visits[variant];
if (!visit || !AGENT || !SERVER) {
  console.error('uso: node firefox_test.mjs h264|plain AGENT SIGNAL_SERVER');
  process.exit(2);
}
const tmp = tempDir('firefox-test-');
const port = await freePort();
const state = joinPath(tmp.dir, 'state.json');
const server = await startServer(SERVER, port, CODE);
const agent = await startAgent(AGENT, port, {stateFile: state, accept: 'auto', args: ['-audio']});
const browser = await puppeteer.launch({
  browser: 'firefox',
  executablePath: process.env.FIREFOX || '/usr/bin/firefox-esr',
  headless: true,
  protocol: 'webDriverBiDi',
  extraPrefsFirefox: {...BASE_PREFS, ...(variant === 'h264' ? H264_PREFS : {})},
  defaultViewport: {width: 1280, height: 860},
});
let failed = false;
try {
  const page = await browser.newPage();
  await page.evaluateOnNewDocument(spyOnPeers);
  await visit({page, port, state});
  console.log(`firefox ${variant}: ok`);
} catch (e) {
  failed = true;
  console.error(`firefox ${variant}: ${e.stack || e}`);
  console.error('--- agent ---\n' + agent.out + '\n--- server ---\n' + server.out);
} finally {
  await browser.close();
  await agent.stop();
  await server.stop();
  tmp.remove();
}
process.exit(failed ? 1 : 0);
