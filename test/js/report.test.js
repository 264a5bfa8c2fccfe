'use strict';
// The report in a real browser (Debian's chromium through puppeteer-core):
// two measurements made by the tool on the rig, a plain loopback and one
// through a third-party EQ, overlaid in one page that loads with no error
// and no request off the file, draws every plot, answers its switches and
// its smoothing, and reads at its cursor what the measurement holds.
// Screenshots of the main views go to test-artifacts/report/.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { PNG } = require('pngjs');
const { startRig } = require('../../lib/rig');
const { insertPlugin } = require('./fixtures/ladspa');
const { launch, openReport } = require('./fixtures/browser');

const ROOT = path.resolve(__dirname, '..', '..');
const BIN = path.join(ROOT, 'bin', 'quorvex-profiler.js');
const ARTIFACTS = path.join(ROOT, 'test-artifacts', 'report');
const T = { timeout: 180000 };

function tool(args) {
  return new Promise((resolve) => {
    execFile(process.execPath, [BIN, ...args], { env: process.env, timeout: 150000, maxBuffer: 1 << 24 }, (err, stdout, stderr) => resolve({ code: err ? err.code : 0, stdout, stderr }));
  });
}

function readCsv(file) {
  const [header, ...rows] = fs.readFileSync(file, 'utf8').trim().split('\n');
  const names = header.split(',');
  const columns = Object.fromEntries(names.map((n) => [n, []]));
  for (const row of rows) row.split(',').forEach((v, i) => columns[names[i]].push(v === '' ? NaN : Number(v)));
  return columns;
}

// Pixels of an element's screenshot that are not the page's white.
async function inked(page, selector) {
  const png = PNG.sync.read(await (await page.$(selector)).screenshot());
  let count = 0;
  for (let i = 0; i < png.data.length; i += 4) if (png.data[i] < 250 || png.data[i + 1] < 250 || png.data[i + 2] < 250) count++;
  return { count, bytes: png.data };
}

describe('the report of two measurements, in chromium', () => {
  let rig;
  let work;
  let browser;
  let view;
  let report;
  const dirs = {};

  before(async () => {
    rig = await startRig();
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-report-'));
    dirs.loopback = path.join(work, 'loopback');
    dirs.eq = path.join(work, 'eq');
    const plain = await tool(['--duration', '5', '--fir', '--dir', dirs.loopback]);
    assert.equal(plain.code, 0, plain.stderr);
    // +6 dB at 1 kHz over an octave, from swh-plugins, in the loop.
    const restore = insertPlugin(rig, { file: 'single_para_1203', label: 'singlePara', controls: [6, 1000, 1] });
    try {
      const eq = await tool(['--duration', '5', '--fir', '--dir', dirs.eq]);
      assert.equal(eq.code, 0, eq.stderr);
    } finally {
      restore();
    }
    // A response measured again with the correction in the loop, as the correcting tool writes it.
    fs.writeFileSync(path.join(dirs.eq, 'verified-response.csv'), 'frequency_hz,magnitude_db\n20,0.1\n1000,0.2\n20000,-0.1\n');
    report = path.join(work, 'report.html');
    const made = await tool(['report', dirs.loopback, dirs.eq, '--file', report]);
    assert.equal(made.code, 0, made.stderr);
    browser = await launch();
    view = await openReport(browser, report);
    fs.mkdirSync(ARTIFACTS, { recursive: true });
  });
  after(async () => {
    if (browser) await browser.close();
    if (rig) await rig.stop();
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  it('is one file of at most 3 MB that loads with no console error and no request off the file', T, (t) => {
    const size = fs.statSync(report).size;
    t.diagnostic(`report ${(size / 1e6).toFixed(2)} MB, every plot drawn ${view.drawnMs.toFixed(0)} ms after the page started`);
    assert.ok(size <= 3e6, `${size} bytes`);
    assert.deepEqual(view.errors, []);
    assert.deepEqual(view.offFile, []);
  });

  it("folders named as markup by someone else: nothing of theirs runs, everything draws, no path of this machine's in the page", T, async () => {
    const names = ['<img src=x onerror=window.pwned=1>', '<svg onload=window.pwned=2>', '<!--<script>', '"><b onmouseover=window.pwned=3>x'];
    const hostile = names.map((n) => path.join(work, n));
    for (const d of hostile) fs.cpSync(dirs.loopback, d, { recursive: true });
    const file = path.join(work, 'hostile.html');
    // The page's old option name still works, with a notice.
    const made = await tool(['report', ...hostile, '--out', file]);
    assert.equal(made.code, 0, made.stderr);
    assert.match(made.stderr, /--out FILE is now --file FILE/);
    assert.ok(!fs.readFileSync(file, 'utf8').includes(work), 'the folders\' absolute path is in the page');
    const v = await openReport(browser, file);
    try {
      assert.deepEqual(v.errors, []);
      assert.deepEqual(v.offFile, []);
      await v.page.hover('#controls');
      assert.equal(await v.page.evaluate(() => window.pwned), undefined);
      assert.deepEqual(await v.page.$$eval('#controls label', (ls) => ls.map((l) => l.textContent).slice(0, 4)), names);
      assert.deepEqual(await v.page.$$eval('.map > div:first-child', (ds) => ds.map((d) => d.textContent)), names);
      assert.equal(await v.page.$$eval('.map img', (imgs) => imgs.filter((i) => i.complete && i.naturalWidth === 1000).length), 4);
      assert.equal(await v.page.$$eval('img:not(.map img), svg, b', (els) => els.length), 0);
    } finally {
      await v.page.close();
    }
  });

  it('draws every plot, the level maps with their colour bar and the room-acoustics tables', T, async () => {
    const plots = await view.page.evaluate(() => window.report.plots);
    // Both are electrical paths (a loopback, an EQ plugin): no decay to draw.
    assert.deepEqual(plots, ['magnitude', 'phase', 'groupdelay', 'ir', 'etc', 'step', 'distortion', 'correction']);
    assert.equal(await view.page.$$eval('table.room + p.hint', (notes) => notes.filter((n) => /^No decay to read/.test(n.textContent)).length), 2);
    for (const name of plots) {
      const { count } = await inked(view.page, `#plot-${name} canvas`);
      assert.ok(count > 2000, `${name}: ${count} pixels drawn`);
    }
    assert.equal(await view.page.$$eval('.map img', (imgs) => imgs.filter((i) => i.complete && i.naturalWidth === 1000).length), 2);
    // Each map's picture holds its own colour bar and title: the page adds neither again.
    assert.equal(await view.page.$$eval('.colourbar', (bars) => bars.length), 0);
    assert.equal(await view.page.$$eval('table.room', (tables) => tables.length), 2);
    // One measurement's curves differ in shade, and the legend shows their dash.
    const markers = await view.page.$$eval('#plot-correction .u-legend tr', (rows) =>
      rows.slice(1, 4).map((r) => ({ label: r.querySelector('th').textContent, border: r.querySelector('.u-marker').style.border })),
    );
    assert.deepEqual(markers.map((m) => m.border.split(' ')[1]), ['solid', 'dashed', 'dotted'], JSON.stringify(markers));
    assert.equal(new Set(markers.map((m) => m.border.split(' ').slice(2).join(' '))).size, 3, JSON.stringify(markers));
    const legend = await view.page.$$eval('#plot-correction .u-legend th', (ths) => ths.map((th) => th.textContent));
    assert.deepEqual(legend.filter((l) => / (measured|correction|predicted|verified)$/.test(l)), ['loopback measured', 'loopback correction', 'loopback predicted', 'eq measured', 'eq correction', 'eq predicted', 'eq verified']);
    for (const [name, id] of [['top', 'plot-magnitude'], ['impulse', 'plot-ir'], ['distortion', 'plot-distortion'], ['maps', 'maps']]) {
      await view.page.$eval(`#${id}`, (el) => el.scrollIntoView());
      await view.page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`) });
    }
  });

  it('switching a measurement off and changing the smoothing change what is drawn', T, async () => {
    const before = await inked(view.page, '#plot-magnitude canvas');
    await view.page.click('input[data-measurement="1"]');
    const off = await inked(view.page, '#plot-magnitude canvas');
    assert.ok(!off.bytes.equals(before.bytes), 'the EQ measurement switched off changed nothing');
    await view.page.click('input[data-measurement="1"]');
    const on = await inked(view.page, '#plot-magnitude canvas');
    assert.ok(on.bytes.equals(before.bytes), 'switched on again, the plot is not as it was');
    await view.page.select('#smoothing', '0');
    const raw = await inked(view.page, '#plot-magnitude canvas');
    assert.ok(!raw.bytes.equals(before.bytes), 'no smoothing drew the same');
    await view.page.select('#smoothing', '24');
    assert.ok(!(await inked(view.page, '#plot-magnitude canvas')).bytes.equals(raw.bytes), '1/24 octave drew as no smoothing');
  });

  it("reads at its cursor, at 1 kHz, the measurement's own level to 0.01 dB", T, async () => {
    await view.page.select('#smoothing', '0');
    const reading = await view.page.evaluate(() => window.report.readAt('magnitude', 1000));
    assert.match(reading.xText, /^1\.001 kHz$/);
    for (const [k, dir] of [dirs.loopback, dirs.eq].entries()) {
      const r = readCsv(path.join(dir, 'response.csv'));
      const i = r.frequency_hz.findIndex((f) => Math.abs(f - reading.x) < 1e-3);
      const shown = Number(/^(-?\d+\.\d+) dB$/.exec(reading.series[k].text)[1]);
      assert.ok(Math.abs(shown - r.magnitude_db[i]) <= 0.01, `${path.basename(dir)}: cursor ${shown} dB, measured ${r.magnitude_db[i]} dB`);
    }
    // The EQ's +6 dB shows as such.
    assert.ok(Math.abs(Number(/^(-?\d+\.\d+)/.exec(reading.series[1].text)[1]) - 6) < 0.1, reading.series[1].text);
  });

  it('labels the frequency axis, zoomed or not', T, async () => {
    const wide = await view.page.evaluate(() => window.report.ticks('magnitude'));
    assert.deepEqual(wide, ['20 Hz', '50 Hz', '100 Hz', '200 Hz', '500 Hz', '1 kHz', '2 kHz', '5 kHz', '10 kHz', '20 kHz']);
    assert.deepEqual(await view.page.evaluate(() => window.report.ticks('magnitude', 30, 80)), ['30 Hz', '40 Hz', '50 Hz', '60 Hz', '70 Hz', '80 Hz']);
    const narrow = await view.page.evaluate(() => window.report.ticks('magnitude', 1000, 1100));
    assert.ok(narrow.length >= 4, narrow.join(', '));
    await view.page.evaluate(() => window.report.ticks('magnitude', 20, 20000));
  });

  it('zooms and pans with the wheel and shift-drag', T, async () => {
    await view.page.$eval('#plot-magnitude', (el) => el.scrollIntoView());
    const box = await (await view.page.$('#plot-magnitude .u-over')).boundingBox();
    // The frequency the legend reads at the cursor.
    const xs = async () =>
      view.page.evaluate(
        () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve([...document.querySelectorAll('#plot-magnitude .u-legend .u-value')][0].textContent)))),
      );
    const at = async (share) => {
      await view.page.mouse.move(box.x + box.width * share, box.y + box.height / 2);
      return xs();
    };
    const hzOf = (text) => Number(/^([\d.]+) (k?)Hz$/.exec(text)[1]) * (text.includes('kHz') ? 1000 : 1);
    const right = hzOf(await at(0.9));
    const centre = hzOf(await at(0.5));
    await view.page.mouse.wheel({ deltaY: -300 });
    const zoomed = hzOf(await at(0.9));
    // Zoomed in around the centre: the same place on the plot reads nearer the centre.
    assert.ok(zoomed < right && zoomed > centre, `at 90 %: ${right} Hz, zoomed in around ${centre} Hz: ${zoomed} Hz`);
    await view.page.keyboard.down('Shift');
    await view.page.mouse.down();
    await view.page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2, { steps: 5 });
    await view.page.mouse.up();
    await view.page.keyboard.up('Shift');
    const panned = hzOf(await at(0.9));
    assert.ok(panned > zoomed, `dragged to the left, 90 % reads ${panned} Hz, before ${zoomed} Hz`);
    await view.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { clickCount: 2 });
  });
});
