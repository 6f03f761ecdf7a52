// The technician's page in headless Chromium, against the real development
// server and the real agent on the simulated desktop. One scenario per run:
//   node page_test.mjs join|control AGENT_BINARY SIGNAL_SERVER_BINARY
import assert from 'node:assert/strict';
import {join as joinPath} from 'node:path';
import {CONSENT_PROMPT, eventually, freePort, join, openBrowser, pagePoint, readState,
        startAgent, startServer, tempDir, typeText, waitPicture} from './visit.mjs';

const [scenario, AGENT, SERVER] = process.argv.slice(2);
const CODE = '424242';

const noticeIs = (page, text) =>
  page.waitForFunction((t) => document.getElementById('notice').textContent.includes(t), text,
                       {timeout: 30000});

// Counts what the page puts on the data channels, without changing it.
function spyOnChannels(page) {
  return page.addInitScript(() => {
    window.sentInput = [];
    const send = RTCDataChannel.prototype.send;
    RTCDataChannel.prototype.send = function (data) {
      window.sentInput.push([this.label, data]);
      return send.call(this, data);
    };
  });
}
const sent = (page) => page.evaluate(() => window.sentInput);

const scenarios = {
  // Wrong code, refusal, watching without control, a lost server
  // connection and the retry, and the end of the assistance.
  async join({page, port, agent, state, restartServer}) {
    await join(page, port, '999999', 'Ana', 'control');
    await noticeIs(page, 'No hay ningún equipo con el código 999999');
    assert.equal(await page.isVisible('#join'), true);

    await join(page, port, CODE, 'Ana', 'control');
    await agent.waitFor(CONSENT_PROMPT);
    await noticeIs(page, 'Esperando a que el usuario del equipo acepte…');
    agent.writeLine('n');
    await noticeIs(page, 'El usuario ha rechazado la solicitud de acceso.');

    await join(page, port, CODE, 'Eva', 'view');
    await agent.waitFor(CONSENT_PROMPT, {count: 2});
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
    await agent.waitFor(CONSENT_PROMPT, {count: 3, ms: 40000});
    agent.writeLine('s');
    await waitPicture(page, 1920, 1080);

    agent.writeLine('Terminar asistencia');
    await noticeIs(page, 'El usuario ha terminado la asistencia.');
    assert.equal(await page.isVisible('#join'), true);
  },

  // Control: monitors, a click and typing that land where they should,
  // letterbox bands, stuck keys, the stats strip, and the revoke.
  async control({page, port, agent, state}) {
    await join(page, port, CODE, 'Ana', 'control');
    await agent.waitFor(CONSENT_PROMPT);
    agent.writeLine('s');
    await waitPicture(page, 1920, 1080);
    await page.waitForSelector('text=Controla: Ana (tú) · Ven: nadie');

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

    // A click on the simulated editor lands on that desktop pixel (within
    // the rounding of one page pixel, 1.5 desktop pixels here). First the
    // pointer moves over the picture until control is there.
    const p = await pagePoint(page, 1000, 400);
    const x = Math.round(p.x), y = Math.round(p.y);
    await eventually(async () => {
      await page.mouse.move(x - 20, y);
      await page.mouse.move(x, y);
      return (await sent(page)).some(([label]) => label === 'input-move');
    }, 'controlling');
    await page.mouse.click(x, y);
    const want = [Math.floor((x - p.left) / p.scale), Math.floor((y - p.top) / p.scale)];
    await eventually(() => readState(state).clicks?.[0] === 1, 'clicked');
    const s = readState(state);
    assert.ok(Math.abs(s.x - want[0]) <= 1 && Math.abs(s.y - want[1]) <= 1,
              `clicked ${JSON.stringify(want)}, landed ${s.x},${s.y}`);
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

    // The stats strip shows the glass-to-glass latency of the stamp.
    await page.waitForFunction(() => /^\d+ ms$/.test(document.querySelector('[data-k="latency"]').textContent),
                               null, {timeout: 20000});
    await page.waitForFunction(() => document.querySelector('[data-k="size"]').textContent === '1920×1080');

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
  },
};

const run = scenarios[scenario];
if (!run || !AGENT || !SERVER) {
  console.error('uso: node page_test.mjs join|control AGENT SIGNAL_SERVER');
  process.exit(2);
}
const tmp = tempDir('page-test-');
const port = await freePort();
const state = joinPath(tmp.dir, 'state.json');
let server = await startServer(SERVER, port, CODE);
const agent = await startAgent(AGENT, port, {stateFile: state});
const {browser, page} = await openBrowser();
await spyOnChannels(page);
let failed = false;
try {
  await run({page, port, agent, state, async restartServer(whileDown) {
    await server.stop('SIGKILL');
    await whileDown();
    server = await startServer(SERVER, port, CODE);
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
