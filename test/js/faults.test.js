'use strict';
// Faults of the audio path on the private loopback server: the server killed
// at several points of a pass, restarted between two passes, frozen, killed
// as a pass ends, no server at all, audio.device IDs that do not exist, one audio.device
// measured three times at once, and by two processes at once.
// Every measurement must end in a resolved result or the hardware rejection
// within its deadline (per pass the signal's length plus 5 s, and the 800 ms
// pauses); a pass the server died under must never resolve, since its
// recording would be silence or stale buffers. (A kill 1.5 s into a 4 s pass
// is in sweep-faults.test.js.)

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const { performance } = require('node:perf_hooks');
const { killRigServer, freezeRigServer, thawRigServer, restartRig } = require('../../lib/rig');
const { HARDWARE, useRig, impulseFigures } = require('./fixtures/audio');
const qp = require('../..');
const { startSweep, getAudioDevices } = qp;

const RATE = 48000;
// Opening a stream and the rig's own process handling, beyond the deadline.
const SLACK = 2;

const audio = useRig();
let leftHanging = false; // a measurement that never settled keeps its pool thread
test.after(() => {
  // the failure is reported by now; the stuck call would keep the process alive
  if (leftHanging) setTimeout(() => process.exit(1), 2000).unref();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A server that answers again and a default audio.device to measure on.
async function freshServer() {
  await restartRig(audio.rig);
  audio.refresh();
}

function deadline(duration, passes) {
  return passes * (duration + 5) + (passes - 1) * 0.8 + SLACK;
}

// Starts a measurement at once and tells how it ended and when; one that
// has not settled well past its deadline is reported as such, not awaited.
function measure(args) {
  const started = performance.now();
  const seconds = () => (performance.now() - started) / 1000;
  const limit = deadline(args[2], Math.max(1, args[4] | 0)) + 10;
  let timer;
  const unsettled = new Promise((resolve) => {
    timer = setTimeout(() => {
      leftHanging = true;
      resolve({ outcome: 'unsettled', seconds: seconds() });
    }, limit * 1000);
  });
  const settled = startSweep(...args).then(
    (value) => ({ outcome: 'resolved', value, seconds: seconds() }),
    (e) => ({
      outcome: e instanceof Error && e.message === HARDWARE ? 'hardware' : `rejected: ${e && e.message}`,
      seconds: seconds(),
    }),
  );
  return { started, settled: Promise.race([settled, unsettled]).finally(() => clearTimeout(timer)) };
}

// The outcome is one of `allowed`, within the deadline; a resolved result
// has the shape its arguments ask for.
function check(t, label, r, [duration, signalType, passes, captureRef], allowed) {
  t.diagnostic(`${label}: ${r.outcome} after ${r.seconds.toFixed(2)} s`);
  assert.ok(allowed.includes(r.outcome), `${label}: ${r.outcome}, expected ${allowed.join(' or ')}`);
  const limit = deadline(duration, passes);
  assert.ok(r.seconds < limit, `${label}: settled after ${r.seconds.toFixed(2)} s, deadline ${limit} s`);
  if (r.outcome === 'resolved') {
    const n = Math.floor(duration * RATE);
    assert.equal(r.value.sweepLen, n);
    assert.equal(r.value.mic.length, signalType === 0 ? 2 ** Math.ceil(Math.log2(2 * n)) : n);
    assert.equal('ref' in r.value, captureRef);
    assert.ok(r.value.mic.every(Number.isFinite));
  }
}

// Watches the server's announcements: `ready` once the subscription is
// live (any client connecting is announced), `ended` once `count` playback
// streams have gone, failing after `limit` seconds instead of hanging.
function streamsEnded(count, limit = 15) {
  const sub = spawn('pactl', ['subscribe'], { env: process.env, stdio: ['ignore', 'pipe', 'ignore'] });
  let text = '';
  let seen = 0;
  let onEnd;
  const ended = new Promise((resolve, reject) => {
    onEnd = resolve;
    setTimeout(() => reject(new Error(`the server announced no end of ${count} stream(s) in ${limit} s`)), limit * 1000).unref();
  });
  ended.catch(() => {});
  sub.stdout.on('data', (d) => {
    text += d;
    seen += (String(d).match(/'remove' on sink-input/g) || []).length;
    if (seen >= count) onEnd();
  });
  const ready = (async () => {
    for (let tries = 0; !/on client/.test(text); tries++) {
      if (tries === 50) throw new Error('pactl subscribe announced nothing');
      spawn('pactl', ['info'], { env: process.env, stdio: 'ignore' });
      await sleep(100);
    }
  })();
  return { ended, ready, stop: () => sub.kill() };
}

test('the server killed at any point of a running pass rejects with the hardware text', async (t) => {
  // a 3 s sweep: the null sink takes about 2 s to start, so the pass runs about 5 s
  const args = [3, 0, 1, false];
  for (const at of [0.3, 1.0, 2.5, 3.5]) {
    try {
      const m = measure([audio.device, audio.device, ...args]);
      await sleep(at * 1000);
      const killed = (performance.now() - m.started) / 1000;
      await killRigServer(audio.rig);
      const r = await m.settled;
      check(t, `killed after ${killed.toFixed(2)} s`, r, args, ['hardware']);
      t.diagnostic(`  settled ${(r.seconds - killed).toFixed(2)} s after the kill`);
      // with no server at all every ID is refused, and the listing is still a list
      check(t, '  then with no server', await measure([audio.device, audio.device, 0.2, 2, 1, false]).settled, [0.2, 2, 1, false], ['hardware']);
      assert.ok(Array.isArray(getAudioDevices()));
    } finally {
      await freshServer();
    }
  }
  // and the restarted server measures again
  check(t, 'after the restarts', await measure([audio.device, audio.device, 0.5, 2, 1, true]).settled, [0.5, 2, 1, true], ['resolved']);
});

test('averages 2 with the server restarted or gone between or during the passes', async (t) => {
  const args = [1, 0, 2, false];
  const cases = [
    // [label, when, restart, allowed outcomes]
    // the second pass opens a new stream: on the new server if it is up by then
    ['killed and restarted in the pause', 'pause', true, ['resolved', 'hardware']],
    ['killed in the pause, not restarted', 'pause', false, ['hardware']],
    ['killed and restarted during the first pass', 1.0, true, ['hardware']],
  ];
  for (const [label, when, restart, allowed] of cases) {
    const watch = streamsEnded(1);
    try {
      await watch.ready;
      const m = measure([audio.device, audio.device, ...args]);
      if (when === 'pause') await watch.ended;
      else await sleep(when * 1000);
      const at = (performance.now() - m.started) / 1000;
      await killRigServer(audio.rig);
      if (restart) await restartRig(audio.rig);
      const back = (performance.now() - m.started) / 1000;
      check(t, `${label} (killed at ${at.toFixed(2)} s, ${restart ? `back at ${back.toFixed(2)} s` : 'no server'})`, await m.settled, args, allowed);
    } finally {
      watch.stop();
      await freshServer();
    }
  }
});

test('devices that do not exist are refused with the hardware text', async (t) => {
  const listed = getAudioDevices().map((d) => d.id);
  const past = Math.max(...listed) + 1;
  const cases = [
    // [out, in, label]
    [4e9, audio.device, 'output 4e9'],
    [audio.device, 4e9, 'input 4e9'],
    [past, audio.device, `output ${past} (next after the list)`],
    [audio.device, past, `input ${past} (next after the list)`],
    [0, 0, 'both 0'],
    [2 ** 32 - 1, 2 ** 32 - 1, 'both 2^32 - 1'],
  ];
  const args = [0.5, 0, 3, true];
  const results = await Promise.all(cases.map(([out, input]) => measure([out, input, ...args]).settled));
  // the first pass fails, so the deadline is that of one pass
  results.forEach((r, i) => check(t, cases[i][2], r, [0.5, 0, 1, true], ['hardware']));
});

test('a frozen server: the pass is given up at its deadline, and the server back measures again', async (t) => {
  // a 2 s sweep frozen 3 s into its pass (the null sink starts in about 2 s)
  const args = [2, 0, 1, false];
  for (let round = 0; round < 3; round++) {
    try {
      const m = measure([audio.device, audio.device, ...args]);
      await sleep(3000);
      freezeRigServer(audio.rig);
      const r = await m.settled;
      check(t, `round ${round + 1}: frozen at 3 s`, r, args, ['hardware']);
      if (round === 0) {
        // while it is frozen: a new call is given up at its own deadline, the listing comes back empty
        check(t, '  a call while frozen', await measure([audio.device, audio.device, 0.2, 2, 1, false]).settled, [0.2, 2, 1, false], ['hardware']);
        const listed = performance.now();
        const list = getAudioDevices();
        const took = (performance.now() - listed) / 1000;
        t.diagnostic(`  listing while frozen: ${list.length} devices after ${took.toFixed(2)} s`);
        assert.ok(Array.isArray(list) && took < 5, `listing took ${took.toFixed(2)} s`);
      }
      thawRigServer(audio.rig);
      check(t, '  thawed', await measure([audio.device, audio.device, 0.5, 2, 1, false]).settled, [0.5, 2, 1, false], ['resolved']);
    } finally {
      thawRigServer(audio.rig);
      await freshServer();
    }
  }
});

test('the server killed just as a pass ends: settled within the deadline, then measuring again', async (t) => {
  // 2 passes of a 1 s sweep; the first pass ends about 2.9 s in
  const args = [1, 0, 2, false];
  for (let round = 0; round < 4; round++) {
    try {
      const m = measure([audio.device, audio.device, ...args]);
      await sleep(2900);
      await killRigServer(audio.rig);
      check(t, `round ${round + 1}: killed at 2.9 s`, await m.settled, args, ['hardware']);
    } finally {
      await freshServer();
    }
    check(t, '  restarted', await measure([audio.device, audio.device, 0.5, 2, 1, false]).settled, [0.5, 2, 1, false], ['resolved']);
  }
});

test('measure(): the server killed as a later pass starts is the stream failing, not the analysis', { timeout: 120000 }, async (t) => {
  // The library calls back at full speed once its reads fail; taken as
  // recording, those stale buffers overran the frames and the failure read
  // "the analysis fell behind the recording" (10 of 10 at pass 2).
  for (const killAt of [1, 2]) {
    try {
      let killing = null;
      const r = await qp
        .measure({
          output: audio.device,
          input: audio.device,
          durationSec: 1,
          passes: 3,
          tailSec: 0.3,
          onProgress: (p) => {
            if (p.pass === killAt && !killing) killing = killRigServer(audio.rig);
          },
        })
        .then(
          () => 'resolved',
          (e) => e.message,
        );
      await killing;
      t.diagnostic(`killed as pass ${killAt + 1} started: ${r}`);
      assert.match(r, /^measure: the audio stream failed; /);
      assert.doesNotMatch(r, /unable to synchronize/);
    } finally {
      await freshServer();
    }
  }
});

test('measurements of one device at once take turns, each with a clean impulse at the latency', async (t) => {
  // Alone on the rig a sweep reads about 0.6 to 0.8 at 2076 to 2103 samples
  // (a buffer later after a start-up underrun); mixed with another stream,
  // near 0.1, every time. On two loaded cores the rig now and then damages a
  // sweep with an underrun of its own (startSweep keeps RtAudio's default
  // buffering), so a clean round of three in three rounds will do: mixing
  // spoils them all.
  const rounds = [];
  for (let round = 1; round <= 3; round++) {
    const started = performance.now();
    const runs = await Promise.all([0, 1, 2].map(() => startSweep(audio.device, audio.device, 1, 0, 1, false)));
    const seconds = (performance.now() - started) / 1000;
    const peaks = runs.map((r) => impulseFigures(r.mic, 20000));
    t.diagnostic(`round ${round}: three 1 s sweeps in ${seconds.toFixed(2)} s; peaks ${peaks.map((p) => `${p.peak.toFixed(3)} at ${p.at}`).join(', ')}`);
    assert.ok(seconds < 3 * deadline(1, 1), `took ${seconds.toFixed(2)} s`);
    rounds.push(peaks);
    if (peaks.every((p) => p.peak > 0.4 && p.at > 1500 && p.at < 6000)) return;
  }
  assert.fail(`no clean round: ${JSON.stringify(rounds)}`);
});

test('two names of one device ("default" and "pulse") at once take turns too', async (t) => {
  const devices = getAudioDevices();
  const named = (name) => devices.find((d) => d.nameRaw.toString() === name);
  const [fallback, server] = [named('Default ALSA Device'), named('PulseAudio Sound Server')];
  if (!fallback || !server) return t.skip('the rig lists no such pair here');
  const runs = await Promise.all([fallback, server].map((d) => startSweep(d.id, d.id, 1, 0, 1, false)));
  const peaks = runs.map((r) => impulseFigures(r.mic, 20000));
  t.diagnostic(`peaks ${peaks.map((p) => `${p.peak.toFixed(3)} at ${p.at}`).join(', ')}`);
  // mixed, they read 0.30, 0.69 and 0.12 where one alone reads 0.76
  for (const p of peaks) assert.ok(p.peak > 0.4, `peak ${p.peak}`);
});

test('two names of one device measured at once in a fresh process take turns, after listAudioDevices() alone and without any listing', { timeout: 180000 }, async (t) => {
  // Before, the asynchronous listing noted the pair in a queue no
  // measurement used, and with no listing nothing noted it: the two mixed
  // (54 dB off a flat loopback).
  const devices = getAudioDevices();
  const named = (name) => devices.find((d) => d.nameRaw.toString() === name);
  const pair = [named('Default ALSA Device'), named('PulseAudio Sound Server')];
  if (!pair[0] || !pair[1]) return t.skip('the rig lists no such pair here');
  for (const listing of ['listAudioDevices', 'none']) {
    // The IDs are the library's, the same in every process for the same devices.
    const child = `
      const qp = require(${JSON.stringify(path.resolve(__dirname, '..', '..'))});
      (async () => {
        if (${JSON.stringify(listing)} === 'listAudioDevices') await qp.listAudioDevices();
        const runs = await Promise.all(${JSON.stringify(pair.map((d) => d.id))}.map((id) => qp.measure({ output: id, input: id, durationSec: 2, tailSec: 0.3, retries: 0 }).then(
          (m) => { let worst = 0; m.response.freqs.forEach((f, i) => { if (f >= 20 && f <= 20000) worst = Math.max(worst, Math.abs(m.response.magnitudeDb[i])); }); return worst; },
          (e) => e.message)));
        console.log(JSON.stringify({ runs }));
      })();`;
    const out = await new Promise((resolve, reject) => {
      const p = spawn(process.execPath, ['-e', child], { env: process.env, stdio: ['ignore', 'pipe', 'inherit'] });
      let text = '';
      p.stdout.on('data', (d) => (text += d));
      p.on('close', (code) => (code === 0 ? resolve(JSON.parse(text.trim().split('\n').pop())) : reject(new Error(`exit ${code}: ${text}`))));
    });
    t.diagnostic(`${listing}: dB from flat ${out.runs.join(', ')}`);
    for (const worst of out.runs) assert.ok(typeof worst === 'number' && worst < 0.01, `${listing}: ${worst}`);
  }
});

test('two processes of one user measuring on one audio service take turns: both flat, one after the other; a runtime directory open to others holds no lock', { timeout: 120000 }, async (t) => {
  const fs = require('node:fs');
  const os = require('node:os');
  // Mixed, each recorded the other's sweep too: both resolved 43 dB off a
  // flat loopback, with only "the input clipped" to say so.
  const child = `
    const qp = require(${JSON.stringify(path.resolve(__dirname, '..', '..'))});
    (async () => {
      const id = qp.getAudioDevices().find((d) => d.isDefaultOutput).id;
      const m = await qp.measure({ output: id, input: id, durationSec: 2, tailSec: 0.3 });
      let worst = 0;
      m.response.freqs.forEach((f, i) => { if (f >= 20 && f <= 20000) worst = Math.max(worst, Math.abs(m.response.magnitudeDb[i])); });
      console.log(JSON.stringify({ worst }));
    })();`;
  const measureIn = (runtime) =>
    new Promise((resolve, reject) => {
      const p = spawn(process.execPath, ['-e', child], { env: { ...process.env, XDG_RUNTIME_DIR: runtime }, stdio: ['ignore', 'pipe', 'inherit'] });
      let out = '';
      p.stdout.on('data', (d) => (out += d));
      p.on('close', (code) => (code === 0 ? resolve(JSON.parse(out.trim().split('\n').pop())) : reject(new Error(`exit ${code}: ${out}`))));
    });
  const dir = (mode) => {
    const d = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-runtime-'));
    fs.chmodSync(d, mode);
    return d;
  };
  const [own, apart, open] = [dir(0o700), dir(0o700), dir(0o777)];
  try {
    // The control: two runtime directories are two locks, so the two mix,
    // as they did before there was a lock: the test sees mixing.
    const mixed = await Promise.all([measureIn(own), measureIn(apart)]);
    const [a, b] = await Promise.all([measureIn(own), measureIn(own)]);
    t.diagnostic(`one lock: ${a.worst.toExponential(2)} and ${b.worst.toExponential(2)} dB from flat; two locks: ${mixed.map((m) => m.worst.toFixed(1)).join(' and ')} dB`);
    assert.ok(mixed.some((m) => m.worst > 1), `the control did not mix: ${mixed.map((m) => m.worst)}`);
    assert.ok(a.worst < 0.01 && b.worst < 0.01, `${a.worst} and ${b.worst} dB from flat`);
    assert.equal(fs.readdirSync(own).filter((f) => f.endsWith('.lock')).length, 1);
    await measureIn(open);
    assert.deepEqual(fs.readdirSync(open), [], 'a name others may take is not used');
  } finally {
    for (const d of [own, apart, open]) fs.rmSync(d, { recursive: true, force: true });
  }
});

test('measure() and startSweep of one device at once take turns too', { timeout: 180000 }, async (t) => {
  // Each module file's measurements queue in QuorvexProfiler.node's queue, handed over at load.
  // Mixed with a sweep, the one pass allowed is rejected (underruns) or its
  // noise floor rises by tens of dB, every time; alone, the rig now and then
  // rejects a pass for an underrun of its own, so a clean round of three will do.
  const failures = [];
  for (let round = 1; round <= 3; round++) {
    const [sweep, measured, after] = await Promise.allSettled([
      startSweep(audio.device, audio.device, 1, 0, 1, false),
      qp.measure({ output: audio.device, input: audio.device, durationSec: 1, tailSec: 0.2, retries: 0 }),
      startSweep(audio.device, audio.device, 1, 0, 1, false),
    ]);
    const peaks = [sweep, after].map((r) => (r.status === 'fulfilled' ? impulseFigures(r.value.mic, 20000).peak : 0));
    const m = measured.value;
    const figures = m ? `${JSON.stringify(m.passes)}, peak-to-noise ${m.peakToNoiseDb.toFixed(1)} dB` : measured.reason.message;
    t.diagnostic(`round ${round}: sweeps' peaks ${peaks.map((p) => p.toFixed(3)).join(', ')}; measure(): ${figures}`);
    if (peaks.every((p) => p > 0.4) && m && m.passes.every((p) => p.accepted) && m.peakToNoiseDb > 70) return;
    failures.push(`round ${round}: peaks ${peaks.join(', ')}; measure(): ${figures}`);
  }
  assert.fail(failures.join('\n'));
});

// In a process of its own with a pool of `pool` threads: two sweeps of one
// device (one plays, one waits) and a measure() waiting behind them; then
// `step`. Prints the order in which things settled.
const waitingChild = (pool, step) => `
  const m = require(process.env.QUORVEX_ROOT);
  const d = m.getAudioDevices().find((x) => x.isDefaultOutput).id;
  const order = [];
  const sweeps = [0, 1].map((i) => m.startSweep(d, d, 1, 0, 1, false).then(() => order.push('sweep ' + i)));
  const controller = new AbortController();
  const waiting = m.measure({ output: d, input: d, durationSec: 1, signal: controller.signal })
    .then(() => order.push('measure resolved'), (e) => order.push('measure ' + e.name));
  setTimeout(async () => {
    ${step}
    await Promise.allSettled([...sweeps, waiting]);
    console.log(JSON.stringify(order));
  }, 300);
`;

test('measurements waiting for a device hold no pool thread', { timeout: 120000 }, async (t) => {
  const cases = [
    // [pool threads, what the child does while the first sweep plays, what settles before it]
    [2, "await m.computeWavelet(new Float64Array(4800), 48000); order.push('level map');", 'level map'],
    [1, 'controller.abort();', 'measure AbortError'],
  ];
  for (const [pool, step, before] of cases) {
    const out = await new Promise((resolve, reject) => {
      const child = spawn(process.execPath, ['-e', waitingChild(pool, step)], {
        env: { ...process.env, UV_THREADPOOL_SIZE: String(pool), QUORVEX_ROOT: path.resolve(__dirname, '..', '..') },
        stdio: ['ignore', 'pipe', 'inherit'],
      });
      let stdout = '';
      child.stdout.on('data', (d) => (stdout += d));
      child.on('exit', (code) => (code === 0 ? resolve(stdout) : reject(new Error(`child exit ${code}: ${stdout}`))));
    });
    const order = JSON.parse(out.trim().split('\n').pop());
    t.diagnostic(`${pool} pool thread(s), ${step.split(';')[0]}: ${order.join(', ')}`);
    assert.deepEqual(order.filter((e) => e.startsWith('sweep')), ['sweep 0', 'sweep 1']);
    assert.ok(order.indexOf(before) < order.indexOf('sweep 0'), `${before} after the first sweep: ${order}`);
  }
});
