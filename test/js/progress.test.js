'use strict';
// The tool's progress line: it counts the passes asked for, says when one
// is made again and why, and shows only on a terminal.

const test = require('node:test');
const assert = require('node:assert/strict');
const { startProgress } = require('../../demo/progress');

function fakeStream(isTTY) {
  const lines = [];
  return { isTTY, lines, write: (s) => lines.push(s.replace(/^\r/, '').replace(/\x1b\[K/g, '')) };
}

test('counts the requested passes and names the rejection a repeated pass replaces', { timeout: 5000 }, () => {
  const stream = fakeStream(true);
  const progress = startProgress({ label: 'measuring', requested: 3, stream });
  const underrun = 'pass 2: output underrun in 3 buffers';
  // [progress report, what the line must hold]
  const cases = [
    [{ pass: 0, passes: 3, fraction: 0.5, accepted: 0, lastRejection: null }, /pass 1\/3 +50 %, /],
    [{ pass: 1, passes: 3, fraction: 0.1, accepted: 1, lastRejection: null }, /pass 2\/3 +10 %, /],
    [{ pass: 2, passes: 4, fraction: 0.2, accepted: 1, lastRejection: underrun }, /pass 2\/3 +20 % again \(pass 2: output underrun in 3 buffers\), /],
    [{ pass: 3, passes: 4, fraction: 1, accepted: 2, lastRejection: underrun }, /pass 3\/3 100 % again \(pass 2: output underrun in 3 buffers\), /],
  ];
  for (const [report, line] of cases) {
    progress.update(report);
    assert.match(stream.lines.at(-1), line);
    assert.doesNotMatch(stream.lines.at(-1), /pass 4\//);
  }
  progress.stop('done');
  assert.match(stream.lines.at(-1), /^measuring: done after \d+\.\d s\n$/);
});

test('writes nothing where standard error is no terminal', { timeout: 5000 }, () => {
  const stream = fakeStream(false);
  const progress = startProgress({ label: 'measuring', requested: 1, stream });
  progress.update({ pass: 0, passes: 1, fraction: 0.5, accepted: 0, lastRejection: null });
  progress.stop('done');
  assert.deepEqual(stream.lines, []);
});
