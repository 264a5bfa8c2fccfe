'use strict';
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startRig, noServerEnv, killRigServer, restartRig, isAlive } = require('../../lib/rig');

const RATE = 48000;
const SINK = 'quorvex_rig';

// The timeout only turns a hang into a failure; nothing here measures time.
function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: 20000 });
  if (r.error) throw r.error;
  return r;
}

function pactl(...args) {
  const r = run('pactl', args);
  assert.equal(r.status, 0, `pactl ${args.join(' ')} failed: ${r.stderr}`);
  return r.stdout;
}

function field(info, name) {
  const m = new RegExp(`^${name}: (.*)$`, 'm').exec(info);
  return m && m[1];
}

// 1 kHz on the left at 0.5, right channel -0.5 x left: a swap, a mix or a
// gain on the way would change the ratio. The silent lead-in absorbs what
// the monitor drops when a new stream starts on an idle null sink (the
// already-sent part of its rewind, up to about one capture buffer).
function stereoTone(leadIn, frames) {
  const s = new Float32Array((leadIn + frames) * 2);
  for (let i = 0; i < frames; i++) {
    const v = 0.5 * Math.sin((2 * Math.PI * 1000 * i) / RATE);
    s[2 * (leadIn + i)] = v;
    s[2 * (leadIn + i) + 1] = -0.5 * v;
  }
  return s;
}

const countAbove = (s, thr) => {
  let n = 0;
  for (let i = 0; i < s.length; i += 2) if (Math.abs(s[i]) > thr) n++;
  return n;
};

// Records ALSA "default" until asked to stop; waits are driven by how much
// audio has arrived, not by the clock.
function recorder() {
  const child = spawn('arecord', [
    ...['-q', '-D', 'default', '-t', 'raw', '-f', 'FLOAT_LE', '-r', String(RATE), '-c', '2'],
    ...['--period-time=10000', '--buffer-time=40000'], // small capture buffer: small start loss
  ]);
  const chunks = [];
  let bytes = 0;
  let stderr = '';
  let waiter = null;
  let exited = null;
  const check = () => {
    if (!waiter) return;
    if (bytes >= waiter.bytes) waiter.resolve();
    else if (exited) waiter.reject(new Error(`arecord exited (${exited}): ${stderr}`));
    else return;
    waiter = null;
  };
  child.stdout.on('data', (c) => {
    chunks.push(c);
    bytes += c.length;
    check();
  });
  child.stderr.on('data', (c) => (stderr += c));
  child.on('exit', (code, sig) => {
    exited = `code ${code}, signal ${sig}`;
    check();
  });
  return {
    get bytes() {
      return bytes;
    },
    waitFor(n) {
      return new Promise((resolve, reject) => {
        waiter = { bytes: n, resolve, reject };
        check();
      });
    },
    stop() {
      child.kill('SIGKILL');
      const all = Buffer.concat(chunks);
      const usable = all.length - (all.length % 8);
      const copy = new Uint8Array(all.subarray(0, usable)); // aligned for Float32Array
      return new Float32Array(copy.buffer);
    },
  };
}

function play(samples) {
  return new Promise((resolve, reject) => {
    const child = spawn('aplay', ['-q', '-D', 'default', '-t', 'raw', '-f', 'FLOAT_LE', '-r', String(RATE), '-c', '2']);
    let stderr = '';
    child.stderr.on('data', (c) => (stderr += c));
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`aplay exited ${code}: ${stderr}`))));
    child.stdin.end(Buffer.from(samples.buffer));
  });
}

describe('audio rig', () => {
  let rig;
  before(async () => {
    rig = await startRig();
  });
  after(() => rig && rig.stop());

  it('runs a private server with the null sink and its monitor as defaults', () => {
    const info = pactl('info');
    assert.equal(field(info, 'Server String'), `unix:${rig.dir}/native`);
    assert.equal(process.env.PULSE_SERVER, `unix:${rig.dir}/native`);
    assert.equal(field(info, 'Default Sink'), SINK);
    assert.equal(field(info, 'Default Source'), `${SINK}.monitor`);
    const spec = (kind, name) =>
      pactl('list', 'short', kind)
        .split('\n')
        .map((l) => l.split('\t'))
        .find((f) => f[1] === name)?.[3];
    assert.equal(spec('sinks', SINK), 'float32le 2ch 48000Hz');
    assert.equal(spec('sources', `${SINK}.monitor`), 'float32le 2ch 48000Hz');
    assert.ok(isAlive(rig.pid));
  });

  it("keeps clients out of the user's HOME", () => {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'rig-home-'));
    try {
      const r = spawnSync('pactl', ['info'], { env: { ...process.env, HOME: home }, timeout: 20000 });
      assert.equal(r.status, 0, String(r.stderr));
      assert.deepEqual(fs.readdirSync(home), []);
    } finally {
      fs.rmSync(home, { recursive: true, force: true });
    }
  });

  it('returns what ALSA "default" plays through the monitor, bit for bit', async () => {
    const tone = stereoTone(RATE / 2, RATE / 4);
    const rec = recorder();
    await rec.waitFor(1); // capture stream is connected and flowing
    await play(tone);
    await rec.waitFor(rec.bytes + RATE * 8); // one more second after the drain
    const got = rec.stop();

    let maxL = 0;
    let worst = 0;
    for (let i = 0; i < got.length; i += 2) {
      maxL = Math.max(maxL, Math.abs(got[i]));
      worst = Math.max(worst, Math.abs(got[i + 1] + 0.5 * got[i]));
    }
    assert.ok(Math.abs(maxL - 0.5) < 1e-6, `recorded peak ${maxL}, expected 0.5`);
    assert.ok(worst < 1e-6, `right channel is not -0.5 x left (error ${worst})`);
    // Same number of loud samples: nothing dropped, repeated or resampled.
    assert.equal(countAbove(got, 0.01), countAbove(tone, 0.01));
  });

  it('can lose its server and get it back on the same socket', async () => {
    const { pid } = rig;
    const server = process.env.PULSE_SERVER;
    await killRigServer(rig);
    assert.equal(isAlive(pid), false);
    assert.notEqual(run('pactl', ['info']).status, 0);
    await restartRig(rig);
    assert.notEqual(rig.pid, pid);
    assert.equal(process.env.PULSE_SERVER, server);
    assert.equal(field(pactl('info'), 'Default Sink'), SINK);
  });
});

describe('rig stop', () => {
  it('ends the server and removes its directory', async () => {
    const before = process.env.PULSE_SERVER;
    const rig = await startRig();
    assert.ok(isAlive(rig.pid));
    await rig.stop();
    assert.equal(isAlive(rig.pid), false);
    assert.equal(fs.existsSync(rig.dir), false);
    assert.equal(process.env.PULSE_SERVER, before);
  });
});

describe('a test process killed outright', () => {
  it('leaves no server and no folder behind, frozen or killed server included', { timeout: 60000 }, async () => {
    const rigPath = path.resolve(__dirname, '..', '..', 'lib', 'rig.js');
    const cases = [
      // what the child does with its server before it is killed
      'nothing',
      'freeze',
      'kill',
    ];
    for (const what of cases) {
      const child = spawn(
        process.execPath,
        [
          '-e',
          `const r = require(${JSON.stringify(rigPath)});
           (async () => {
             const rig = await r.startRig();
             const none = r.noServerEnv();
             if (${JSON.stringify(what)} === 'freeze') r.freezeRigServer(rig);
             if (${JSON.stringify(what)} === 'kill') await r.killRigServer(rig);
             console.log(JSON.stringify({ dirs: [rig.dir, none.QUORVEX_RIG_DIR], pid: rig.pid }));
             setInterval(() => {}, 1000);
           })();`,
        ],
        { stdio: ['ignore', 'pipe', 'inherit'] },
      );
      const line = await new Promise((resolve) => child.stdout.once('data', (d) => resolve(String(d))));
      const { dirs, pid } = JSON.parse(line);
      child.kill('SIGKILL');
      let left = dirs;
      for (let i = 0; i < 150 && (left.length || isAlive(pid)); i++) {
        await new Promise((r) => setTimeout(r, 100));
        left = dirs.filter((d) => fs.existsSync(d));
      }
      assert.deepEqual(left, [], `${what}: left behind`);
      assert.equal(isAlive(pid), false, `${what}: server ${pid} still running`);
    }
  });
});

describe('no-server mode', () => {
  it('makes clients fail at once without starting a server', () => {
    const env = noServerEnv();
    const socket = env.PULSE_SERVER.replace(/^unix:/, '');
    assert.equal(process.env.PULSE_SERVER, env.PULSE_SERVER);
    assert.equal(fs.existsSync(socket), false);
    const r = run('pactl', ['info']);
    assert.notEqual(r.status, 0);
    assert.match(r.stderr, /Connection refused|No such file|Connection failure/);
    // Nothing was autospawned into the runtime dir.
    assert.equal(fs.existsSync(socket), false);
    assert.equal(fs.existsSync(path.join(env.PULSE_RUNTIME_PATH, 'native')), false);
  });
});
