'use strict';
// Run by each platform's node (this machine's, node.exe under Wine, the
// arm64 node under qemu-user) as `node probe.js PACKAGE_DIR`: loads the
// installed package through its own loader, calls each entry point once and
// prints one JSON line: the module files loaded (relative to the package), a
// filter and a level map (their bytes, for comparing platforms bit for bit),
// the device list, the refusal of a device that does not exist, and
// which of the module files shipped for this platform load (index.js may
// load some only on first use).

const fs = require('node:fs');
const path = require('node:path');

const dir = path.resolve(process.argv[2]);
// index.js opens its module files with process.dlopen itself: each is noted.
const opened = [];
const dlopen = process.dlopen;
process.dlopen = function (module, filename, ...rest) {
  opened.push(filename);
  return dlopen.call(this, module, filename, ...rest);
};
const qp = require(dir);
const loaded = opened.map((f) => path.relative(dir, f).split(path.sep).join('/'));
// The second file is loaded at the package API's first call, and only through
// the loader (it takes the first file's device queue from it): made to load,
// each shipped file of this platform must have been opened, and opened without error.
qp.smooth([1, 2], [0, 0], 1 / 3);
const openedNow = opened.map((f) => path.relative(dir, f).split(path.sep).join('/'));
const shipped = fs
  .readdirSync(path.join(dir, 'prebuilds'))
  .filter((d) => d.endsWith(`-${process.platform}-${process.arch}`))
  .filter((d) => openedNow.includes(`prebuilds/${d}/node-napi-v8.node`));
const bytes = (a) => Buffer.from(a.buffer, a.byteOffset, a.byteLength).toString('base64');

const fir = qp.generateFirLite(
  new Float64Array([20, 100, 1000, 10000, 20000]),
  new Float64Array([-3, 2, 0, -4, 1]),
  48000,
  1001,
  'hann',
);
// Plain arithmetic, so the input is the same bits everywhere.
const signal = new Float64Array(3000).map((_, i) => ((i * 7919) % 1000) / 500 - 1);

Promise.all([
  qp.computeWavelet(signal, 48000),
  qp.startSweep(4e9, 4e9, 0.1, 0, 1, false).then(
    () => 'resolved',
    (e) => e.message,
  ),
]).then(([map, sweep]) => {
  console.log(
    JSON.stringify({
      platform: `${process.platform}-${process.arch}`,
      loaded,
      shipped,
      keys: Object.keys(qp),
      fir: { numTaps: fir.numTaps, taps: bytes(fir.fir), iirBass: bytes(fir.iirBass) },
      wavelet: { numFreqs: map.numFreqs, numTimes: map.numTimes, z: bytes(map.z), freqs: bytes(map.freqs) },
      devices: qp.getAudioDevices().map((d) => ({
        name: d.nameRaw.toString(),
        inputs: d.inputChannels,
        outputs: d.outputChannels,
        defaultOutput: d.isDefaultOutput,
        defaultInput: d.isDefaultInput,
      })),
      sweep,
    }),
  );
});
