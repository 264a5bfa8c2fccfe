'use strict';
// The report's time from opening to every plot drawn, headless in chromium,
// against the anchor of the same page with its plots left out (the data
// parsed, nothing drawn), both in this run. Needs measurement folders:
//
//   node bench/report.js DIR [DIR ...] [--runs N]
//
// (for instance two made by `npm run demo -- --rig --duration 5 --dir ...`).

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { buildReport } = require('../demo/report');
const { launch, openReport } = require('../test/js/fixtures/browser');

const { values, positionals } = parseArgs({ options: { runs: { type: 'string', default: '10' } }, allowPositionals: true });
if (positionals.length === 0) {
  console.error('usage: node bench/report.js DIR [DIR ...] [--runs N]');
  process.exit(2);
}

(async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-bench-report-'));
  const html = buildReport(require('..'), positionals);
  const full = path.join(dir, 'report.html');
  fs.writeFileSync(full, html);
  // The anchor: the page script stops once the data are parsed.
  const bare = path.join(dir, 'bare.html');
  fs.writeFileSync(bare, html.replace("const state = {", "window.report = { drawnAt: performance.now() }; return; const state = {"));
  const browser = await launch();
  const median = async (file) => {
    const times = [];
    for (let i = 0; i < Number(values.runs); i++) {
      const view = await openReport(browser, file);
      times.push(view.drawnMs);
      await view.page.close();
    }
    return times.sort((a, b) => a - b)[Math.floor(times.length / 2)];
  };
  try {
    const drawn = await median(full);
    const anchor = await median(bare);
    console.log(`${positionals.length} measurement(s), report ${(html.length / 1e6).toFixed(2)} MB`);
    console.log(`  every plot drawn   ${drawn.toFixed(0).padStart(6)} ms after opening (median of ${values.runs})`);
    console.log(`  data parsed only   ${anchor.toFixed(0).padStart(6)} ms`);
    console.log(`  ratio              ${(drawn / anchor).toFixed(2).padStart(6)}`);
  } finally {
    await browser.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
})();
