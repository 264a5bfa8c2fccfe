'use strict';
// The audio path failing under a running measurement: the promise must
// settle with the hardware text within the pass deadline, never hang.

const test = require('node:test');
const assert = require('node:assert/strict');
const { startRig, killRigServer } = require('../../lib/rig');
const { startSweep, getAudioDevices } = require('../..');
const { HARDWARE } = require('./fixtures/audio');

test('the audio server killed during a pass rejects within the deadline', async (t) => {
  const rig = await startRig();
  t.after(() => rig.stop());
  const device = getAudioDevices().find((d) => d.isDefaultOutput).id;
  const duration = 4;
  const started = Date.now();
  const rejected = assert.rejects(startSweep(device, device, duration, 0, 1, false), { message: HARDWARE });
  await new Promise((r) => setTimeout(r, 1500));
  await killRigServer(rig);
  await rejected;
  const elapsed = (Date.now() - started) / 1000;
  t.diagnostic(`rejected ${elapsed.toFixed(2)} s after the start of a ${duration} s pass`);
  // the deadline: the signal's length plus 5 s for setup and drain
  assert.ok(elapsed < duration + 5 + 2, `settled after ${elapsed} s`);
  // and nothing is left behind that keeps the device: a new listing works
  assert.ok(Array.isArray(getAudioDevices()));
});
