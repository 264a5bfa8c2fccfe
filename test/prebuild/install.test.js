'use strict';
// The npm tarball with its prebuilt binaries, installed into an empty project
// by an npm whose PATH holds only node and npm (no compiler, make or cmake),
// then used through the installed package's own loader on each platform it
// ships for: here, in node.exe under Wine, and in the arm64 node under
// qemu-user. QUORVEX_NODE_WIN and QUORVEX_NODE_ARM64 name those two node
// executables (scripts/prebuild-test.sh fetches them).

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { noServerEnv, startRig } = require('../../lib/rig');

const root = path.resolve(__dirname, '..', '..');
const probe = path.join(__dirname, 'probe.js');
const PLATFORMS = ['linux-x64', 'linux-arm64', 'win32-x64'];
const DEBIAN_LINE = 'sudo apt-get install -y build-essential cmake pkg-config libasound2-dev libpulse-dev';
const HARDWARE = 'Hardware-Fehler: Konnte Audio-Stream nicht oeffnen.';

function which(command) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    const file = path.join(dir, command);
    if (dir && fs.existsSync(file)) return fs.realpathSync(file);
  }
  throw new Error(`${command} not found on PATH`);
}

function run(command, args, options = {}) {
  const r = spawnSync(command, args, { encoding: 'utf8', maxBuffer: 1 << 26, ...options });
  if (r.error) throw r.error;
  return r;
}

// The probe's JSON line, as any platform's node printed it.
function parseProbe(r, what) {
  assert.equal(r.status, 0, `${what} failed:\n${r.stdout}\n${r.stderr}`);
  return JSON.parse(r.stdout.trim().split('\n').pop());
}

function assertWorks(result, platform, shipped) {
  assert.equal(result.platform, platform);
  assert.deepEqual(result.shipped.sort(), shipped[platform].map((n) => `${n}-${platform}`), 'module files that load');
  // Every module file came from this platform's prebuilds, none from a build.
  assert.ok(result.loaded.includes(`prebuilds/QuorvexProfiler-${platform}/node-napi-v8.node`), result.loaded.join(', '));
  for (const f of result.loaded) assert.match(f, new RegExp(`^prebuilds/[^/]+-${platform}/node-napi-v8\\.node$`));
  for (const f of ['getAudioDevices', 'startSweep', 'computeWavelet', 'generateFirLite']) assert.ok(result.keys.includes(f), f);
  assert.equal(result.fir.numTaps, 1001);
  assert.equal(Buffer.from(result.fir.taps, 'base64').length, 1001 * 8);
  assert.deepEqual([result.wavelet.numFreqs, result.wavelet.numTimes], [80, 200]);
  assert.ok(Array.isArray(result.devices));
  assert.equal(result.sweep, HARDWARE);
}

function doubles(base64) {
  const b = Buffer.from(base64, 'base64');
  return Array.from({ length: b.length / 8 }, (_, i) => b.readDoubleLE(8 * i));
}

// "identical", or how many values differ and by how much at most.
function compare(a, b) {
  const x = doubles(a);
  const y = doubles(b);
  if (x.length !== y.length) return `lengths ${x.length} and ${y.length}`;
  const diff = x.map((v, i) => Math.abs(v - y[i])).filter((d) => d !== 0 || Number.isNaN(d));
  return diff.length === 0 ? 'identical' : `${diff.length} of ${x.length} values differ, by up to ${Math.max(...diff)}`;
}

describe('the tarball with prebuilt binaries', () => {
  let work;
  let tarball;
  let files;
  let shipped; // platform → the module names with a binary for it
  let bareEnv;
  let installed;
  let runEnv;
  let installLog;

  // npm run with the bare PATH; npm starts its scripts through /bin/sh by path.
  const npm = (args, cwd, env = {}) =>
    run('npm', [...args, '--script-shell=/bin/sh', '--foreground-scripts'], { cwd, env: { ...bareEnv, ...env } });

  before(() => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-prebuilt-'));
    const packed = run(which('npm'), ['pack', '--json', '--pack-destination', work], { cwd: root });
    assert.equal(packed.status, 0, packed.stderr);
    const [info] = JSON.parse(packed.stdout);
    tarball = path.join(work, info.filename);
    files = info.files.map((f) => f.path);
    shipped = {};
    for (const f of files) {
      const m = /^prebuilds\/(.+)-([a-z0-9]+-[a-z0-9]+)\/node-napi-v8\.node$/.exec(f);
      if (m) (shipped[m[2]] ||= []).push(m[1]);
    }
    for (const names of Object.values(shipped)) names.sort();

    const bin = path.join(work, 'bin');
    fs.mkdirSync(bin);
    fs.symlinkSync(process.execPath, path.join(bin, 'node'));
    fs.symlinkSync(which('npm'), path.join(bin, 'npm'));
    bareEnv = { PATH: bin, HOME: process.env.HOME, TMPDIR: os.tmpdir() };

    const project = path.join(work, 'project');
    fs.mkdirSync(project);
    const manifest = { name: 'quorvex-prebuilt-check', version: '1.0.0', private: true };
    fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify(manifest, null, 2));
    const r = npm(['install', '--no-audit', '--no-fund', tarball], project);
    assert.equal(r.status, 0, `npm install failed:\n${r.stdout}\n${r.stderr}`);
    installLog = r.stdout + r.stderr;
    installed = path.join(project, 'node_modules', 'quorvex-profiler');
    // No audio server: the machine's own sound stays untouched.
    runEnv = { ...process.env, ...noServerEnv() };
  });
  after(() => work && fs.rmSync(work, { recursive: true, force: true }));

  it('holds binaries for the three platforms, the same module files for both Linux architectures', { timeout: 10000 }, () => {
    assert.deepEqual(Object.keys(shipped).sort(), [...PLATFORMS].sort(), files.join(', '));
    for (const platform of PLATFORMS) assert.ok(shipped[platform].includes('QuorvexProfiler'), platform);
    // One CMake branch builds both: a difference is a module the cross-build lost.
    assert.deepEqual(shipped['linux-arm64'], shipped['linux-x64']);
  });

  it('linux-x64: installed with only node and npm on PATH, compiled nothing, loads the prebuilt binary', { timeout: 60000 }, (t) => {
    // What npm's scripts in that project could have run.
    const found = npm(['exec', '-c', 'for c in cc c++ gcc g++ clang clang++ make ninja cmake; do command -v $c; done; true'], path.dirname(path.dirname(installed)));
    assert.equal(found.status, 0, found.stderr);
    assert.equal(found.stdout.trim(), '', 'build tools reachable from the install script');
    assert.ok(!fs.existsSync(path.join(installed, 'build')), 'build/ was made');
    assert.ok(!fs.existsSync(path.join(installed, 'third_party')), 'RtAudio was fetched');
    // The package has no install step, and what only a source build needs is not installed.
    assert.doesNotMatch(installLog, /quorvex-profiler@[^\n]* (preinstall|install|postinstall|prepare)/, 'a script of the package ran');
    const modules = path.dirname(installed);
    for (const tool of ['cmake-js', 'node-addon-api', 'node-api-headers']) assert.ok(!fs.existsSync(path.join(modules, tool)), `${tool} installed`);
    const packages = fs.readdirSync(modules).flatMap((d) => (d.startsWith('@') ? fs.readdirSync(path.join(modules, d)) : d.startsWith('.') ? [] : [d]));
    t.diagnostic(`${packages.length} packages installed: ${packages.join(', ')}`);

    const result = parseProbe(run(process.execPath, [probe, installed], { env: runEnv }), 'node probe.js');
    assertWorks(result, 'linux-x64', shipped);
    t.diagnostic(`loaded ${result.loaded.join(', ')}`);
  });

  it('asks for the build tools in one line where a build from source is asked for and cannot run', { timeout: 120000 }, () => {
    const project = path.dirname(path.dirname(installed));
    const r = run(path.join(project, 'node_modules', '.bin', 'quorvex-profiler-build'), [], { cwd: project, env: bareEnv });
    assert.notEqual(r.status, 0);
    const ours = `${r.stdout}\n${r.stderr}`.split('\n').filter((l) => l.startsWith('quorvex-profiler:'));
    assert.equal(ours.length, 1, r.stdout + r.stderr);
    assert.match(ours[0], /building from source needs cmake, a C\+\+ compiler, make, pkg-config/);
    assert.ok(ours[0].includes(DEBIAN_LINE), ours[0]);
    assert.ok(!fs.existsSync(path.join(installed, '.build-tools')), 'build tools fetched before the machine could build');
  });

  it('win32-x64: in node.exe under Wine the package loads its Windows binary', { timeout: 240000 }, (t) => {
    const nodeExe = process.env.QUORVEX_NODE_WIN;
    assert.ok(nodeExe && fs.existsSync(nodeExe), 'QUORVEX_NODE_WIN must name node.exe (scripts/fetch-node.sh win-x64)');
    const prefix = path.join(work, 'wine');
    // Headless, no Mono or Gecko installers, no crash debugger (as scripts/wine-test.sh).
    const env = {
      ...runEnv,
      WINEPREFIX: prefix,
      WINEARCH: 'win64',
      WINEDEBUG: '-all',
      WINEDLLOVERRIDES: 'mscoree,mshtml=;winemenubuilder.exe,winedbg.exe=d',
    };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    t.after(() => run('wineserver', ['-k'], { env }));
    assert.equal(run('wine', ['wineboot', '-i'], { env }).status, 0, 'wineboot');
    // Node 20 refuses Wine 8's default Windows 7.
    run('wine', ['reg', 'add', 'HKCU\\Software\\Wine', '/v', 'Version', '/t', 'REG_SZ', '/d', 'win10', '/f'], { env });

    // node's stdio fails with EBADF on a Unix pipe under Wine: files instead.
    const wineNode = (args) => {
      const out = path.join(work, 'wine.out');
      const err = path.join(work, 'wine.err');
      const fds = [fs.openSync(out, 'w'), fs.openSync(err, 'w')];
      const r = run('wine', [nodeExe, ...args], { env, stdio: ['ignore', ...fds], timeout: 100000 });
      fds.forEach((fd) => fs.closeSync(fd));
      const read = (f) => fs.readFileSync(f, 'utf8').replace(/\r/g, '');
      return { status: r.status, stdout: read(out), stderr: read(err) };
    };
    const result = parseProbe(wineNode([`Z:${probe}`, `Z:${installed}`]), 'node.exe probe.js under Wine');
    assertWorks(result, 'win32-x64', shipped);

    const x64 = parseProbe(run(process.execPath, [probe, installed], { env: runEnv }), 'node probe.js');
    // Another C library's maths: equal bits are not expected here, only reported.
    t.diagnostic(`against linux-x64: filter ${compare(result.fir.taps, x64.fir.taps)}, level map ${compare(result.wavelet.z, x64.wavelet.z)}`);
  });

  it('linux-arm64: the installed package loads its arm64 binary under qemu-user, results bit-identical to linux-x64, the rig listed', { timeout: 180000 }, async (t) => {
    const nodeArm64 = process.env.QUORVEX_NODE_ARM64;
    assert.ok(nodeArm64 && fs.existsSync(nodeArm64), 'QUORVEX_NODE_ARM64 must name the arm64 node (scripts/fetch-node.sh linux-arm64)');
    // The arm64 C library, ALSA and PulseAudio come from Debian multiarch under /.
    const arm64 = (env) => run('qemu-aarch64', ['-L', '/', nodeArm64, probe, installed], { env, timeout: 60000 });
    const result = parseProbe(arm64(runEnv), 'qemu-aarch64 node probe.js');
    assertWorks(result, 'linux-arm64', shipped);

    const x64 = parseProbe(run(process.execPath, [probe, installed], { env: runEnv }), 'node probe.js');
    // Both built with -ffp-contract=off and the same glibc maths: the same bits.
    assert.equal(compare(result.fir.taps, x64.fir.taps), 'identical', 'filter taps');
    assert.equal(compare(result.fir.iirBass, x64.fir.iirBass), 'identical', 'bass biquads');
    assert.equal(compare(result.wavelet.z, x64.wavelet.z), 'identical', 'level map');
    assert.equal(compare(result.wavelet.freqs, x64.wavelet.freqs), 'identical', 'level map frequencies');

    // On the loopback rig it reaches the server through the arm64 libpulse: the
    // stereo null sink and its monitor as the defaults.
    const rig = await startRig();
    t.after(() => rig.stop());
    const onRig = parseProbe(arm64({ ...process.env, ...rig.env }), 'qemu-aarch64 node probe.js on the rig');
    assert.ok(onRig.devices.some((d) => d.defaultOutput && d.outputs === 2), JSON.stringify(onRig.devices));
    assert.ok(onRig.devices.some((d) => d.defaultInput && d.inputs === 2), JSON.stringify(onRig.devices));
    assert.equal(onRig.sweep, HARDWARE);
  });
});
