'use strict';
// Test audio rig: a private PulseAudio server (lib/audio-rig.sh) whose
// variables are put into this process's environment, so a native module
// loaded afterwards finds it through ALSA "default" or libpulse.

const { execFile, execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const SCRIPT = path.join(__dirname, 'audio-rig.sh');
const MARKER = '.quorvex-rig';
const VARS = [
  'PULSE_SERVER',
  'PULSE_RUNTIME_PATH',
  'PULSE_CLIENTCONFIG',
  'PULSE_COOKIE',
  'ALSA_CONFIG_PATH',
  'QUORVEX_RIG_PID',
  'QUORVEX_RIG_DIR',
];
const SYNC_STOP_MS = 3000;

const live = new Set(); // rigs and no-server dirs to clean up at exit
let savedEnv = null; // process.env before the first rig changed it

function parseExports(text) {
  const vars = {};
  for (const line of text.split('\n')) {
    const m = /^export ([A-Z_][A-Z0-9_]*)='(.*)'$/.exec(line);
    if (m) vars[m[1]] = m[2].replace(/'\\''/g, "'");
  }
  return vars;
}

function runScript(args, extraEnv = {}) {
  return new Promise((resolve, reject) => {
    execFile(
      'bash',
      [SCRIPT, ...args],
      { env: { ...process.env, ...extraEnv }, timeout: 60000 },
      (err, stdout, stderr) => {
        if (err) {
          err.message = `audio-rig.sh ${args.join(' ')} failed: ${stderr.trim() || err.message}`;
          reject(err);
        } else {
          resolve(stdout);
        }
      },
    );
  });
}

// Unset variables fall back to what the process had before any rig, so a
// rig without an ALSA config doesn't inherit a previous rig's path.
function applyEnv(vars) {
  if (!savedEnv) {
    savedEnv = {};
    for (const k of VARS) savedEnv[k] = process.env[k];
  }
  for (const k of VARS) {
    const v = k in vars ? vars[k] : savedEnv[k];
    if (v === undefined) delete process.env[k];
    else process.env[k] = v;
  }
}

function restoreEnv() {
  if (!savedEnv) return;
  for (const k of VARS) {
    if (savedEnv[k] === undefined) delete process.env[k];
    else process.env[k] = savedEnv[k];
  }
  savedEnv = null;
}

// A zombie still answers kill(pid, 0); in containers PID 1 may reap late.
function isAlive(pid) {
  if (!pid) return false;
  try {
    process.kill(pid, 0);
  } catch (e) {
    return e.code === 'EPERM';
  }
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
    return state !== 'Z' && state !== 'X';
  } catch {
    return false;
  }
}

// Guards against signalling a recycled PID.
function isOurProcess(pid, needle) {
  if (!isAlive(pid)) return false;
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(needle);
  } catch {
    return true; // no procfs: trust the PID
  }
}

const isOurServer = (pid, dir) => isOurProcess(pid, `${dir}/`);

function sleepSync(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitGone(pid, limitMs) {
  for (let waited = 0; isAlive(pid); waited += 20) {
    if (waited >= limitMs) return false;
    await sleep(20);
  }
  return true;
}

function readPid(file) {
  try {
    return Number(fs.readFileSync(file, 'utf8').trim()) || 0;
  } catch {
    return 0;
  }
}

function killWatchdog(dir) {
  const wpid = readPid(path.join(dir, 'watchdog.pid'));
  if (isOurProcess(wpid, 'audio-rig.sh')) {
    try {
      process.kill(wpid, 'SIGTERM');
    } catch {}
  }
}

function removeDir(dir) {
  if (dir && fs.existsSync(path.join(dir, MARKER))) {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Used from the 'exit' handler, where nothing asynchronous runs any more.
function stopSync(rig) {
  if (rig.dir) killWatchdog(rig.dir);
  if (rig.pid && isOurServer(rig.pid, rig.dir)) {
    try {
      process.kill(rig.pid, 'SIGTERM');
    } catch {}
    for (let t = 0; t < SYNC_STOP_MS && isAlive(rig.pid); t += 20) sleepSync(20);
    if (isAlive(rig.pid)) {
      try {
        process.kill(rig.pid, 'SIGKILL');
      } catch {}
    }
  }
  removeDir(rig.dir);
}

process.on('exit', () => {
  for (const rig of live) {
    try {
      stopSync(rig);
    } catch {}
  }
  live.clear();
});

function adopt(rig, vars) {
  rig.env = vars;
  rig.dir = vars.QUORVEX_RIG_DIR;
  rig.pid = Number(vars.QUORVEX_RIG_PID) || 0;
  applyEnv(vars);
}

// Starts a private server and points this process at it. stop() is for
// after() hooks; the exit handler (and, for crashes or signals, the script's
// watchdog on this PID) cover the rest.
async function startRig(options = {}) {
  const args = ['start'];
  if (options.dir) args.push(options.dir);
  const env = { QUORVEX_RIG_OWNER_PID: String(process.pid) };
  if (options.rate) env.QUORVEX_RIG_RATE = String(options.rate);
  const out = await runScript(args, env);
  const rig = { dir: null, pid: 0, env: {} };
  adopt(rig, parseExports(out));
  if (!rig.dir || !rig.pid) throw new Error(`audio-rig.sh start printed no rig:\n${out}`);
  live.add(rig);
  rig.stop = async () => {
    if (!live.has(rig)) return;
    live.delete(rig);
    await runScript(['stop', rig.dir]);
    if (process.env.QUORVEX_RIG_DIR === rig.dir) restoreEnv();
  };
  return rig;
}

// SIGKILLs the server (the directory and socket path stay) and waits until
// the process is really gone.
async function killRigServer(rig) {
  const { pid } = rig;
  if (!isOurServer(pid, rig.dir)) throw new Error(`rig server ${pid} is not running`);
  process.kill(pid, 'SIGKILL');
  if (!(await waitGone(pid, 10000))) throw new Error(`rig server ${pid} survived SIGKILL`);
}

// SIGSTOP / SIGCONT the server: an audio service that hangs, and comes back.
function freezeRigServer(rig) {
  if (!isOurServer(rig.pid, rig.dir)) throw new Error(`rig server ${rig.pid} is not running`);
  process.kill(rig.pid, 'SIGSTOP');
}
function thawRigServer(rig) {
  if (isOurServer(rig.pid, rig.dir)) process.kill(rig.pid, 'SIGCONT');
}

// Stops the server if it still runs and starts a new one on the same socket
// path; rig.pid and the environment are updated.
async function restartRig(rig) {
  if (!live.has(rig)) throw new Error('restartRig: rig was stopped');
  killWatchdog(rig.dir);
  if (isOurServer(rig.pid, rig.dir)) {
    process.kill(rig.pid, 'SIGCONT'); // a frozen server would not see the SIGTERM
    process.kill(rig.pid, 'SIGTERM');
    if (!(await waitGone(rig.pid, 5000))) {
      process.kill(rig.pid, 'SIGKILL');
      await waitGone(rig.pid, 5000);
    }
  }
  const out = await runScript(['start', rig.dir], { QUORVEX_RIG_OWNER_PID: String(process.pid) });
  adopt(rig, parseExports(out));
  return rig;
}

// No server at all: PULSE_SERVER names a socket that doesn't exist and
// autospawn is off, so libpulse fails at once instead of starting one.
function noServerEnv() {
  const out = execFileSync('bash', [SCRIPT, 'none'], {
    encoding: 'utf8',
    timeout: 60000,
    env: { ...process.env, QUORVEX_RIG_OWNER_PID: String(process.pid) },
  });
  const vars = parseExports(out);
  if (!vars.QUORVEX_RIG_DIR) throw new Error(`audio-rig.sh none printed nothing:\n${out}`);
  live.add({ dir: vars.QUORVEX_RIG_DIR, pid: 0 });
  applyEnv(vars);
  return vars;
}

// pactl against the rig's server; its output, trimmed.
function rigPactl(rig, ...args) {
  return execFileSync('pactl', args, { env: { ...process.env, ...rig.env }, encoding: 'utf8', timeout: 30000 }).trim();
}

// Another program playing on the rig's sink, as a desktop often has one: a
// silent stream (a null source looped into the sink) that asks for
// `latencyMs`. The sink then renders in blocks that short, as a sound card
// does; alone, the null sink renders 2 s ahead while nobody asks for less,
// and a capture opened meanwhile waits for the end of that block. Resolves
// once the monitor delivers in real time; returns a function that takes the
// stream away.
async function addSilentPlayer(rig, latencyMs = 20) {
  const modules = [rigPactl(rig, 'load-module', 'module-null-source', 'source_name=quorvex_silence', 'channels=1')];
  modules.push(rigPactl(rig, 'load-module', 'module-loopback', 'source=quorvex_silence', 'sink=quorvex_rig', `latency_msec=${latencyMs}`, 'source_dont_move=1', 'sink_dont_move=1'));
  const remove = () => {
    for (const index of [...modules].reverse()) rigPactl(rig, 'unload-module', index);
  };
  try {
    await untilMonitorFlows({ ...process.env, ...rig.env });
  } catch (e) {
    remove();
    throw e;
  }
  return remove;
}

// A quarter second of the monitor, read as it comes: it takes that long only
// once the block the sink was in has ended.
function untilMonitorFlows(env) {
  return untilBlocks(env, 'quorvex_rig.monitor', () => true, 5000, "the rig's monitor delivered nothing for 5 s");
}

// Reads `device` on the rig as it comes, in 50 ms blocks of mono float
// samples, until five blocks in a row pass `ok`; rejects with `failure`
// after `timeoutMs`.
function untilBlocks(env, device, ok, timeoutMs, failure) {
  const block = 2400;
  const needed = 5;
  return new Promise((resolve, reject) => {
    const rec = spawn('parec', [`--device=${device}`, '--raw', '--format=float32le', '--rate=48000', '--channels=1', '--latency-msec=20'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
    let pending = Buffer.alloc(0);
    let passed = 0;
    let done = false;
    const timer = setTimeout(() => finish(new Error(failure)), timeoutMs);
    function finish(error) {
      if (done) return;
      done = true;
      clearTimeout(timer);
      rec.kill('SIGKILL');
      if (error) reject(error);
      else resolve();
    }
    rec.stdout.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      while (!done && pending.length >= block * 4) {
        const samples = new Float32Array(pending.buffer.slice(pending.byteOffset, pending.byteOffset + block * 4));
        pending = pending.subarray(block * 4);
        passed = ok(samples) ? passed + 1 : 0;
        if (passed >= needed) finish();
      }
    });
    rec.on('error', finish);
  });
}

module.exports = { startRig, addSilentPlayer, untilBlocks, rigPactl, noServerEnv, killRigServer, freezeRigServer, thawRigServer, restartRig, isAlive };
