// The technician's page in headless Chromium, against the real development
// server and the real agent on the simulated desktop. One scenario per run:
//   node page_test.mjs join|control|control-video|fallback|safety AGENT_BINARY SIGNAL_SERVER_BINARY
// The page shows the picture the moment it has decoded each frame itself
// (data-render="webcodecs" on the stage) or through the browser's own
// receiver ("video": asked for with ?render=video, or fallen back to).
import assert from 'node:assert/strict';
import {join as joinPath} from 'node:path';
import {eventually, freePort, join, openBrowser, pagePoint, readState,
        startAgent, startServer, tempDir, typeText, waitPicture} from './visit.mjs';

const [scenario, AGENT, SERVER] = process.argv.slice(2);
const CODE = '424242';

const noticeIs = (page, text) =>
  page.waitForFunction((t) => document.getElementById('notice').textContent.includes(t), text,
                       {timeout: 30000});

// Counts what the page puts on the data channels, and whether it holds the
// keyboard (Keyboard Lock), without changing either.
function spyOnPage(page) {
  return page.addInitScript(() => {
    window.sentInput = [];
    const send = RTCDataChannel.prototype.send;
    RTCDataChannel.prototype.send = function (data) {
      window.sentInput.push([this.label, data]);
      return send.call(this, data);
    };
    window.peers = [];
    const Peer = window.RTCPeerConnection;
    window.RTCPeerConnection = class extends Peer {
      constructor(...args) {
        super(...args);
        window.peers.push(this);
      }
    };
    const k = navigator.keyboard;
    if (!k) return;
    window.keyboardLocked = false;
    const lock = k.lock.bind(k), unlock = k.unlock.bind(k);
    k.lock = (...keys) => { window.keyboardLocked = true; return lock(...keys); };
    k.unlock = () => { window.keyboardLocked = false; return unlock(); };
  });
}
const sent = (page) => page.evaluate(() => window.sentInput);

// The remote buttons held, as [left, right, middle].
const held = (state) => (readState(state).buttons || []).map(Boolean);
const holds = (state, want) => JSON.stringify(held(state)) === JSON.stringify(want);

const problemIs = (page, text) =>
  page.waitForFunction((t) => !document.getElementById('problem').hidden &&
                              document.getElementById('problemText').textContent.includes(t),
                       text, {timeout: 30000});

const renderPath = (page) => page.$eval('#stage', (s) => s.dataset.render);

// The path said in the stats strip, as its codes.
const stripPath = (page) => page.$eval('[data-k="render"]', (e) => ({path: e.dataset.path, reason: e.dataset.reason}));

// A click on the simulated editor lands on that desktop pixel (within the
// rounding of one page pixel, 1.5 desktop pixels here), after the pointer
// has moved over the picture until control is there. Returns where.
async function clickLands(page, state, count) {
  const p = await pagePoint(page, 1000, 400);
  const x = Math.round(p.x), y = Math.round(p.y);
  await untilControlling(page, {x, y});
  await page.mouse.click(x, y);
  const want = [Math.floor((x - p.left) / p.scale), Math.floor((y - p.top) / p.scale)];
  await eventually(() => readState(state).clicks?.[0] === count, 'clicked');
  const s = readState(state);
  assert.ok(Math.abs(s.x - want[0]) <= 1 && Math.abs(s.y - want[1]) <= 1,
            `clicked ${JSON.stringify(want)}, landed ${s.x},${s.y}`);
  return {x, y, p};
}

// The page's worker that decodes the picture, replaced by one that passes
// frames on to the browser and never shows one (body), or missing (null).
function breakWorker(page, body) {
  return page.route('**/render-worker.js', (route) => (body === null
    ? route.fulfill({status: 404, body: ''})
    : route.fulfill({status: 200, contentType: 'text/javascript', body})));
}
const PASS_ONLY = `self.onrtctransform = (e) => e.transformer.readable.pipeTo(e.transformer.writable);
                   postMessage({type: 'ready'});`;

// Moves the pointer over the picture until the page sends the moves, that
// is, until it knows that it controls.
async function untilControlling(page, p) {
  await eventually(async () => {
    await page.mouse.move(p.x - 20, p.y);
    await page.mouse.move(p.x, p.y);
    return (await sent(page)).some(([label]) => label === 'input-move');
  }, 'controlling');
}

// The control scenario on one path (see scenarios.control).
async function control({page, port, agent, state}, path) {
  await join(page, port, CODE, 'Ana', 'control', path === 'video' ? '?render=video' : '');
  await agent.waitEvent('question');
  agent.writeLine('s');
  await waitPicture(page, 1920, 1080);
  await page.waitForSelector('text=Controla: Ana (tú) · Ven: nadie');
  assert.equal(await renderPath(page), path);
  // The receivers asked for the least playout delay.
  const delays = await page.evaluate(() => window.peers.at(-1).getReceivers()
    .map((r) => [r.track.kind, r.jitterBufferTarget, r.playoutDelayHint]));
  assert.ok(delays.length > 0 && delays.every(([, target, hint]) => target === 0 && hint === 0),
            JSON.stringify(delays));

  // The monitor list, the one shown pressed; a switch and back.
  const buttons = () => page.$$eval('#monitors button',
                                    (bs) => bs.map((b) => [b.textContent, b.getAttribute('aria-pressed')]));
  assert.deepEqual(await buttons(), [['Pantalla 1 · 1920×1080 · principal', 'true'],
                                     ['Pantalla 2 · 1280×1024', 'false'],
                                     ['Escritorio completo', 'false']]);
  await page.click('text=Pantalla 2');
  await waitPicture(page, 1280, 1024);
  assert.equal((await buttons())[1][1], 'true');
  await page.click('text=Escritorio completo');
  await waitPicture(page, 1920, 648);
  await page.click('text=Pantalla 1');
  await waitPicture(page, 1920, 1080);
  await page.waitForFunction(() => document.querySelector('#monitors button').ariaPressed === 'true');

  const {x, y, p} = await clickLands(page, state, 1);
  const moves = (await sent(page)).filter(([label]) => label === 'input-move').map(([, d]) => JSON.parse(d));
  assert.ok(moves.length > 0 && moves.every((m) => m.t === 'move' && m.k > 0));
  assert.ok(moves.every((m, i) => i === 0 || (m.s > moves[i - 1].s && m.k === moves[0].k)));

  // A click on the band below the picture is not on the remote screen.
  const stage = await page.$eval('#stage', (e) => e.getBoundingClientRect().toJSON());
  const picture = {left: p.left, top: p.top, right: p.left + 1920 * p.scale, bottom: p.top + 1080 * p.scale};
  const band = [[(stage.left + stage.right) / 2, (stage.top + picture.top) / 2, picture.top - stage.top],
                [(stage.left + stage.right) / 2, (picture.bottom + stage.bottom) / 2, stage.bottom - picture.bottom],
                [(stage.left + picture.left) / 2, (stage.top + stage.bottom) / 2, picture.left - stage.left],
                [(picture.right + stage.right) / 2, (stage.top + stage.bottom) / 2, stage.right - picture.right]]
    .sort((a, b) => b[2] - a[2])[0];
  assert.ok(band[2] > 4, `no band around the picture: ${JSON.stringify([stage, picture])}`);
  await page.mouse.click(band[0], band[1]);
  await typeText(page, 'Hola mundo');
  await eventually(() => readState(state).text === 'Hola mundo', 'typed');
  assert.equal(readState(state).clicks[0], 1);

  // Shift held while the picture loses the focus goes up on the remote side.
  await page.mouse.click(x, y);
  await page.keyboard.down('ShiftLeft');
  await page.click('#statsToggle');
  await page.keyboard.up('ShiftLeft');
  await page.mouse.click(x, y);
  await typeText(page, 'a');
  await eventually(() => readState(state).text === 'Hola mundoa', 'typed after blur');

  // The stats strip shows the glass-to-glass latency of the stamp, the
  // path and the decoding time.
  await page.waitForFunction(() => /^\d+ ms$/.test(document.querySelector('[data-k="latency"]').textContent),
                             null, {timeout: 20000});
  await page.waitForFunction(() => document.querySelector('[data-k="size"]').textContent === '1920×1080');
  await page.waitForFunction(() => /^\d+\.\d ms$/.test(document.querySelector('[data-k="decode"]').textContent));
  assert.deepEqual(await stripPath(page), {path, reason: path === 'video' ? 'asked' : ''});
  // The picture was there all along: the page's own decoder kept up.
  assert.equal(await renderPath(page), path);

  // The user takes control away: shown at once, and nothing more is sent.
  agent.writeLine('Quitar el control');
  await noticeIs(page, 'El usuario te ha quitado el control');
  await page.waitForSelector('text=Controla: nadie · Ven: Ana (tú)');
  const before = (await sent(page)).length;
  const clicks = readState(state).clicks[0];
  await page.mouse.click(x, y);
  await typeText(page, 'x');
  assert.equal((await sent(page)).length, before);
  assert.equal(readState(state).clicks[0], clicks);
}

const scenarios = {
  // Wrong code, refusal, watching without control, a lost server
  // connection and the retry, and the end of the assistance.
  async join({page, port, agent, state, restartServer}) {
    await join(page, port, '999999', 'Ana', 'control');
    await noticeIs(page, 'No hay ningún equipo con el código 999999');
    assert.equal(await page.isVisible('#join'), true);

    await join(page, port, CODE, 'Ana', 'control');
    await agent.waitEvent('question');
    await noticeIs(page, 'Esperando a que el usuario del equipo acepte…');
    agent.writeLine('n');
    await noticeIs(page, 'El usuario ha rechazado la solicitud de acceso.');

    await join(page, port, CODE, 'Eva', 'view');
    await agent.waitEvent('question', {count: 2});
    agent.writeLine('s');
    await waitPicture(page, 1920, 1080);
    assert.equal(await page.textContent('#status'), 'Controla: nadie · Ven: Eva (tú)');
    // Fitted with its aspect ratio into the 1280-wide page: bands above and below.
    const fit = await pagePoint(page, 0, 0);
    assert.ok(Math.abs(fit.scale - 1280 / 1920) < 1e-6, JSON.stringify(fit));
    assert.ok(fit.top > (await page.$eval('#stage', (s) => s.getBoundingClientRect().top)));
    assert.equal(await page.$eval('#video', (v) => getComputedStyle(v).objectFit), 'contain');

    // A viewer's clicks and keys go nowhere.
    const p = await pagePoint(page, 1000, 400);
    await page.mouse.click(p.x, p.y);
    await page.keyboard.type('abc');
    await page.mouse.wheel(0, 100);
    assert.deepEqual(await sent(page), []);
    assert.equal(readState(state).clicks[0], 0);

    // The server dies: the page says so and joins again once it is back.
    await restartServer(async () => {
      await noticeIs(page, 'Se ha perdido la conexión con el servidor. Reintentando en 3 s…');
    });
    await agent.waitEvent('question', {count: 3, ms: 40000});
    agent.writeLine('s');
    await waitPicture(page, 1920, 1080);

    agent.writeLine('Terminar asistencia');
    await noticeIs(page, 'El usuario ha terminado la asistencia.');
    assert.equal(await page.isVisible('#join'), true);
  },

  // Control: monitors, a click and typing that land where they should,
  // letterbox bands, stuck keys, the stats strip, and the revoke; with the
  // picture shown at once, and the same through the browser's receiver.
  control: (ctx) => control(ctx, 'webcodecs'),
  'control-video': (ctx) => control(ctx, 'video'),

  // The page's own decoding fails: the browser's picture takes over, and
  // everything goes on. Once with the worker missing (at once), once with
  // one that never shows a frame (when the browser's decoder has gone on
  // without it for a few seconds).
  async fallback({page, port, agent, state}) {
    const cases = [[null, /^worker/], [PASS_ONLY, /^stalled$/]];
    for (const [i, [worker, reason]] of cases.entries()) {
      await page.unrouteAll();
      await breakWorker(page, worker);
      await join(page, port, CODE, 'Ana', 'control');
      await agent.waitEvent('question', {count: i + 1});
      agent.writeLine('s');
      await waitPicture(page, 1920, 1080);
      await page.waitForFunction(() => document.getElementById('stage').dataset.render === 'video');
      await page.click('#statsToggle');
      const said = await stripPath(page);
      assert.ok(said.path === 'video' && reason.test(said.reason), JSON.stringify(said));
      assert.equal(await page.isVisible('#problem'), false);
      await clickLands(page, state, i + 1);
      await page.click('text=Pantalla 2');
      await waitPicture(page, 1280, 1024);
      await page.click('#leave');
      await noticeIs(page, 'Has salido de la asistencia.');
    }
  },

  // Whatever the page pressed goes up however the press ends; a picture
  // that stops is said so and can be asked for again; full screen and the
  // keyboard are given back when the server connection is lost.
  async safety({page, port, agent, state, restartServer, holdServer}) {
    await join(page, port, CODE, 'Ana', 'control');
    await agent.waitEvent('question');
    agent.writeLine('s');
    await waitPicture(page, 1920, 1080);
    assert.equal(await renderPath(page), 'webcodecs');
    const p = await pagePoint(page, 1000, 400), q = await pagePoint(page, 1400, 700);
    await untilControlling(page, p);

    // Left, then right, then left released first: a second button and the
    // release of the first come to the page as moves, not as downs and ups.
    const steps = [[() => page.mouse.down({button: 'left'}), [true, false, false]],
                   [() => page.mouse.down({button: 'right'}), [true, true, false]],
                   [() => page.mouse.up({button: 'left'}), [false, true, false]],
                   [() => page.mouse.up({button: 'right'}), [false, false, false]]];
    for (const [act, want] of steps) {
      await act();
      await eventually(() => holds(state, want), `holding ${want}`);
    }

    // A finger drags across the picture and is lifted; another touch is
    // cancelled by the browser.
    const cdp = await page.context().newCDPSession(page);
    const touch = (type, at) => cdp.send('Input.dispatchTouchEvent',
                                         {type, touchPoints: at ? [{x: at.x, y: at.y}] : []});
    await touch('touchStart', p);
    await eventually(() => holds(state, [true, false, false]), 'touched');
    for (let i = 1; i <= 10; i++) {
      await touch('touchMove', {x: p.x + (q.x - p.x) * i / 10, y: p.y + (q.y - p.y) * i / 10});
    }
    await touch('touchEnd');
    await eventually(() => holds(state, [false, false, false]), 'finger lifted');
    assert.ok(Math.abs(readState(state).x - 1400) <= 2, JSON.stringify(readState(state)));
    await touch('touchStart', p);
    await eventually(() => holds(state, [true, false, false]), 'touched again');
    await touch('touchCancel');
    await eventually(() => holds(state, [false, false, false]), 'touch cancelled');

    // The agent stops sending: the page says the picture has stopped, and
    // takes that back when frames come again.
    agent.child.kill('SIGSTOP');
    await problemIs(page, 'La imagen se ha detenido');
    assert.equal(await page.isVisible('#reconnect'), true);
    agent.child.kill('SIGCONT');
    await page.waitForSelector('#problem', {state: 'hidden', timeout: 30000});

    // In full screen with the keyboard taken, the server is lost: the
    // retries are not spent in a black full screen that keeps the keyboard.
    await page.click('#full');
    await page.waitForFunction(() => document.fullscreenElement?.id === 'stage');
    await page.waitForFunction(() => window.keyboardLocked);
    await restartServer(async () => {
      await noticeIs(page, 'Se ha perdido la conexión con el servidor. Reintentando');
      await page.waitForFunction(() => !document.fullscreenElement && !window.keyboardLocked);
    });
    await agent.waitEvent('question', {count: 2, ms: 40000});
    agent.writeLine('s');
    await waitPicture(page, 1920, 1080);

    // Stopped again: asked for anew, which the user answers again.
    agent.child.kill('SIGSTOP');
    await problemIs(page, 'el usuario tiene que aceptar otra vez');
    await page.click('#reconnect');
    await noticeIs(page, 'Esperando a que el usuario del equipo acepte…');
    agent.child.kill('SIGCONT');
    await agent.waitEvent('question', {count: 3, ms: 40000});
    agent.writeLine('s');
    await waitPicture(page, 1920, 1080);
    assert.equal(await page.isVisible('#problem'), false);

    // The page is left with the button held on the picture. The agent
    // stops taking this technician's input once the server reports the
    // departure, which may overtake the release on the call; with the server
    // held still, what is checked is what the page itself sends as it goes.
    await untilControlling(page, p);
    await page.mouse.down();
    await eventually(() => holds(state, [true, false, false]), 'pressed');
    await holdServer(async () => {
      await page.goto('about:blank');
      await eventually(() => holds(state, [false, false, false]), 'released on leaving');
    });
  },
};

const run = scenarios[scenario];
if (!run || !AGENT || !SERVER) {
  console.error('uso: node page_test.mjs join|control|control-video|fallback|safety AGENT SIGNAL_SERVER');
  process.exit(2);
}
const tmp = tempDir('page-test-');
const port = await freePort();
const state = joinPath(tmp.dir, 'state.json');
let server = await startServer(SERVER, port, CODE);
const agent = await startAgent(AGENT, port, {stateFile: state});
const {browser, page} = await openBrowser({touch: scenario === 'safety'});
await spyOnPage(page);
let failed = false;
try {
  await run({page, port, agent, state, async restartServer(whileDown) {
    await server.stop('SIGKILL');
    await whileDown();
    server = await startServer(SERVER, port, CODE);
  }, async holdServer(meanwhile) {
    server.child.kill('SIGSTOP');
    try {
      await meanwhile();
    } finally {
      server.child.kill('SIGCONT');
    }
  }});
  console.log(`page ${scenario}: ok`);
} catch (e) {
  failed = true;
  console.error(`page ${scenario}: ${e.stack || e}`);
  await page.screenshot({path: `/tmp/page-test-${scenario}.png`}).catch(() => {});
  console.error('--- agent ---\n' + agent.out + '\n--- server ---\n' + server.out);
} finally {
  await browser.close();
  await agent.stop();
  await server.stop();
  tmp.remove();
}
process.exit(failed ? 1 : 0);
