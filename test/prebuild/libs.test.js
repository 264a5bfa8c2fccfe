'use strict';
// What the shipped Linux binaries ask of the machine that loads them, as the
// dynamic loader sees it: the shared libraries they name, the newest glibc
// symbol version they bind to (both as the README states them), their
// architecture and their exports.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const prebuilds = path.join(root, 'prebuilds');

// glibc (with its dynamic loader), ALSA and PulseAudio; the C++ runtime is inside.
const RUNTIME_LIBS = ['libc.so.6', 'libm.so.6', 'libasound.so.2', 'libpulse.so.0', 'libpulse-simple.so.0'];
const OLDEST_GLIBC = [2, 35];

const targets = [
  { arch: 'x64', machine: 'Advanced Micro Devices X86-64', loader: 'ld-linux-x86-64.so.2' },
  { arch: 'arm64', machine: 'AArch64', loader: 'ld-linux-aarch64.so.1' },
];

function readelf(args, file) {
  return execFileSync('readelf', ['-W', ...args, file], { encoding: 'utf8', env: { ...process.env, LC_ALL: 'C' } });
}

for (const { arch, machine, loader } of targets) {
  const dirs = fs.readdirSync(prebuilds).filter((d) => d.endsWith(`-linux-${arch}`));
  test(`linux-${arch}: prebuilds/ holds its binaries`, { timeout: 10000 }, () => {
    assert.ok(dirs.includes(`QuorvexProfiler-linux-${arch}`), `prebuilds/ holds ${dirs.join(', ') || 'nothing'} for linux-${arch}`);
  });

  for (const dir of dirs) {
    const file = path.join(prebuilds, dir, 'node-napi-v8.node');
    test(`${dir}: ${machine}, needs only glibc ${OLDEST_GLIBC.join('.')}, ALSA and PulseAudio, exports the two entries`, { timeout: 10000 }, () => {
      assert.match(readelf(['-h'], file), new RegExp(`Machine:\\s+${machine}\\n`));

      const needed = [...readelf(['-d'], file).matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
      const extra = needed.filter((lib) => !RUNTIME_LIBS.includes(lib) && lib !== loader);
      assert.deepEqual(extra, [], `${dir} needs ${needed.join(', ')}`);

      const needs = readelf(['-V'], file).split("Version needs section '.gnu.version_r'")[1] || '';
      const glibc = [...needs.matchAll(/Name: GLIBC_(\d+)\.(\d+)/g)].map((m) => [Number(m[1]), Number(m[2])]);
      assert.ok(glibc.length > 0, 'no GLIBC version needs found');
      const newest = glibc.reduce((a, b) => (a[0] !== b[0] ? (a[0] > b[0] ? a : b) : a[1] >= b[1] ? a : b));
      assert.ok(
        newest[0] < OLDEST_GLIBC[0] || (newest[0] === OLDEST_GLIBC[0] && newest[1] <= OLDEST_GLIBC[1]),
        `${dir} binds to GLIBC_${newest.join('.')}`,
      );

      // Symbol table rows: Num Value Size Type Bind Vis Ndx Name.
      const exported = readelf(['--dyn-syms'], file)
        .split('\n')
        .map((line) => line.trim().split(/\s+/))
        .filter((f) => f.length >= 8 && /^\d+:$/.test(f[0]) && f[6] !== 'UND' && f[4] !== 'LOCAL')
        .map((f) => f[7].replace(/@.*/, ''))
        .sort();
      assert.deepEqual(exported, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
    });
  }
}
