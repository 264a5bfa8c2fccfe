'use strict';
// Loading, the exports table and the exported symbols of the compiled file.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const modulePath = path.resolve(__dirname, '..', '..', 'build', 'Release', 'QuorvexProfiler.node');

test('exports the four functions in order, then the package API; the module file keeps the four', () => {
  const m = require('../..');
  assert.deepEqual(Object.keys(m), ['getAudioDevices', 'startSweep', 'computeWavelet', 'generateFirLite', 'measure', 'smooth', 'roomAcoustics', 'parseCalibration', 'parseTarget', 'averageResponses', 'designCorrection', 'fitParametricEq', 'roomResponse', 'formatParametricEq', 'writeWav', 'readWav', 'saveMeasurement', 'loadMeasurement', 'alignChannels', 'alignSubwoofer', 'alignSubwoofers', 'convolverConfig', 'listAudioDevices', 'monitorLevels', 'live']);
  for (const f of Object.values(m)) assert.equal(typeof f, 'function');
  assert.deepEqual(Object.keys(require(modulePath)), ['getAudioDevices', 'startSweep', 'computeWavelet', 'generateFirLite']);
});

test('the file exports exactly the two module entry points', { skip: process.platform !== 'linux' }, () => {
  const out = execFileSync('nm', ['-D', '--defined-only', modulePath], { encoding: 'utf8' });
  const names = out
    .trim()
    .split('\n')
    .map((line) => line.trim().split(/\s+/).pop())
    .sort();
  assert.deepEqual(names, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
});

test('reports Node-API version 8 from its version entry point', { skip: process.platform !== 'linux' }, (t) => {
  // Call the entry point outside Node: a small C host that defines every
  // Node-API function the module may import (as stubs) and dlopens the file.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-version-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const { v10 } = require('node-api-headers').symbols;
  const stubs = [...v10.js_native_api_symbols, ...v10.node_api_symbols].map((n) => `void ${n}(void) {}`);
  const source = [
    '#include <dlfcn.h>',
    '#include <stdio.h>',
    ...stubs,
    'int main(int argc, char** argv) {',
    '  void* h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);',
    '  if (!h) { fprintf(stderr, "%s\\n", dlerror()); return 2; }',
    '  int (*version)(void) = (int (*)(void))dlsym(h, "node_api_module_get_api_version_v1");',
    '  if (!version) return 3;',
    '  printf("%d\\n", version());',
    '  return 0;',
    '}',
  ].join('\n');
  const exe = path.join(dir, 'version');
  execFileSync('cc', ['-x', 'c', '-', '-rdynamic', '-o', exe, '-ldl'], { input: source });
  assert.equal(execFileSync(exe, [modulePath], { encoding: 'utf8' }).trim(), '8');
});

test('loads and works in a worker thread as well as on the main thread', async () => {
  const code = `
    const { parentPort } = require('node:worker_threads');
    const m = require(${JSON.stringify(path.resolve(__dirname, '..', '..'))});
    const r = m.generateFirLite(new Float64Array(0), new Float64Array(0), 48000, 101, 'hann');
    const smoothed = m.smooth(new Float64Array([100, 200]), new Float64Array([-1, -1]), 1 / 6);
    m.computeWavelet(new Float64Array(30), 48000).then((w) =>
      parentPort.postMessage({ keys: Object.keys(m), taps: r.numTaps, numTimes: w.numTimes, smoothed: Array.from(smoothed) }));
  `;
  const message = await new Promise((resolve, reject) => {
    const w = new Worker(code, { eval: true });
    w.once('message', resolve);
    w.once('error', reject);
  });
  assert.deepEqual(message, {
    keys: ['getAudioDevices', 'startSweep', 'computeWavelet', 'generateFirLite', 'measure', 'smooth', 'roomAcoustics', 'parseCalibration', 'parseTarget', 'averageResponses', 'designCorrection', 'fitParametricEq', 'roomResponse', 'formatParametricEq', 'writeWav', 'readWav', 'saveMeasurement', 'loadMeasurement', 'alignChannels', 'alignSubwoofer', 'alignSubwoofers', 'convolverConfig', 'listAudioDevices', 'monitorLevels', 'live'],
    taps: 101,
    numTimes: 2,
    smoothed: [-1, -1],
  });
});
