'use strict';
// Loads the module file; all behaviour lives in it. pkg-prebuilds takes the
// local build (build/Release) where there is one, else the binary shipped for
// this platform in prebuilds/ (one Node-API file serves every Node.js and
// Electron version).
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const loadBinding = require('pkg-prebuilds');
const { napi_versions } = require('./package.json').binary;

// The machine a module file is for, from its ELF or PE header; null when unknown.
const MACHINES = { 0x3e: 'x64', 0xb7: 'arm64', 0x03: 'ia32', 0x28: 'arm', 0x8664: 'x64', 0xaa64: 'arm64', 0x14c: 'ia32', 0x1c4: 'arm' };
function machineOf(head) {
  if (head.length >= 20 && head.readUInt32BE(0) === 0x7f454c46) return MACHINES[head.readUInt16LE(18)] || null;
  if (head.length >= 64 && head.toString('latin1', 0, 2) === 'MZ') {
    const pe = head.readUInt32LE(60);
    if (pe + 6 <= head.length && head.toString('latin1', pe, pe + 4) === 'PE\0\0') return MACHINES[head.readUInt16LE(pe + 4)] || null;
  }
  return null;
}

// The bytes a module file's own headers say it holds: ELF's program
// segments and section table, PE's sections. A file shorter than that is cut,
// whether or not a manifest says what was shipped; null when unknown.
function lengthOf(head) {
  if (head.length >= 64 && head.readUInt32BE(0) === 0x7f454c46 && head[5] === 1) {
    const wide = head[4] === 2;
    const word = (at) => (wide ? Number(head.readBigUInt64LE(at)) : head.readUInt32LE(at));
    const [phoff, shoff] = wide ? [word(32), word(40)] : [word(28), word(32)];
    const [phentsize, phnum, shentsize, shnum] = wide ? [54, 56, 58, 60].map((at) => head.readUInt16LE(at)) : [42, 44, 46, 48].map((at) => head.readUInt16LE(at));
    let need = shoff + shentsize * shnum;
    for (let i = 0; i < phnum; i++) {
      const at = phoff + i * phentsize;
      if (at + phentsize > head.length) return null;
      const [offset, size] = wide ? [Number(head.readBigUInt64LE(at + 8)), Number(head.readBigUInt64LE(at + 32))] : [head.readUInt32LE(at + 4), head.readUInt32LE(at + 16)];
      need = Math.max(need, offset + size);
    }
    return need;
  }
  if (head.length >= 64 && head.toString('latin1', 0, 2) === 'MZ') {
    const pe = head.readUInt32LE(60);
    if (pe + 24 > head.length || head.toString('latin1', pe, pe + 4) !== 'PE\0\0') return null;
    const sections = head.readUInt16LE(pe + 6);
    const table = pe + 24 + head.readUInt16LE(pe + 20);
    let need = 0;
    for (let i = 0; i < sections; i++) {
      const at = table + 40 * i;
      if (at + 40 > head.length) return null;
      need = Math.max(need, head.readUInt32LE(at + 20) + head.readUInt32LE(at + 16));
    }
    return need;
  }
  return null;
}

// Before a file is loaded: one for another machine, or a shipped one that is
// not what the package shipped (cut short by a full disk, say), is an error
// that says what to do. Loaded as it is, such a file ends the process.
function checkFile(name, file) {
  const again = 'reinstall the package (npm install quorvex-profiler), or build it here (npx quorvex-profiler-build)';
  const fd = fs.openSync(file, 'r');
  const head = Buffer.alloc(4096);
  let read;
  let size;
  try {
    read = fs.readSync(fd, head, 0, head.length, 0);
    size = fs.fstatSync(fd).size;
  } finally {
    fs.closeSync(fd);
  }
  const machine = machineOf(head.subarray(0, read));
  if (machine && machine !== process.arch) throw new Error(`${file} is built for ${machine}, not for this ${process.arch} machine: ${again}`);
  const relative = path.relative(path.join(__dirname, 'prebuilds'), file).split(path.sep).join('/');
  let manifest = null;
  try {
    // A local build has nothing to check against, nor has prebuilds/ made by hand.
    if (!relative.startsWith('..')) manifest = JSON.parse(fs.readFileSync(path.join(__dirname, 'prebuilds', 'manifest.json'), 'utf8'));
  } catch {}
  if (manifest === null || typeof manifest !== 'object') {
    const need = lengthOf(head.subarray(0, read));
    if (need !== null && size < need) throw new Error(`${name}.node for ${process.platform}-${process.arch} is damaged (${size} bytes, its own headers need ${need}: the file is cut): ${again}`);
    return;
  }
  const want = manifest[relative];
  const bytes = fs.readFileSync(file);
  const sum = crypto.createHash('sha256').update(bytes).digest('hex');
  if (!want || want.size !== bytes.length || want.sha256 !== sum) {
    const what = want ? `${bytes.length} bytes, the package shipped ${want.size} bytes with another checksum` : 'the package shipped no such file';
    throw new Error(`${name}.node for ${process.platform}-${process.arch} is damaged (${what}): ${again}`);
  }
}

// A module file's exports start as `seed`: the process's device queue passes
// from QuorvexProfiler.node to QuorvexMeasure.node through them (each file
// takes the seed off again; src/addon/environment.h says how).
function load(name, seed = {}) {
  let file;
  try {
    file = loadBinding.resolve(__dirname, { name, napi_versions }, false, true);
  } catch (e) {
    // Only a missing file gets the hint; a file that fails to load keeps its own error.
    if (e && /^Failed to find binding/.test(e.message)) {
      throw new Error(
        `${name}.node is not built and no prebuilt binary fits ${process.platform}-${process.arch}: ` +
          `build it from source with \`npx quorvex-profiler-build\` (in a clone of the repository: \`npm install\`)`,
        { cause: e },
      );
    }
    throw e;
  }
  checkFile(name, file);
  const module = { exports: seed };
  process.dlopen(module, file);
  return module.exports;
}

// measure() and the rest of the package API come from a second file,
// QuorvexMeasure.node, loaded at their first call; QuorvexProfiler.node
// itself keeps its four functions.
const DEVICE_QUEUE = Symbol.for('quorvex-profiler.deviceQueue');
let deviceQueue = null;
const { getAudioDevices, startSweep, computeWavelet, generateFirLite } = load('QuorvexProfiler', {
  [DEVICE_QUEUE]: (queue) => (deviceQueue = queue),
});
let measureFile = null;
const measureBinding = () => measureFile || (measureFile = load('QuorvexMeasure', { [DEVICE_QUEUE]: deviceQueue }));
const { measure, smooth, limits } = require('./lib/measure')(measureBinding);
const { roomAcoustics } = require('./lib/acoustics')(measureBinding);
const { parseCalibration, parseTarget, averageResponses, designCorrection, fitParametricEq, formatParametricEq, roomResponse, alignChannels, alignSubwoofer, alignSubwoofers } =
  require('./lib/correction')(measureBinding, limits);
const { listAudioDevices } = require('./lib/devices')(measureBinding);
const { monitorLevels, live } = require('./lib/live')(measureBinding, limits);
const { writeWav, readWav, saveMeasurement, loadMeasurement, convolverConfig } = require('./lib/files');
// Named one by one, so that ESM's `import { measure } from 'quorvex-profiler'`
// finds every name (Node reads a CommonJS module's names off this literal).
module.exports = {
  getAudioDevices,
  startSweep,
  computeWavelet,
  generateFirLite,
  measure,
  smooth,
  roomAcoustics,
  parseCalibration,
  parseTarget,
  averageResponses,
  designCorrection,
  fitParametricEq,
  roomResponse,
  formatParametricEq,
  writeWav,
  readWav,
  saveMeasurement,
  loadMeasurement,
  alignChannels,
  alignSubwoofer,
  alignSubwoofers,
  convolverConfig,
  listAudioDevices,
  monitorLevels,
  live,
};
