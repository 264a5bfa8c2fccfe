'use strict';
// The Windows module file as the Windows loader sees it, read on Linux:
//   QUORVEX_WIN_BINARY=build-win/Release/QuorvexProfiler.node node --test test/win/pe.test.js
// Exports, ordinary imports (system DLLs only: the runtimes are linked in)
// and the delay-loaded Node-API imports from node.exe.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const binary = path.resolve(root, process.env.QUORVEX_WIN_BINARY || 'build-win/Release/QuorvexProfiler.node');
const pe = JSON.parse(execFileSync(process.execPath, [path.join(root, 'scripts', 'win-pe.js'), binary], { encoding: 'utf8' }));

// DLLs that every 64-bit Windows has; msvcrt.dll is Windows' own C runtime.
const SYSTEM = new Set(['kernel32.dll', 'msvcrt.dll', 'ole32.dll', 'oleaut32.dll', 'user32.dll', 'advapi32.dll',
  'winmm.dll', 'ksuser.dll', 'mfplat.dll', 'avrt.dll', 'ws2_32.dll']);

test('exports exactly the two module entry points', () => {
  assert.deepEqual(pe.exports, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
});

test('imports only system DLLs: no MinGW runtime DLL, no eager node.exe', () => {
  const dlls = Object.keys(pe.imports);
  assert.ok(dlls.includes('kernel32.dll'), dlls.join(','));
  for (const dll of dlls) assert.ok(SYSTEM.has(dll) || dll.startsWith('api-ms-win-'), `imports ${dll}`);
});

test('objdump -p agrees on the ordinary imports', () => {
  const dump = execFileSync('x86_64-w64-mingw32-objdump', ['-p', binary], { encoding: 'utf8', maxBuffer: 1 << 26 });
  const names = [...dump.matchAll(/^\tDLL Name: (\S+)$/gm)].map((m) => m[1].toLowerCase()).sort();
  assert.deepEqual(names, Object.keys(pe.imports).sort());
});

test('Node-API comes from node.exe, delay-loaded, and only functions node-api-headers lists', () => {
  assert.deepEqual(Object.keys(pe.delayImports), ['node.exe']);
  const def = require('node-api-headers').def_paths.node_api_def;
  const known = new Set(fs.readFileSync(def, 'utf8').split(/\r?\n/).map((l) => l.trim()));
  const used = pe.delayImports['node.exe'];
  assert.ok(used.includes('napi_create_function') && used.includes('napi_create_double'), used.join(','));
  for (const name of used) assert.ok(known.has(name), `${name} is not in ${def}`);
});

test('stays within Node-API 8: nothing that Node 20 may lack', () => {
  const { symbols } = require('node-api-headers');
  const v8 = new Set([...symbols.v8.js_native_api_symbols, ...symbols.v8.node_api_symbols]);
  for (const name of pe.delayImports['node.exe']) assert.ok(v8.has(name), `${name} is newer than Node-API 8`);
});
