// The demo's technician without a display: headless Chromium through the
// technician page. Joins with control, watches, switches monitors, types
// into the simulated editor, and leaves screenshots and one line of figures.
//   node demo-technician.mjs PORT CODE SCREENSHOT_DIR STATE_FILE
import {mkdirSync} from 'node:fs';
import {join as joinPath} from 'node:path';
import {eventually, join, openBrowser, pagePoint, readState, typeText, waitPicture} from
  '../tools/technician/tests/visit.mjs';

const [port, code, dir, stateFile] = process.argv.slice(2);
const TEXT = 'Hola desde el técnico';
mkdirSync(dir, {recursive: true});
const say = (text) => console.log(`[técnico] ${text}`);

const {browser, page} = await openBrowser();
try {
  await join(page, port, code, 'Ana', 'control');
  await waitPicture(page, 1920, 1080);
  await page.click('#statsToggle');
  say('viendo la pantalla 1');
  const shot = async (name) => {
    await page.waitForTimeout(1500);  // a few frames of the animation, and fresh figures
    await page.screenshot({path: joinPath(dir, name)});
  };
  await shot('1-pantalla-1.png');

  await page.click('text=Pantalla 2');
  await waitPicture(page, 1280, 1024);
  say('viendo la pantalla 2');
  await shot('2-pantalla-2.png');
  await page.click('text=Escritorio completo');
  await waitPicture(page, 1920, 648);
  say('viendo el escritorio completo');
  await shot('3-escritorio-completo.png');
  await page.click('text=Pantalla 1');
  await waitPicture(page, 1920, 1080);

  // Into the simulated editor, and type.
  const p = await pagePoint(page, 1200, 400);
  await eventually(async () => {
    await page.mouse.move(p.x - 20, p.y);
    await page.mouse.move(p.x, p.y);
    return page.evaluate(() => document.getElementById('stage').classList.contains('controlling'));
  }, 'controlling');
  await page.mouse.click(p.x, p.y);
  await typeText(page, TEXT);
  await eventually(() => (readState(stateFile).text || '').length >= TEXT.length, 'typed', 10000)
    .catch(() => {});
  say(`escrito «${TEXT}»; en el escritorio simulado: «${readState(stateFile).text}»`);
  await shot('4-control.png');

  // The figures of the strip, once a second for five seconds.
  const samples = [];
  for (let i = 0; i < 5; i++) {
    await page.waitForTimeout(1000);
    samples.push(await page.$$eval('[data-k]', (es) =>
      Object.fromEntries(es.map((e) => [e.dataset.k, parseFloat(e.textContent)]))));
  }
  const median = (k) => {
    const v = samples.map((s) => s[k]).filter((x) => !Number.isNaN(x)).sort((a, b) => a - b);
    return v.length ? v[Math.floor(v.length / 2)] : NaN;
  };
  say(`capturas en ${dir}`);
  console.log(`cifras: ${median('fpsOut')} fps, ${median('kbps')} kbps, ` +
              `latencia mediana ${Number.isNaN(median('latency')) ? '—' : median('latency') + ' ms'}`);
} finally {
  await browser.close();
}
