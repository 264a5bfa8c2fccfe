'use strict';
// index.d.ts against the TypeScript compiler: a user's calls type-check
// under --strict, wrong calls are refused, and it declares what the module
// exports.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const fixtures = path.join(__dirname, 'fixtures');
// The package's "exports" hide bin/; its folder is found through package.json.
const TSC = path.join(path.dirname(require.resolve('typescript/package.json')), 'bin', 'tsc');

function tsc(file) {
  const r = spawnSync(
    process.execPath,
    [
      TSC,
      ...['--noEmit', '--strict', '--module', 'nodenext', '--target', 'es2022', '--types', 'node', '--pretty', 'false'],
      file,
    ],
    { cwd: root, encoding: 'utf8', timeout: 120000 },
  );
  if (r.error) throw r.error;
  return { status: r.status, output: r.stdout + r.stderr };
}

test('usage.ts type-checks under --strict and each @ts-expect-error call is refused', () => {
  const { status, output } = tsc(path.join(fixtures, 'usage.ts'));
  // An expected error that doesn't happen is itself an error (TS2578).
  assert.equal(status, 0, output);
  assert.equal(output.trim(), '');
});

test('wrong calls fail the compile with a diagnostic on each line', () => {
  const { status, output } = tsc(path.join(fixtures, 'misuse.ts'));
  assert.notEqual(status, 0, 'misuse.ts compiled');
  const expected = [
    [5, 'TS2769', "Argument of type '9' is not assignable to parameter of type 'SignalType'"],
    [6, 'TS2345', "Argument of type '42' is not assignable to parameter of type 'FirWindow'"],
    [7, 'TS2740', "Type 'number[]' is missing the following properties from type 'Float64Array"],
  ];
  for (const [line, code, text] of expected) {
    assert.match(output, new RegExp(`misuse\\.ts\\(${line},\\d+\\): error ${code}`), output);
    assert.ok(output.includes(text), `${text}\n--- in ---\n${output}`);
  }
  assert.equal((output.match(/error TS/g) || []).length, expected.length, output);
});

test('index.d.ts declares the exported functions in export order, and nothing else as a value', () => {
  const dts = fs.readFileSync(path.join(root, 'index.d.ts'), 'utf8');
  const functions = [...new Set([...dts.matchAll(/^export function (\w+)/gm)].map((m) => m[1]))];
  assert.deepEqual(functions, Object.keys(require('../..')));
  assert.doesNotMatch(dts, /^export (const|let|var|class|enum|default)\b/m);
  const pkg = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  assert.equal(pkg.types, 'index.d.ts');
});
