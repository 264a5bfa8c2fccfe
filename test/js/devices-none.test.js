'use strict';
// getAudioDevices with no audio server at all: an array, never a throw.

const test = require('node:test');
const assert = require('node:assert/strict');
const { noServerEnv } = require('../../lib/rig');

noServerEnv();
const { getAudioDevices } = require('../..');

test('returns an array without throwing', () => {
  const devices = getAudioDevices();
  assert.ok(Array.isArray(devices));
  for (const [j, d] of devices.entries()) assert.equal(d.id, 129 + j);
});
