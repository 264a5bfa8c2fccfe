'use strict';
// Designs scored on rooms whose truth is known (rooms.py), ours beside
// Debian's drc: each filter applied to the true impulse responses by
// rooms.py, which does not call the package. Shared by bench/rooms.js (the
// table) and test/js/rooms.test.js (the targets).

const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const PYTHON = process.env.PYTHON || (fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3');
const ROOMS = path.join(__dirname, 'rooms.py');
const DRC_CONFIG = '/usr/share/drc/config/48.0 kHz';
const DRC_TARGET = '/usr/share/drc/target/48.0 kHz/flat-48.0.txt';

function haveDrc() {
  return spawnSync('drc', ['--help'], { stdio: 'ignore' }).error === undefined && fs.existsSync(DRC_TARGET);
}

function haveNumpy() {
  return spawnSync(PYTHON, ['-c', 'import numpy, scipy'], { stdio: 'ignore' }).status === 0;
}

// The rooms, as measure() would return them: {ir, sampleRate, latency}.
function makeRooms(dir) {
  const manifest = JSON.parse(execFileSync(PYTHON, [ROOMS, 'make', dir], { encoding: 'utf8' }));
  const rooms = {};
  for (const [name, files] of Object.entries(manifest.rooms)) {
    rooms[name] = files.map((file) => {
      const b = fs.readFileSync(file);
      const ir = new Float64Array(b.buffer.slice(b.byteOffset, b.byteOffset + b.length));
      return { ir, sampleRate: manifest.sampleRate, latency: manifest.latency, file };
    });
  }
  return rooms;
}

function score(dir, truth, filter) {
  const spec = path.join(dir, `spec-${process.pid}-${Math.random().toString(36).slice(2)}.json`);
  fs.writeFileSync(spec, JSON.stringify({ truth: truth.map((m) => m.file), range: [20, 20000], ...filter }));
  try {
    return JSON.parse(execFileSync(PYTHON, [ROOMS, 'score', spec], { encoding: 'utf8', maxBuffer: 1 << 24 }));
  } finally {
    fs.rmSync(spec, { force: true });
  }
}

function writeTaps(dir, name, taps) {
  const file = path.join(dir, `${name}.f64`);
  fs.writeFileSync(file, Buffer.from(Float64Array.from(taps).buffer));
  return file;
}

// drc with a shipped configuration and the flat target, from one impulse
// response (drc reads one); its filter as taps, and its run time.
function drcFilter(dir, measurement, config = 'normal') {
  const work = fs.mkdtempSync(path.join(dir, 'drc-'));
  const input = new Float32Array(Math.max(measurement.ir.length, 200000));
  input.set(measurement.ir);
  fs.writeFileSync(path.join(work, 'in.f32'), Buffer.from(input.buffer));
  const start = process.hrtime.bigint();
  const run = spawnSync(
    'drc',
    [
      '--BCInFile=in.f32',
      `--PSPointsFile=${DRC_TARGET}`,
      '--PSOutFile=out.f32',
      `${DRC_CONFIG}/${config}-48.0.drc`,
    ],
    { cwd: work, encoding: 'utf8', timeout: 600000 },
  );
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (run.status !== 0) throw new Error(`drc failed: ${run.stderr || run.stdout}`);
  const b = fs.readFileSync(path.join(work, 'out.f32'));
  const taps = new Float32Array(b.buffer.slice(b.byteOffset, b.byteOffset + b.length));
  fs.rmSync(work, { recursive: true, force: true });
  return { taps: Float64Array.from(taps), seconds };
}

const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;

// One line of the table: the mean over the judged seats of each figure.
function summary(s) {
  const seats = s.seats;
  return {
    rmsDb: mean(seats.map((x) => x.rmsDb)),
    windowedRmsDb: mean(seats.map((x) => x.windowedRmsDb)),
    largestDb: Math.max(...seats.map((x) => x.largestDb)),
    worstSeatRmsDb: Math.max(...seats.map((x) => x.rmsDb)),
    decay50Db: mean(seats.map((x) => x.decay50Db)),
    preRingingDb: Math.max(...seats.map((x) => x.preRingingDb)),
    largestBoostDb: s.largestBoostDb,
    largestCutDb: s.largestCutDb,
    largestBoostOutsideDb: s.largestBoostOutsideDb,
    switchedOnPeak: s.switchedOnPeak,
  };
}

module.exports = { PYTHON, haveDrc, haveNumpy, makeRooms, score, writeTaps, drcFilter, summary, mean };
