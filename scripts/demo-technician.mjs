// The demo's technician without a display: headless Chromium through the
// technician page. Joins with control, watches, switches monitors, types
// into the simulated editor, and leaves screenshots and one line of figures.
//   node demo-technician.mjs PORT CODE SCREENSHOT_DIR STATE_FILE [DEMO_PID]
// With DEMO_PID (the demo script's process), the figures line also says how
// much of the machine's processor time went to other processes while the
// figures were measured, and warns when that leaves them meaningless.
import {mkdirSync, readdirSync, readFileSync} from 'node:fs';
import {join as joinPath} from 'node:path';
import {eventually, join, openBrowser, pagePoint, readState, typeText, waitPicture} from
  '../tools/technician/tests/visit.mjs';

const [port, code, dir, stateFile, demoPid] = process.argv.slice(2);

// The machine's processor time (all cores, in clock ticks: total and idle)
// and that of the processes below root (the demo's server, agent, browser
// and this script).
function processorTime(root) {
  const f = readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1, 9)
    .map(Number);
  const total = f.reduce((a, b) => a + b, 0);
  const idle = f[3] + f[4];  // idle and iowait
  const parent = new Map();
  const ticks = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parent.set(Number(name), Number(rest[1]));
      ticks.set(Number(name), Number(rest[11]) + Number(rest[12]));  // utime + stime
    } catch {
      // gone meanwhile
    }
  }
  let ours = 0;
  for (const [pid, t] of ticks) {
    let p = pid;
    for (let hops = 0; p > 1 && p !== root && hops < 64; hops++) p = parent.get(p) ?? 0;
    if (p === root) ours += t;
  }
  return {total, idle, ours};
}

// Over the window from a to b: the share of the machine's processor time
// that other processes took, and the share left idle.
function machineLoad(a, b) {
  const all = b.total - a.total;
  if (!(all > 0)) return null;
  const busy = all - (b.idle - a.idle);
  const others = Math.max(0, busy - (b.ours - a.ours));
  return {others: others / all, idle: (b.idle - a.idle) / all};
}
const TEXT = 'Hola desde el técnico';
// Above this share of the processor taken by others, or below this share
// left idle, the machine was too busy for the figures to mean anything.
const BUSY_OTHERS = 0.25;
const BUSY_IDLE = 0.1;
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
  const root = Number(demoPid);
  const before = root > 0 ? processorTime(root) : null;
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
  const load = before ? machineLoad(before, processorTime(root)) : null;
  say(`capturas en ${dir}`);
  let line = `cifras: ${median('fpsOut')} fps, ${median('kbps')} kbps, ` +
             `latencia mediana ${Number.isNaN(median('latency')) ? '—' : median('latency') + ' ms'}`;
  if (load) {
    const pct = (x) => `${Math.round(x * 100)} %`;
    line += ` (otros procesos: ${pct(load.others)} del procesador, libre: ${pct(load.idle)})`;
    // Other work took a good part of the processor, or nothing was left:
    // frames then wait for the processor, not for the network or the code.
    if (load.others > BUSY_OTHERS || load.idle < BUSY_IDLE) {
      line += ' — equipo ocupado: estas cifras no dicen cómo va la demostración';
    }
  }
  console.log(line);
} finally {
  await browser.close();
}
