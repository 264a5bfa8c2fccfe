'use strict';
// Preloaded (--require) into the Windows node.exe under Wine: the JavaScript
// suite's loading of build/Release/QuorvexProfiler.node gets the Windows file
// named by QUORVEX_WIN_BINARY (and the other module files their namesakes
// beside it), and lib/rig.js (which runs bash) gets
// test/win/rig.js. The suite's files stay as they are.

const Module = require('node:module');
const path = require('node:path');

const binary = process.env.QUORVEX_WIN_BINARY;
if (!binary) throw new Error('test/win/preload.js: QUORVEX_WIN_BINARY is not set');

const root = path.resolve(__dirname, '..', '..');
// Every module file of the package: QuorvexProfiler.node as named, the
// others from the same Windows build folder.
const modules = ['QuorvexProfiler', 'QuorvexMeasure'];
const redirects = new Map([
  ...modules.map((name) => [
    path.join(root, 'build', 'Release', `${name}.node`),
    name === 'QuorvexProfiler' ? path.resolve(binary) : path.join(path.dirname(path.resolve(binary)), `${name}.node`),
  ]),
  [path.join(root, 'lib', 'rig.js'), path.join(__dirname, 'rig.js')],
]);
// Windows paths: compare without regard to case or slash direction.
const key = (p) => path.resolve(p).toLowerCase();
const byKey = new Map([...redirects].map(([from, to]) => [key(from), to]));

// index.js opens its module files with process.dlopen, past require.
const dlopen = process.dlopen;
process.dlopen = function (module, filename, ...rest) {
  return dlopen.call(this, module, byKey.get(key(filename)) || filename, ...rest);
};

const resolve = Module._resolveFilename;
Module._resolveFilename = function (request, parent, ...rest) {
  // Checked before resolving too: the Linux build need not exist here.
  if (parent && parent.filename && (request.startsWith('.') || path.isAbsolute(request))) {
    const direct = byKey.get(key(path.resolve(path.dirname(parent.filename), request)));
    if (direct) return direct;
  }
  const resolved = resolve.call(this, request, parent, ...rest);
  return byKey.get(key(resolved)) || resolved;
};
