// The technician's page in headless Chromium against the real development
// server and a stand-in agent: a second page that speaks the agent's side of
// the protocol with the browser's own WebRTC (a painted canvas for the
// screen, the two input channels), so that a test decides when the control
// channel opens or closes and when the agent reconnects. One scenario per run:
//   node stand_in_test.mjs control|holder|refusal|newcode SIGNAL_SERVER_BINARY
import assert from 'node:assert/strict';
import {eventually, freePort, join, openBrowser, startServer, waitPicture} from './visit.mjs';

const [scenario, SERVER] = process.argv.slice(2);
const CODE = '424242';

// The agent's side, in its own page: registers, offers a 320×240 picture and
// the "input-move" channel, lets in whoever asks (or refuses everybody, when
// the test says so), keeps what it is sent, and comes back with a fresh
// offer whenever the server ends its connection. Like the agent, it keeps
// one DTLS certificate for its whole life, by which the server knows it
// when it comes back; restart() makes it another run of the agent, with a
// certificate of its own. The "input" channel opens only when the test says
// so.
function standIn(url) {
  const agent = window.agent = {connections: 0, messages: [], input: [], errors: [], pc: null, held: null,
                                refusing: false};
  const newCertificate = () => RTCPeerConnection.generateCertificate({name: 'ECDSA', namedCurve: 'P-256'});
  let certificate = newCertificate();
  agent.restart = () => { certificate = newCertificate(); };
  const canvas = document.createElement('canvas');
  canvas.width = 320;
  canvas.height = 240;
  const g = canvas.getContext('2d');
  let n = 0;
  setInterval(() => {
    g.fillStyle = `hsl(${(n += 7) % 360} 60% 50%)`;
    g.fillRect(0, 0, 320, 240);
  }, 40);
  const stream = canvas.captureStream(25);

  async function connect() {
    const pc = new RTCPeerConnection({certificates: [await certificate]});
    const ws = new WebSocket(url);
    const connection = ++agent.connections;
    agent.pc = pc;
    agent.channel = null;
    pc.addTrack(stream.getVideoTracks()[0], stream);
    pc.createDataChannel('input-move', {ordered: false, maxRetransmits: 0});
    const send = (type, data) => ws.send(JSON.stringify({type, data}));
    ws.onopen = () => send('register', {name: 'PC-SUSTITUTO', os: 'windows'});
    ws.onmessage = async (e) => {
      const m = JSON.parse(e.data);
      agent.messages.push({connection, ...m});
      if (m.type === 'registered') {
        await pc.setLocalDescription(await pc.createOffer());
        if (pc.iceGatheringState !== 'complete') {
          await new Promise((resolve) => pc.addEventListener('icegatheringstatechange', () => {
            if (pc.iceGatheringState === 'complete') resolve();
          }));
        }
        send('offer', {sdp: {type: 'offer', sdp: pc.localDescription.sdp}});
        agent.offered = connection;
      } else if (m.type === 'accessRequest') {
        const answer = () => send('accessResponse', {requestId: m.data.requestId, accept: !agent.refusing});
        if (agent.held) agent.held.push(answer);
        else answer();
      } else if (m.type === 'answer') {
        await pc.setRemoteDescription(m.data.sdp).catch((err) => agent.errors.push(String(err)));
      }
    };
    ws.onclose = () => {
      pc.close();
      setTimeout(connect, 100);
    };
  }
  agent.openInput = () => {
    const c = agent.channel = agent.pc.createDataChannel('input');
    c.onmessage = (e) => agent.input.push(JSON.parse(e.data));
  };
  agent.closeInput = () => agent.channel.close();
  // The user takes their time: questions wait until the test answers them.
  agent.hold = () => { agent.held = []; };
  agent.answerHeld = () => {
    const held = agent.held;
    agent.held = null;
    held.forEach((answer) => answer());
  };
  connect();
}

const control = (page) => page.$eval('#stage', (s) => ({state: s.dataset.control,
                                                        shown: s.classList.contains('controlling')}));
const keysTyped = (agentPage) => agentPage.evaluate(
  () => window.agent.input.filter((r) => r.t === 'key' && r.d).map((r) => r.code).join(' '));
const codeOf = (page, id) => page.$eval(`#${id}`, (e) => (e.hidden ? '' : e.dataset.code || ''));

const scenarios = {
  // Control is shown only once the "input" channel is open; meanwhile the
  // page says it is connecting, and once the channel has closed it says so
  // rather than let keys vanish.
  async control({browser, port, agentPage}) {
    const page = await browser.newPage({viewport: {width: 1000, height: 700}});
    await join(page, port, CODE, 'Ana', 'control');
    await waitPicture(page, 320, 240);
    // The browser's own codec (not the agent's H.264), decoded by the page.
    assert.equal(await page.$eval('#stage', (s) => s.dataset.render), 'webcodecs');
    // Named controller, with the channel not there yet.
    await page.waitForFunction(() => document.getElementById('stage').dataset.control !== 'off');
    assert.deepEqual(await control(page), {state: 'connecting', shown: false});
    assert.notEqual(await page.textContent('#hint'), '');
    await page.click('#video');
    await page.keyboard.press('KeyQ');

    await agentPage.evaluate(() => window.agent.openInput());
    await page.waitForFunction(() => document.getElementById('stage').dataset.control === 'on');
    assert.deepEqual(await control(page), {state: 'on', shown: true});
    await page.click('#video');
    await page.keyboard.press('KeyA');
    await page.keyboard.press('KeyB');
    await eventually(async () => (await keysTyped(agentPage)) === 'KeyA KeyB', 'keys received');

    await agentPage.evaluate(() => window.agent.closeInput());
    await page.waitForFunction(() => document.getElementById('stage').dataset.control === 'closed');
    assert.equal((await control(page)).shown, false);
    assert.notEqual(await page.textContent('#hint'), '');
    await page.keyboard.press('KeyC');
    assert.equal(await keysTyped(agentPage), 'KeyA KeyB');
  },

  // The holder of the call leaves while another technician watches: the
  // watcher is told why it has no picture, then why it waits, and gets the
  // picture on the agent's next connection, where the one who left is never
  // named again.
  async holder({browser, port, agentPage}) {
    const ana = await browser.newPage({viewport: {width: 1000, height: 700}});
    await join(ana, port, CODE, 'Ana', 'control');
    await waitPicture(ana, 320, 240);
    const anaId = await agentPage.evaluate(() => window.agent.messages.find((m) => m.type === 'accessRequest').data.techId);

    const bob = await browser.newPage({viewport: {width: 1000, height: 700}});
    await join(bob, port, CODE, 'Bob', 'view');
    await bob.waitForFunction(() => !document.getElementById('session').hidden);
    await eventually(async () => (await codeOf(bob, 'problem')) === 'heldByOther', 'told another holds the picture');
    const bobId = await agentPage.evaluate(() => window.agent.messages.filter((m) => m.type === 'accessRequest')[1].data.techId);

    await agentPage.evaluate(() => window.agent.hold());
    await ana.click('#leave');
    await eventually(async () => (await codeOf(bob, 'notice')) === 'newCall', 'told the picture is on its way');
    await agentPage.waitForFunction(() => window.agent.held?.length === 1);
    await agentPage.evaluate(() => window.agent.answerHeld());
    await waitPicture(bob, 320, 240);
    assert.equal(await codeOf(bob, 'problem'), '');
    const later = await agentPage.evaluate(() => window.agent.messages.filter((m) => m.connection > 1));
    const asked = later.filter((m) => m.type === 'accessRequest');
    assert.deepEqual(asked.map((m) => [m.data.techId, m.data.role]), [[bobId, 'view']]);
    const named = later.filter((m) => m.type === 'participants')
      .flatMap((m) => [m.data.controller, ...(m.data.viewers || [])]).filter(Boolean).map((p) => p.id);
    assert.ok(named.length > 0 && named.every((id) => id === bobId), JSON.stringify(named));
    assert.ok(!named.includes(anaId));
  },

  // The user says no, and the technician asks again at once: the server
  // holds them back, and the page says for how long (keyed on the error's
  // code, not on its words), without retrying by itself.
  async refusal({browser, agentPage, port}) {
    await agentPage.evaluate(() => { window.agent.refusing = true; });
    const page = await browser.newPage({viewport: {width: 1000, height: 700}});
    await join(page, port, CODE, 'Mallory', 'view');
    await page.waitForFunction(
      () => document.getElementById('notice').textContent.includes('ha rechazado la solicitud'));
    await page.click('#connect');
    await eventually(async () => (await codeOf(page, 'notice')) === 'refusedRecently', 'told to wait');
    assert.match(await page.textContent('#notice'), /dentro de (2\d|30) s\./);
    assert.equal(await page.evaluate(() => document.body.dataset.visit), 'off');
    assert.equal(await agentPage.evaluate(
      () => window.agent.messages.filter((m) => m.type === 'accessRequest').length), 1);
  },

  // The holder leaves while another technician waits, and the agent comes
  // back as another run of itself (another certificate): the server cannot
  // tell it from another program, so the waiting technician is told to ask
  // the user for the new code, and the agent gets one.
  async newcode({browser, agentPage, port}) {
    const ana = await browser.newPage({viewport: {width: 1000, height: 700}});
    await join(ana, port, CODE, 'Ana', 'control');
    await waitPicture(ana, 320, 240);
    const bob = await browser.newPage({viewport: {width: 1000, height: 700}});
    await join(bob, port, CODE, 'Bob', 'view');
    await eventually(async () => (await codeOf(bob, 'problem')) === 'heldByOther', 'told another holds the picture');

    await agentPage.evaluate(() => window.agent.restart());
    await ana.click('#leave');
    await eventually(async () => (await codeOf(bob, 'notice')) === 'newCodeNeeded', 'told to ask for the new code');
    assert.match(await bob.textContent('#notice'), /código nuevo/);
    assert.equal(await bob.evaluate(() => document.body.dataset.visit), 'off');
    const codes = () => agentPage.evaluate(
      () => window.agent.messages.filter((m) => m.type === 'registered').map((m) => m.data.code));
    await eventually(async () => (await codes()).length >= 3, 'registered again');
    const [first, back, fresh] = await codes();
    assert.equal(first, CODE);
    assert.equal(back, CODE);
    assert.notEqual(fresh, CODE);
    // Nobody was asked for on the connections that came back.
    assert.equal(await agentPage.evaluate(
      () => window.agent.messages.filter((m) => m.type === 'accessRequest' && m.connection > 1).length), 0);
  },
};

const run = scenarios[scenario];
if (!run || !SERVER) {
  console.error('uso: node stand_in_test.mjs control|holder|refusal|newcode SIGNAL_SERVER');
  process.exit(2);
}
const port = await freePort();
const server = await startServer(SERVER, port, CODE);
const {browser} = await openBrowser();
// Chromium gathers loopback candidates only for a page that may use the
// camera or microphone: the stand-in's, whose offer carries them.
const agentPage = await (await browser.newContext({permissions: ['camera', 'microphone']})).newPage();
let failed = false;
try {
  await agentPage.goto(`http://127.0.0.1:${port}/style.css`);
  await agentPage.evaluate(standIn, `ws://127.0.0.1:${port}/ws/agent`);
  await agentPage.waitForFunction(() => window.agent.offered === 1);
  await run({browser, port, agentPage});
  console.log(`stand-in ${scenario}: ok`);
} catch (e) {
  failed = true;
  console.error(`stand-in ${scenario}: ${e.stack || e}`);
  // What the stand-in saw, for finding out why.
  console.error(JSON.stringify(await agentPage.evaluate(() => {
    const {pc, messages, errors} = window.agent;
    const lines = (d) => d?.sdp.split('\r\n').filter((l) => l.startsWith('a=candidate') || l.startsWith('m='));
    return {pc: pc?.connectionState, messages: messages.map((m) => m.type), errors,
            local: lines(pc?.localDescription), remote: lines(pc?.remoteDescription)};
  })));
  console.error('--- server ---\n' + server.out);
} finally {
  await browser.close();
  await server.stop();
}
process.exit(failed ? 1 : 0);
