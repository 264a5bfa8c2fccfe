'use strict';
// startSweep end to end: RtAudio plays into the private server's null sink
// and records its monitor. Nothing between startSweep and the server is fake.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFile } = require('node:child_process');
const path = require('node:path');
const { HARDWARE, useRig, impulseFigures } = require('./fixtures/audio');
const { whiteNoise, finish, align, peakIndex } = require('./fixtures/signals');
const { startSweep, generateFirLite } = require('../..');

const audio = useRig();

function measureInFreshProcess(args) {
  return new Promise((resolve, reject) => {
    execFile(
      process.execPath,
      [path.join(__dirname, 'fixtures', 'measure-child.js'), JSON.stringify(args)],
      { env: { ...process.env, UV_THREADPOOL_SIZE: '1' }, maxBuffer: 1 << 28 },
      (err, stdout, stderr) => {
        if (err) return reject(err);
        const { ok, error } = JSON.parse(stdout);
        Object.defineProperty(ok, 'stderr', { value: stderr });
        if (error) return reject(new Error(error));
        for (const k of ['mic', 'ref']) {
          if (ok[k] !== undefined) {
            const b = Buffer.from(ok[k], 'base64');
            ok[k] = new Float64Array(b.buffer, b.byteOffset, b.length / 8);
          }
        }
        resolve(ok);
      },
    );
  });
}

test('a sweep on the loopback gives one dominant impulse at the latency', async (t) => {
  const r = await startSweep(audio.device, audio.device, 3, 0, 1, false);
  assert.deepEqual(Object.keys(r), ['mic', 'firDelay', 'preRoll', 'postRoll', 'sweepLen', 'sampleRate', 'warned']);
  assert.equal(r.mic.length, 524288);  // nextPowerOf2(2 * 144000)
  assert.equal(r.sweepLen, 144000);
  assert.equal(r.sampleRate, 48000);
  assert.equal(r.firDelay, 0);
  assert.equal(r.warned, false);
  const { at, peakToFloorDb: ratio } = impulseFigures(r.mic);
  t.diagnostic(`latency ${at} samples, peak ${r.mic[at].toFixed(4)}, peak-to-floor ${ratio.toFixed(1)} dB`);
  assert.ok(at > 0 && at < 48000, `peak at ${at}`);
  assert.ok(Math.abs(r.mic[at]) > 0.3);
  assert.ok(ratio > 40, `peak-to-floor ${ratio} dB`);
});

test('white noise comes back as the prepared signal of a thread that never drew', async (t) => {
  const expected = finish(whiteNoise(48000));
  // The rig drops a buffer now and then (an underrun of the null sink), which
  // breaks the comparison of that pass: up to three passes, each in a fresh
  // process, and the best must match.
  let best = { lag: 0, r: -Infinity };
  for (let tries = 1; tries <= 3 && best.r <= 0.999; tries++) {
    const r = await measureInFreshProcess([audio.device, audio.device, 1, 2, 1, false]);
    assert.equal(r.mic.length, 48000);
    // From the end of the fade-in: the first buffers of a stream may be lost
    // while the server starts the playback.
    const found = align(expected, r.mic, 12000, 2400, 26400);
    t.diagnostic(`pass ${tries}: latency ${found.lag} samples, correlation ${found.r.toFixed(6)}`);
    if (found.r > best.r) best = found;
  }
  assert.ok(best.r > 0.999, `correlation ${best.r} at lag ${best.lag}`);
});

test('captureRef on the stereo monitor records a reference equal to the microphone', async () => {
  const r = await startSweep(audio.device, audio.device, 1, 1, 1, true);
  assert.deepEqual(Object.keys(r), ['mic', 'ref', 'firDelay', 'preRoll', 'postRoll', 'sweepLen', 'sampleRate', 'warned']);
  assert.equal(r.ref.length, r.mic.length);
  assert.deepEqual(r.ref, r.mic);
  assert.ok(r.mic.some((x) => x !== 0));
});

test('a 1001-tap filter gives firDelay 500 and recordings lined up with an unfiltered run', async () => {
  const fir = generateFirLite(new Float64Array(0), new Float64Array(0), 48000, 1001, 'hann', 150, false).fir;
  // Each stream has its own latency, a few samples apart and, after a
  // start-up underrun, a buffer or more, so take the median of three pairs
  // and judge it against the midpoint: an untrimmed recording would sit
  // 500 samples late.
  const shifts = [];
  for (let run = 0; run < 3; run++) {
    const plain = await startSweep(audio.device, audio.device, 1, 0, 1, false);
    const filtered = await startSweep(audio.device, audio.device, 1, 0, 1, false, fir);
    assert.equal(filtered.firDelay, 500);
    assert.equal(filtered.preRoll, 500);
    assert.equal(filtered.postRoll, 500);
    assert.equal(filtered.sweepLen, 48000);
    assert.equal(filtered.warned, false);
    assert.equal(filtered.mic.length, plain.mic.length);
    shifts.push(peakIndex(filtered.mic) - peakIndex(plain.mic));
  }
  const median = shifts.sort((a, b) => a - b)[1];
  assert.ok(Math.abs(median) < 250, `filtered impulse ${shifts.join(', ')} samples from the unfiltered one`);
});

test('averages 3 plays three passes', async () => {
  const result = await measureInFreshProcess([audio.device, audio.device, 0.5, 2, 3, false]);
  assert.equal(result.mic.length, 24000);
  // The audio library announces the scheduling of every stream it starts.
  assert.equal((result.stderr.match(/running realtime scheduling/g) || []).length, 3, result.stderr);
});

test('an unknown device rejects with the hardware text', async () => {
  for (const [out, input] of [[4e9, audio.device], [audio.device, 4e9], [0, 0]]) {
    await assert.rejects(startSweep(out, input, 0.2, 0, 1, false), (e) => e.constructor === Error && e.message === HARDWARE);
  }
});

test('several measurements started at once all settle', async () => {
  const runs = [0, 1, 2, 5].map((code) => startSweep(audio.device, audio.device, 0.5, code, 1, code === 1));
  const settled = await Promise.allSettled(runs);
  for (const s of settled) {
    if (s.status === 'rejected') assert.equal(s.reason.message, HARDWARE);
    else assert.ok(s.value.mic.length > 0);
  }
  assert.ok(settled.some((s) => s.status === 'fulfilled'));
});
