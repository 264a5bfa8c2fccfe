'use strict';
// The package's loader before it loads a shipped module file: a file for
// another machine, or one that is not what the package shipped (cut short,
// damaged), is an error that says what to do, never a crash. Each case is a
// copy of the package whose prebuilds/ holds this machine's build.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const TARGET = `${process.platform}-${process.arch}`;
const AGAIN = 'reinstall the package (npm install quorvex-profiler), or build it here (npx quorvex-profiler-build)';

// A package without build/, prebuilds/ holding `files` (name -> bytes) and a
// manifest of `listed` (name -> bytes, what the package "shipped").
// `manifest` replaces the manifest's text (null: none at all).
function packageWith(files, listed = files, manifestText = undefined) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-loader-'));
  for (const f of ['index.js', 'package.json']) fs.copyFileSync(path.join(ROOT, f), path.join(dir, f));
  fs.cpSync(path.join(ROOT, 'lib'), path.join(dir, 'lib'), { recursive: true });
  fs.symlinkSync(path.join(ROOT, 'node_modules'), path.join(dir, 'node_modules'));
  const manifest = {};
  for (const [name, bytes] of Object.entries(files)) {
    const folder = path.join(dir, 'prebuilds', `${name}-${TARGET}`);
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, 'node-napi-v8.node'), bytes);
  }
  for (const [name, bytes] of Object.entries(listed)) {
    manifest[`${name}-${TARGET}/node-napi-v8.node`] = { size: bytes.length, sha256: crypto.createHash('sha256').update(bytes).digest('hex') };
  }
  const text = manifestText === undefined ? JSON.stringify(manifest) : manifestText;
  if (text !== null) fs.writeFileSync(path.join(dir, 'prebuilds', 'manifest.json'), text);
  return dir;
}

function node(dir, code) {
  return spawnSync(process.execPath, ['-e', code.replace('PKG', JSON.stringify(dir))], { encoding: 'utf8', timeout: 30000 });
}

const built = (name) => fs.readFileSync(path.join(ROOT, 'build', 'Release', `${name}.node`));

test('a shipped file that is what the package shipped loads', { timeout: 60000 }, (t) => {
  const dir = packageWith({ QuorvexProfiler: built('QuorvexProfiler'), QuorvexMeasure: built('QuorvexMeasure') });
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const r = node(dir, "const q = require(PKG); console.log(q.smooth([1, 2], [0, 0], 1 / 3).length, Object.keys(q).length)");
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout.trim(), '2 25');
});

test('a cut or damaged shipped file is an error naming it and what to do, at require or at the first call', { timeout: 60000 }, (t) => {
  const full = { QuorvexProfiler: built('QuorvexProfiler'), QuorvexMeasure: built('QuorvexMeasure') };
  const flipped = Buffer.from(full.QuorvexProfiler);
  flipped[flipped.length >> 1] ^= 0xff;
  // [what, files in prebuilds/, code, message]
  const cases = [
    ['QuorvexProfiler cut to 64 KB', { ...full, QuorvexProfiler: full.QuorvexProfiler.subarray(0, 65536) }, 'require(PKG)', /QuorvexProfiler\.node for [a-z0-9]+-[a-z0-9]+ is damaged \(65536 bytes, the package shipped \d+ bytes with another checksum\)/],
    ['QuorvexProfiler with one byte changed', { ...full, QuorvexProfiler: flipped }, 'require(PKG)', /QuorvexProfiler\.node for .* is damaged/],
    ['QuorvexMeasure cut to 400 KB', { ...full, QuorvexMeasure: full.QuorvexMeasure.subarray(0, 409600) }, 'require(PKG).smooth([1, 2], [0, 0], 1 / 3)', /QuorvexMeasure\.node for .* is damaged \(409600 bytes/],
  ];
  // Without a manifest to compare with (none, or one cut short), the file's own headers tell.
  const cut = { ...full, QuorvexProfiler: full.QuorvexProfiler.subarray(0, 65536) };
  const ownHeaders = /QuorvexProfiler\.node for .* is damaged \(65536 bytes, its own headers need \d+: the file is cut\)/;
  cases.push(['cut, no manifest', cut, 'require(PKG)', ownHeaders, null], ['cut, the manifest cut too', cut, 'require(PKG)', ownHeaders, '{"QuorvexProf']);
  for (const [what, files, code, message, manifestText] of cases) {
    const dir = packageWith(files, full, manifestText);
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const r = node(dir, code);
    assert.equal(r.signal, null, `${what}: ended by ${r.signal}`);
    assert.equal(r.status, 1, `${what}: ${r.stderr}`);
    assert.match(r.stderr, message, what);
    assert.ok(r.stderr.includes(AGAIN), what);
  }
});

test('a file built for another machine says so', { timeout: 60000, skip: process.platform !== 'linux' && 'an ELF header of the other Linux architecture' }, (t) => {
  const other = process.arch === 'arm64' ? { name: 'x64', machine: 0x3e } : { name: 'arm64', machine: 0xb7 };
  const foreign = Buffer.from(built('QuorvexProfiler'));
  foreign.writeUInt16LE(other.machine, 18);
  const dir = packageWith({ QuorvexProfiler: foreign });
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const r = node(dir, 'require(PKG)');
  assert.equal(r.status, 1, r.stderr);
  assert.match(r.stderr, new RegExp(`QuorvexProfiler-${TARGET}/node-napi-v8\\.node is built for ${other.name}, not for this ${process.arch} machine`));
});

test("QuorvexMeasure.node refuses to load without QuorvexProfiler.node's device queue, rather than queue apart", { timeout: 60000 }, () => {
  const file = path.join(ROOT, 'build', 'Release', 'QuorvexMeasure.node');
  // [what the loader's seed holds, code]
  const cases = [
    ['nothing', '{}'],
    ['a plain object under the symbol', "{ [Symbol.for('quorvex-profiler.deviceQueue')]: { version: 2 } }"],
  ];
  for (const [what, seed] of cases) {
    const code = `const m = { exports: ${seed} }; try { process.dlopen(m, ${JSON.stringify(file)}); console.log('loaded'); } catch (e) { console.log(e.message); }`;
    const r = spawnSync(process.execPath, ['-e', code], { encoding: 'utf8', timeout: 30000 });
    assert.equal(r.status, 0, r.stderr);
    assert.match(r.stdout, /^QuorvexMeasure\.node was loaded without the device queue of QuorvexProfiler\.node: load it through the package/, what);
  }
});
