'use strict';
// The app's times, headless in chromium: from `quorvex-profiler app` to the
// page's first paint, and from opening a project of ten measurements to
// every plot of its Look step drawn, against the anchor of the same ten in
// the report opened from a file, in this run. Measures once on the private
// loopback rig and saves that measurement ten times (five channels, two seats).
//
//   node bench/app.js [--runs N]

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { startRig } = require('../lib/rig');
const { buildReport } = require('../demo/report');
const { launch, openReport } = require('../test/js/fixtures/browser');

const ROOT = path.resolve(__dirname, '..');
const { values } = parseArgs({ options: { runs: { type: 'string', default: '5' } } });
const runs = Number(values.runs);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

(async () => {
  const rig = await startRig();
  const qp = require(ROOT);
  const project = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-bench-app-'));
  const browser = await launch();
  try {
    const id = qp.getAudioDevices().find((d) => d.isDefaultOutput).id;
    const m = await qp.measure({ output: id, input: id, durationSec: 2, tailSec: 0.5 });
    for (let c = 1; c <= 5; c++) for (let s = 1; s <= 2; s++) qp.saveMeasurement(path.join(project, `measurement-${c}-${s}`), m);
    const reportFile = path.join(project, 'report.html');
    fs.writeFileSync(reportFile, await buildReport(qp, [project]));

    const started = [];
    const painted = [];
    const looked = [];
    const anchor = [];
    for (let r = 0; r < runs; r++) {
      const t0 = performance.now();
      const app = spawn(process.execPath, [path.join(ROOT, 'bin', 'quorvex-profiler.js'), 'app', '--dir', project, '--no-open'], { stdio: ['ignore', 'pipe', 'inherit'] });
      let out = '';
      const url = await new Promise((resolve) => app.stdout.on('data', (d) => (out += d) && /http:\S+token=\S+/.test(out) && resolve(/http:\S+token=[\w-]+/.exec(out)[0])));
      started.push(performance.now() - t0);
      const page = await browser.newPage();
      await page.setViewport({ width: 1300, height: 1000 });
      await page.goto(url);
      const fcp = await page.evaluate(() => new Promise((resolve) => new PerformanceObserver((l) => resolve(l.getEntries()[0].startTime)).observe({ type: 'paint', buffered: true })));
      painted.push(started.at(-1) + fcp);
      await page.waitForFunction(() => window.app && window.app.drawnAt !== null, { polling: 50 });
      const t1 = performance.now();
      await page.click('#steps button[data-step="look"]');
      const frame = await (await page.waitForSelector('#report')).contentFrame();
      await frame.waitForFunction(() => window.report && window.report.drawnAt !== null, { polling: 20, timeout: 60000 });
      looked.push(performance.now() - t1);
      await page.close();
      app.kill('SIGINT');
      await new Promise((resolve) => app.once('exit', resolve));

      const t2 = performance.now();
      const opened = await openReport(browser, reportFile);
      anchor.push(performance.now() - t2);
      await opened.page.close();
    }
    console.log(`app started (address printed), median of ${runs}: ${median(started).toFixed(0)} ms`);
    console.log(`app to its page's first paint: ${median(painted).toFixed(0)} ms`);
    console.log(`ten measurements, Look step to every plot drawn: ${median(looked).toFixed(0)} ms`);
    console.log(`anchor, the same ten in the report opened from a file: ${median(anchor).toFixed(0)} ms (ratio ${(median(looked) / median(anchor)).toFixed(2)})`);
  } finally {
    await browser.close();
    await rig.stop();
    fs.rmSync(project, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
