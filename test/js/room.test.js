'use strict';
// A system of speakers that sum at one microphone, each through a chain of
// its own on a private PipeWire server (test/js/fixtures/pipewire-room.js):
// two mains, the second 1.5 ms earlier, 3 dB down and wired the other way
// round, and a subwoofer behind a low-pass with its phase switch at 180
// degrees. The truth is sox's render of each chain (its own delay, the same
// LADSPA plugins), summed here with what the package chose.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { haveRoom, startRoom, chainImpulseResponse, RATE } = require('./fixtures/pipewire-room');
// The exports read by a WAV reader of its own, not the package's.
const { WaveFile } = require('wavefile');
const { directSoundAt } = require('./fixtures/signals');
const { magnitudeDb } = require('./fixtures/ladspa');

const ROOT = path.resolve(__dirname, '..', '..');
const CLI = path.join(ROOT, 'bin', 'quorvex-profiler.js');
const T = { timeout: 300000 };

// A speaker's low roll-off on the mains; the subwoofer's low-pass.
const rollOff = { file: 'butterworth_1902', label: 'butthigh_iir', controls: { 'Cutoff Frequency (Hz)': 35, Resonance: 0.7 } };
const CHANNELS = [
  { delayMs: 2, plugins: [rollOff] },
  { delayMs: 0.5, plugins: [rollOff, { file: 'amp_1181', label: 'amp', controls: { 'Amps gain (dB)': -3 } }, { file: 'inv_1429', label: 'inv' }] },
  { delayMs: 0 },
  { delayMs: 6, plugins: [{ file: 'lowpass_iir_1891', label: 'lowpass_iir', controls: { 'Cutoff Frequency': 140, 'Stages(2 poles per stage)': 2 } }, { file: 'inv_1429', label: 'inv' }] },
];

function convolve(a, b) {
  const y = new Float64Array(a.length + b.length - 1);
  for (let i = 0; i < a.length; i++) {
    if (a[i] === 0) continue;
    for (let j = 0; j < b.length; j++) y[i + j] += a[i] * b[j];
  }
  return y;
}

describe('speakers that sum at one microphone, each through its own chain', { skip: !haveRoom() && 'needs pipewire, wireplumber, dbus, sox and swh-plugins' }, () => {
  let room;
  let device;
  const inRoom = (code) => {
    const out = execFileSync(process.execPath, ['-e', code], { env: room.env, encoding: 'utf8', timeout: 240000, maxBuffer: 1 << 28, stdio: ['ignore', 'pipe', 'pipe'] });
    return JSON.parse(out.trim().split('\n').pop());
  };
  const truth = CHANNELS.map((c) => chainImpulseResponse(c, 24000));

  before(async () => {
    room = await startRoom(CHANNELS);
    // ALSA's "pulse" device, which plays through the room's PulseAudio protocol.
    device = inRoom(`const qp = require(${JSON.stringify(ROOT)}); console.log(JSON.stringify(qp.getAudioDevices().find((d) => d.nameRaw.toString() === 'PulseAudio Sound Server').id));`);
  }, { timeout: 60000 });
  after(() => room && room.stop());

  it('alignChannels against an acoustic timing reference: the delays within a sample of the chains\', the level within 0.1 dB, the polarity', T, (t) => {
    const r = inRoom(`
      const qp = require(${JSON.stringify(ROOT)});
      (async () => {
        const ms = [];
        for (const ch of [1, 2]) ms.push(await qp.measure({ output: ${device}, input: ${device}, outputChannels: [ch], timingChannel: 1, durationSec: 2, tailSec: 0.5 }));
        console.log(JSON.stringify(await qp.alignChannels(ms)));
      })();`);
    const [a, b] = r.channels;
    const trueDelay = (directSoundAt(truth[0]) - directSoundAt(truth[1])) / RATE * 1000;
    t.diagnostic(`channel 2: delay ${b.delayMs.toFixed(4)} ms (true ${trueDelay.toFixed(4)}), gain ${a.gainDb.toFixed(3)} / ${b.gainDb.toFixed(3)} dB, inverted ${a.inverted} / ${b.inverted} (${b.polarityConfidence.toFixed(2)})`);
    assert.ok(Math.abs(a.delayMs) < 1e-9, `the later channel is not delayed: ${a.delayMs}`);
    assert.ok(Math.abs(b.delayMs - trueDelay) <= 1000 / RATE, `channel 2 delay ${b.delayMs} ms, true ${trueDelay}`);
    assert.ok(Math.abs(a.gainDb - b.gainDb + 3) <= 0.1, `gains ${a.gainDb}, ${b.gainDb}: 3 dB apart`);
    assert.ok(Math.abs(a.levelDb - b.levelDb - 3) <= 0.1, `levels ${a.levelDb}, ${b.levelDb}`);
    assert.equal(a.inverted, false);
    assert.equal(b.inverted, true);
  });

  it('correct --sub --timing --verify: the subwoofer turned round and delayed so that its sum with the main is within 1.5 dB about the crossover, in the loop and as sox\'s chains play the exports, where distance alone leaves a dip of 6 dB or more', T, (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-room-'));
    try {
      const r = spawnSync(process.execPath, [CLI, 'correct', '--out', String(device), '--in', String(device), '--channels', '1', '--sub', '4', '--timing', '1', '--crossover', '80', '--positions', '1', '--duration', '2', '--taps', '16384', '--verify', '--dir', dir, '--force'], { encoding: 'utf8', env: room.env, timeout: 240000 });
      t.diagnostic(r.stdout.split('\n').filter((l) => /subwoofer|crossover|all playing/.test(l)).join('\n'));
      assert.equal(r.status, 0, r.stderr + r.stdout);
      assert.match(r.stdout, /subwoofer 4: delay \d+\.\d\d ms, gain -?\d+\.\d dB, polarity inverted/);
      const verified = /channel 1 with the subwoofer, all playing: deviation from the target (\d+)-(\d+) Hz \(1\/6 octave\): ([\d.]+) dB rms, largest ([\d.]+) dB/.exec(r.stdout);
      assert.ok(verified, r.stdout);
      assert.ok(Number(verified[4]) <= 1.5, `in the loop: ${verified[4]} dB from the target`);

      // The exports, played through sox's chains: each filter with its
      // delay, gain and polarity from the configuration, summed.
      const conf = fs.readFileSync(path.join(dir, 'brutefir.conf'), 'utf8');
      const delays = /output "out_1", "out_4" \{[\s\S]*?delay: (\d+), (\d+);/.exec(conf).slice(1).map(Number);
      const sign = (name) => {
        const m = new RegExp(`from_inputs: "in_${name}"(?:/(-?[\\d.]+))?(/-1)?;`).exec(conf);
        return 10 ** (-(Number(m[1]) || 0) / 20) * (m[2] ? -1 : 1);
      };
      const fir = (name) => Float64Array.from(new WaveFile(fs.readFileSync(path.join(dir, `correction-${name}.wav`))).getSamples(false, Float64Array));
      const played = (k, name, delay, gain) => {
        const h = convolve(truth[k], fir(name));
        const y = new Float64Array(h.length + delay);
        for (let i = 0; i < h.length; i++) y[i + delay] = gain * h[i];
        return y;
      };
      const sumOf = (mainDelay, subDelay, subGain) => {
        const main = played(0, '1', mainDelay, sign('1'));
        const sub = played(3, '4', subDelay, subGain);
        const y = new Float64Array(Math.max(main.length, sub.length));
        main.forEach((v, i) => (y[i] += v));
        sub.forEach((v, i) => (y[i] += v));
        return y;
      };
      const band = Array.from({ length: 13 }, (_, i) => 80 * 2 ** ((i - 6) / 12));
      const spread = (y) => {
        const db = magnitudeDb(y, [...band, 400, 800]);
        const reference = (db.at(-2) + db.at(-1)) / 2;
        return Math.max(...db.subarray(0, band.length).map((v) => Math.abs(v - reference)));
      };
      const chosen = spread(sumOf(delays[0], delays[1], sign('4')));
      // Distance alone, as a tape measure or the direct sounds give it: the
      // subwoofer's arrival lined up with the main's, as wired.
      const apart = Math.round(directSoundAt(truth[3]) - directSoundAt(truth[0]));
      const naive = spread(apart >= 0 ? sumOf(apart, 0, Math.abs(sign('4'))) : sumOf(0, -apart, Math.abs(sign('4'))));
      t.diagnostic(`sox's chains with the exports: ${chosen.toFixed(2)} dB from the level above the crossover at worst, 57-113 Hz; the direct sounds lined up (the subwoofer's ${apart} samples after the main's, as wired): ${naive.toFixed(2)} dB`);
      assert.ok(chosen <= 1.5, `the sum ${chosen} dB off`);
      assert.ok(naive >= 6, `the system is built so that distance alone fails: ${naive} dB`);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
