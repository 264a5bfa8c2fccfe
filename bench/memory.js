#!/usr/bin/env node
'use strict';
// Peak memory of measure() on the private loopback server against the number
// of passes: each measurement in a fresh process, its peak resident set
// less the same process's peak before it measured (the anchor), and that
// growth as a multiple of one pass's recording (its frame in doubles).
// `node bench/memory.js [durationSec ...] [--passes 1,3,8] [--tail SEC|auto]` (tail 1 s
// unless given).
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { startRig } = require('../lib/rig');

const child = `
  const qp = require(${JSON.stringify(path.resolve(__dirname, '..'))});
  const [durationSec, passes] = process.argv.slice(1, 3).map(Number);
  const tailSec = process.argv[3] === 'auto' ? 'auto' : Number(process.argv[3]);
  const id = qp.getAudioDevices().find((d) => d.isDefaultOutput).id;
  // The loader, the module files and their first allocations, before measuring.
  qp.smooth(new Float64Array([100, 200]), new Float64Array([0, 0]), 3);
  const before = process.resourceUsage().maxRSS;
  qp.measure({ output: id, input: id, durationSec, passes, tailSec, retries: 0 }).then((m) => {
    const after = process.resourceUsage().maxRSS;
    console.log(JSON.stringify({ before, after, accepted: m.passes.filter((p) => p.accepted).length }));
  });`;

(async () => {
  const rig = await startRig();
  try {
    const args = process.argv.slice(2);
    const at = args.indexOf('--passes');
    const counts = at >= 0 ? args.splice(at, 2)[1].split(',').map(Number) : [1, 3, 8];
    const tailAt = args.indexOf('--tail');
    const tail = tailAt >= 0 ? args.splice(tailAt, 2)[1] : '1';
    const durations = args.map(Number);
    console.log('| durationSec | passes | accepted | before MB | peak MB | growth MB | one recording MB | growth / recording |');
    console.log('|---:|---:|---:|---:|---:|---:|---:|---:|');
    for (const durationSec of durations.length ? durations : [10, 30]) {
      for (const passes of counts) {
        const out = execFileSync(process.execPath, ['-e', child, durationSec, passes, tail], { cwd: path.resolve(__dirname, '..'), encoding: 'utf8' });
        const r = JSON.parse(out.trim().split('\n').pop());
        const recording = (0.5 + durationSec + 1 + 0.25) * 48000 * 8 / 2 ** 20;
        const growth = (r.after - r.before) / 1024;
        console.log(`| ${durationSec} | ${passes} | ${r.accepted} | ${(r.before / 1024).toFixed(0)} | ${(r.after / 1024).toFixed(0)} | ${growth.toFixed(0)} | ${recording.toFixed(1)} | ${(growth / recording).toFixed(1)} |`);
      }
    }
  } finally {
    await rig.stop();
  }
})();
