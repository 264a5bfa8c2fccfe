'use strict';
// getAudioDevices and a sweep through WASAPI, in the Windows node.exe under
// Wine, on the private loopback server that scripts/wine-test.sh started
// (Wine's PulseAudio driver reaches it through the inherited PULSE_*
// variables). Run through test/win/run.js, which points require('../..') at
// the Windows file.

const test = require('node:test');
const assert = require('node:assert/strict');
const { getAudioDevices, startSweep } = require('../..');

const HARDWARE = 'Hardware-Fehler: Konnte Audio-Stream nicht oeffnen.';
// The rig's null sink and its monitor, as Wine names their endpoints.
const SINK = 'QuorvexRig';
const MONITOR = `Monitor of ${SINK}`;
// A second sink that wine-test.sh adds with a name beyond ASCII.
const EXTRA = process.env.QUORVEX_WIN_EXTRA_SINK;

const kind = (d) => (d.outputChannels > 0 && d.inputChannels > 0 ? 'duplex' : d.outputChannels > 0 ? 'render' : 'capture');
const named = (devices, name, k) => devices.find((d) => d.nameRaw.toString('utf8') === name && kind(d) === k);

function peakIndex(v) {
  let p = 0;
  for (let i = 1; i < v.length; i++) if (Math.abs(v[i]) > Math.abs(v[p])) p = i;
  return p;
}

test('the server is reachable: this test runs under scripts/wine-test.sh', () => {
  assert.ok(process.env.PULSE_SERVER, 'PULSE_SERVER is not set: start the rig first');
});

test('WASAPI lists render endpoints first, then capture endpoints, with IDs from 129', () => {
  const devices = getAudioDevices();
  assert.ok(devices.length >= 2, JSON.stringify(devices));
  const kinds = devices.map(kind);
  devices.forEach((d, j) => {
    assert.deepEqual(Object.keys(d), ['id', 'nameRaw', 'inputChannels', 'outputChannels', 'isDefaultOutput', 'isDefaultInput']);
    assert.equal(d.id, 129 + j);
  });
  // An endpoint has one direction: no duplex entries, and no render after a capture.
  assert.ok(!kinds.includes('duplex'), kinds.join(','));
  const firstCapture = kinds.indexOf('capture');
  assert.ok(firstCapture > 0, kinds.join(','));
  assert.ok(!kinds.slice(firstCapture).includes('render'), kinds.join(','));
  // One default of each, each on its own side.
  const outs = devices.filter((d) => d.isDefaultOutput);
  const ins = devices.filter((d) => d.isDefaultInput);
  assert.equal(outs.length, 1);
  assert.equal(ins.length, 1);
  assert.equal(kind(outs[0]), 'render');
  assert.equal(kind(ins[0]), 'capture');
  // The rig: its stereo sink renders, its monitor captures stereo.
  const sink = named(devices, SINK, 'render');
  const monitor = named(devices, MONITOR, 'capture');
  assert.ok(sink && sink.outputChannels === 2, JSON.stringify(devices.map((d) => d.nameRaw.toString())));
  assert.ok(monitor && monitor.inputChannels === 2, JSON.stringify(devices.map((d) => d.nameRaw.toString())));
});

test('names are the UTF-8 bytes of the endpoint names, beyond ASCII too', { skip: !EXTRA && 'QUORVEX_WIN_EXTRA_SINK not set' }, () => {
  const devices = getAudioDevices();
  for (const d of devices) {
    assert.ok(Buffer.isBuffer(d.nameRaw));
    const text = d.nameRaw.toString('utf8');
    assert.deepEqual(Buffer.from(text, 'utf8'), d.nameRaw);
    assert.ok(!text.includes('\0') && !text.includes('\ufffd'), text);
  }
  assert.ok(named(devices, EXTRA, 'render'), `no render endpoint named ${EXTRA}`);
  assert.ok(named(devices, `Monitor of ${EXTRA}`, 'capture'), `no capture endpoint named Monitor of ${EXTRA}`);
  assert.deepEqual(named(devices, EXTRA, 'render').nameRaw, Buffer.from(EXTRA, 'utf8'));
});

test('two calls give equal arrays', () => {
  assert.deepEqual(getAudioDevices(), getAudioDevices());
});

// With QUORVEX_WIN_EXPECT_DUPLEX=1 the sweep must measure; otherwise (the
// module as shipped, whose RtAudio asks endpoints for IAudioClient3, which
// Wine 8 only stubs) it may also be refused, but it must settle either way.
test('a 2 s sweep from the sink to its monitor gives one impulse at the latency', async (t) => {
  const devices = getAudioDevices();
  const out = named(devices, SINK, 'render');
  const inp = named(devices, MONITOR, 'capture');
  let r;
  try {
    r = await startSweep(out.id, inp.id, 2, 0, 1, false);
  } catch (e) {
    assert.equal(e.message, HARDWARE);
    assert.notEqual(process.env.QUORVEX_WIN_EXPECT_DUPLEX, '1', 'the sweep was refused');
    t.diagnostic(`refused: ${e.message}`);
    return;
  }
  assert.deepEqual(Object.keys(r), ['mic', 'firDelay', 'preRoll', 'postRoll', 'sweepLen', 'sampleRate', 'warned']);
  assert.equal(r.mic.length, 262144); // nextPowerOf2(2 * 96000)
  assert.equal(r.sweepLen, 96000);
  assert.equal(r.sampleRate, 48000);
  assert.equal(r.warned, false);
  const at = peakIndex(r.mic);
  let floor = 0;
  for (let i = at + 2400; i < at + 48000; i++) floor = Math.max(floor, Math.abs(r.mic[i]));
  const ratio = 20 * Math.log10(Math.abs(r.mic[at]) / floor);
  t.diagnostic(`endpoints ${out.id} -> ${inp.id}: latency ${at} samples, peak ${r.mic[at].toFixed(4)}, peak-to-floor ${ratio.toFixed(1)} dB`);
  // The loopback is a plain copy: a positive impulse within a second, far above the rest.
  assert.ok(at > 0 && at < 48000, `latency ${at}`);
  assert.ok(r.mic[at] > 0.2, `peak ${r.mic[at]}`);
  assert.ok(ratio > 40, `peak-to-floor ${ratio} dB`);
});
