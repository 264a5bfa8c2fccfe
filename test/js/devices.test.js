'use strict';
// getAudioDevices on the private loopback server, through RtAudio's own API choice.

const test = require('node:test');
const assert = require('node:assert/strict');
const { startRig } = require('../../lib/rig');
const { getAudioDevices } = require('../..');

let rig;
test.before(async () => {
  rig = await startRig();
});
test.after(() => rig && rig.stop());

test('lists the rig with IDs from 129 in array order and a fixed key order', () => {
  const devices = getAudioDevices();
  assert.ok(Array.isArray(devices));
  assert.ok(devices.length >= 1, 'the rig should give at least one device');
  devices.forEach((d, j) => {
    assert.deepEqual(Object.keys(d), ['id', 'nameRaw', 'inputChannels', 'outputChannels', 'isDefaultOutput', 'isDefaultInput']);
    assert.equal(d.id, 129 + j);
    assert.ok(Buffer.isBuffer(d.nameRaw));
    assert.equal(typeof d.inputChannels, 'number');
    assert.equal(typeof d.outputChannels, 'number');
    assert.equal(typeof d.isDefaultOutput, 'boolean');
    assert.equal(typeof d.isDefaultInput, 'boolean');
  });
  // the null sink plays stereo and its monitor records stereo through the default device
  const output = devices.find((d) => d.isDefaultOutput);
  const input = devices.find((d) => d.isDefaultInput);
  assert.ok(output && output.outputChannels >= 2, JSON.stringify(devices));
  assert.ok(input && input.inputChannels >= 2, JSON.stringify(devices));
  assert.ok(devices.filter((d) => d.isDefaultOutput).length <= 1);
  assert.ok(devices.filter((d) => d.isDefaultInput).length <= 1);
});

test('names are the UTF-8 bytes of the device name', () => {
  for (const d of getAudioDevices()) {
    const text = d.nameRaw.toString('utf8');
    assert.deepEqual(Buffer.from(text, 'utf8'), d.nameRaw);
    assert.ok(!text.includes('\0'));
  }
});

test('render endpoints come before capture endpoints where the API tells them apart', () => {
  const devices = getAudioDevices();
  const kinds = devices.map((d) => (d.outputChannels > 0 && d.inputChannels > 0 ? 'duplex' : d.outputChannels > 0 ? 'render' : 'capture'));
  const firstCapture = kinds.indexOf('capture');
  if (firstCapture >= 0) assert.ok(!kinds.slice(firstCapture).includes('render'), kinds.join(','));
});

test('two calls give equal arrays and arguments are ignored', () => {
  const first = getAudioDevices();
  assert.deepEqual(getAudioDevices(1, 'x', null, {}), first);
  assert.deepEqual(getAudioDevices(), first);
});
