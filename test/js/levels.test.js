'use strict';
// monitorLevels(), the stream job's first user, on the rig: a tone played by
// another program (pacat) at a known level reads at that level; frames come
// at the rate asked, and a consumer that stalls loses the oldest frames,
// counted, never memory; stop, abort and the device's turn; the audio
// service killed and frozen under a running meter.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { addSilentPlayer, killRigServer, freezeRigServer, thawRigServer, restartRig } = require('../../lib/rig');
const { useRig } = require('./fixtures/audio');
const qp = require('../..');

const T = { timeout: 60000 };
const audio = useRig({ warmUp: false });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// `seconds` of a 1 kHz sine of peak `amplitude` played into the rig's sink
// by another client; returns the function that stops it.
function playTone(amplitude, seconds = 30) {
  const player = spawn('pacat', ['--playback', '--raw', '--format=float32le', '--rate=48000', '--channels=1', '--device=quorvex_rig', '--latency-msec=20'], {
    env: { ...process.env, ...audio.rig.env },
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  player.stdin.on('error', () => {});
  const samples = Buffer.alloc(48000 * seconds * 4);
  for (let i = 0; i < 48000 * seconds; i++) samples.writeFloatLE(amplitude * Math.sin((2 * Math.PI * 1000 * i) / 48000), i * 4);
  player.stdin.end(samples);
  return () => player.kill('SIGKILL');
}

// The frames of `meter` until `count` have come whose channels all hear the
// tone (the sink may start with silence).
async function framesHearing(meter, count) {
  const frames = [];
  for await (const f of meter) {
    if (f.channels.every((c) => c.peakDbFS > -100)) frames.push(f);
    if (frames.length === count) break;
  }
  return frames;
}

describe('monitorLevels() on the rig', () => {
  // The sink renders like a sound card, in short blocks, as it does with
  // another program on it: alone it renders 2 s at a time.
  let removePlayer = () => {};
  before(async () => (removePlayer = await addSilentPlayer(audio.rig)));
  after(() => removePlayer());

  it('reads a tone at its level on each channel, a frame every 1/framesPerSecond seconds', T, async (t) => {
    const cases = [
      // [peak amplitude, frames a second]
      [0.25, 10],
      [0.9999, 25],
    ];
    for (const [amplitude, fps] of cases) {
      const stop = playTone(amplitude);
      try {
        const meter = qp.monitorLevels({ input: audio.device, inputChannel: [1, 2], framesPerSecond: fps });
        const frames = await framesHearing(meter, 8);
        const peak = 20 * Math.log10(amplitude);
        t.diagnostic(`${amplitude} at ${fps}/s: peak ${frames[4].channels[0].peakDbFS.toFixed(4)} dBFS, rms ${frames[4].channels[0].rmsDbFS.toFixed(4)}`);
        for (const f of frames.slice(2)) {
          assert.equal(f.channels.length, 2);
          for (const c of f.channels) {
            assert.ok(Math.abs(c.peakDbFS - peak) < 0.01, `peak ${c.peakDbFS} against ${peak}`);
            assert.ok(Math.abs(c.rmsDbFS - (peak - 10 * Math.log10(2))) < 0.01, `rms ${c.rmsDbFS}`);
            assert.equal(c.clipped, peak >= -0.3);
          }
          assert.equal(f.drops, 0);
        }
        for (let i = 1; i < frames.length; i++) assert.ok(Math.abs(frames[i].time - frames[i - 1].time - 1 / fps) < 1e-9);
      } finally {
        stop();
      }
    }
  });

  it('a consumer that stalls loses the oldest frames, counted; the newest keep coming', T, async () => {
    const meter = qp.monitorLevels({ input: audio.device, framesPerSecond: 50 });
    const first = await meter.next();
    await sleep(3000); // 150 frames made, far more than the queue keeps
    const after = (await meter.next()).value;
    assert.ok(after.drops >= 50, `drops ${after.drops}`);
    // what is left is the newest: well past the first frame
    assert.ok(after.time - first.value.time > 1.0, `${after.time} after ${first.value.time}`);
    let last = after;
    for (let i = 0; i < 5; i++) last = (await meter.next()).value;
    assert.equal(last.drops, after.drops, 'a consumer that keeps up loses nothing more');
    await meter.stop();
  });

  it('stop() twice, abort, and the device handed on to a measurement that waited for it', T, async () => {
    const meter = qp.monitorLevels({ input: audio.device });
    await meter.next();
    const waiting = qp.measure({ output: audio.device, input: audio.device, durationSec: 0.5, tailSec: 0.1 });
    let measured = false;
    waiting.then(() => (measured = true));
    await sleep(500);
    assert.equal(measured, false, 'a measurement on the device waits for the meter');
    await Promise.all([meter.stop(), meter.stop()]);
    assert.deepEqual(await meter.next(), { value: undefined, done: true });
    const m = await waiting;
    assert.ok(m.passes[0].accepted);

    const ac = new AbortController();
    const aborted = qp.monitorLevels({ input: audio.device, signal: ac.signal });
    await aborted.next();
    const pending = aborted.next();
    ac.abort();
    await assert.rejects(pending, { name: 'AbortError' });
    await assert.rejects(aborted.next(), { name: 'AbortError' });
    assert.throws(() => qp.monitorLevels({ input: audio.device, signal: ac.signal }), { name: 'AbortError' });

    const broken = [];
    for await (const f of qp.monitorLevels({ input: audio.device })) if (broken.push(f) === 3) break;
    // the loop's break stopped it: the device is free at once
    await qp.measure({ output: audio.device, input: audio.device, durationSec: 0.5, tailSec: 0.1 });
  });

  it('refuses bad options at once, naming them', T, () => {
    const cases = [
      [{}, TypeError, /^input must be a device ID/],
      [{ input: audio.device, inputChannel: 0 }, RangeError, /^inputChannel must be an integer from 1 to 64 \(1 is the first channel\), not 0$/],
      [{ input: audio.device, inputChannel: [1, '2'] }, TypeError, /^inputChannel must be an integer/],
      [{ input: audio.device, sampleRate: 22050 }, RangeError, /^sampleRate must be 44100, 48000, 88200 or 96000, not 22050$/],
      [{ input: audio.device, framesPerSecond: 200 }, RangeError, /^framesPerSecond must be a rate in frames a second from 1 to 50, not 200$/],
      [{ input: audio.device, gain: 1 }, TypeError, /^gain is not an option of monitorLevels\(\)$/],
      [{ input: audio.device, signal: {} }, TypeError, /^signal must be an AbortSignal$/],
    ];
    for (const [options, Kind, message] of cases) assert.throws(() => qp.monitorLevels(options), (e) => e instanceof Kind && message.test(e.message), message.source);
  });

  it('ends with an error when the audio service is killed or freezes under it', { timeout: 120000 }, async (t) => {
    const cases = [
      ['killed', () => killRigServer(audio.rig), /^monitorLevels: the audio stream failed/, 3],
      ['frozen', () => freezeRigServer(audio.rig), /^monitorLevels: the audio stream stood still for 5 s/, 8],
    ];
    for (const [what, fault, message, limitSec] of cases) {
      const meter = qp.monitorLevels({ input: audio.device });
      await meter.next();
      await fault();
      const at = Date.now();
      const error = await (async () => {
        try {
          for await (const _ of meter);
        } catch (e) {
          return e;
        }
        return null;
      })();
      const seconds = (Date.now() - at) / 1000;
      t.diagnostic(`${what}: ${error && error.message} after ${seconds.toFixed(2)} s`);
      assert.match(String(error && error.message), message, what);
      assert.ok(seconds < limitSec, `${what}: ${seconds} s`);
      thawRigServer(audio.rig);
      await restartRig(audio.rig);
      audio.refresh();
      removePlayer = await addSilentPlayer(audio.rig);
    }
  });
});
