'use strict';
// The package as users get it: index.js without a build, the `npm pack`
// tarball's contents, and that tarball installed into an empty project with a
// build from source (which fetches RtAudio and compiles the module there;
// test/prebuild covers the install from the prebuilt binaries).

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { noServerEnv } = require('../../lib/rig');

const root = path.resolve(__dirname, '..', '..');

function tempDir(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The npm that runs this test when there is one, else the one on PATH.
function npm(args, options) {
  const cli = process.env.npm_execpath;
  const [command, prefix] = cli && /\.c?js$/.test(cli) ? [process.execPath, [cli]] : ['npm', []];
  const r = spawnSync(command, [...prefix, ...args], { encoding: 'utf8', maxBuffer: 1 << 26, ...options });
  if (r.error) throw r.error;
  assert.equal(r.status, 0, `npm ${args.join(' ')} failed:\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

// index.js and package.json in an empty folder that sees this checkout's node_modules.
function bareCopy(t, prefix) {
  const dir = tempDir(t, prefix);
  for (const f of ['index.js', 'package.json']) fs.copyFileSync(path.join(root, f), path.join(dir, f));
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(dir, 'node_modules'));
  return dir;
}

describe('index.js', () => {
  it('says how to build when neither a build nor a prebuilt binary is there', (t) => {
    const dir = bareCopy(t, 'quorvex-nobuild-');
    assert.throws(
      () => require(dir),
      (e) =>
        e.constructor === Error &&
        e.message ===
          `QuorvexProfiler.node is not built and no prebuilt binary fits ${process.platform}-${process.arch}: ` +
            'build it from source with `npx quorvex-profiler-build` (in a clone of the repository: `npm install`)' &&
        /^Failed to find binding for QuorvexProfiler/.test(e.cause.message),
    );
  });

  it('keeps the loader error of a compiled file that fails to load', (t) => {
    const dir = bareCopy(t, 'quorvex-badbuild-');
    fs.mkdirSync(path.join(dir, 'build', 'Release'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'build', 'Release', 'QuorvexProfiler.node'), 'not a shared object');
    assert.throws(
      () => require(dir),
      (e) => e.code === 'ERR_DLOPEN_FAILED' && !/not built/.test(e.message),
    );
  });
});

describe('npm pack without the prebuilt binaries', () => {
  it('stops with a message unless a source-only package is asked for', { timeout: 120000 }, (t) => {
    const complete = ['linux-x64', 'linux-arm64', 'win32-x64'].every((p) => fs.existsSync(path.join(root, 'prebuilds', `QuorvexProfiler-${p}`)));
    if (complete) return t.skip('this checkout has the prebuilt binaries');
    const cli = process.env.npm_execpath;
    const [command, prefix] = cli && /\.c?js$/.test(cli) ? [process.execPath, [cli]] : ['npm', []];
    const env = { ...process.env };
    delete env.QUORVEX_SOURCE_ONLY;
    const r = spawnSync(command, [...prefix, 'pack', '--dry-run'], { cwd: root, env, encoding: 'utf8' });
    assert.notEqual(r.status, 0, 'packed without binaries');
    assert.match(r.stderr, /npm pack stopped: prebuilds\/ lacks QuorvexProfiler-linux-x64, .*run `npm run build:prebuilds` first, or set QUORVEX_SOURCE_ONLY=1/);
  });
});

describe('the npm tarball', () => {
  let work;
  let tarball;
  let files;

  before(() => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-pack-'));
    // A source-only package on purpose: this test installs it by compiling.
    const [info] = JSON.parse(npm(['pack', '--json', '--pack-destination', work], { cwd: root, env: { ...process.env, QUORVEX_SOURCE_ONLY: '1' } }));
    tarball = path.join(work, info.filename);
    // The clone's own package.json is put back after the pack.
    assert.equal(JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8')).scripts.prepare, 'node scripts/build-from-source.js');
    assert.ok(!fs.existsSync(path.join(root, '.package.json.packing')));
    files = info.files.map((f) => f.path);
  });
  after(() => work && fs.rmSync(work, { recursive: true, force: true }));

  it('holds what the build and the demo need and nothing generated', () => {
    for (const needed of [
      'package.json',
      'CMakeLists.txt',
      'cmake/rtaudio.cmake',
      'src/addon/module.cpp',
      'src/addon/exports.map',
      'src/audio/stream.cpp',
      'scripts/fetch-rtaudio.js',
      'scripts/build-from-source.js',
      'scripts/npm-cli.js',
      'lib/audio-rig.sh',
      'lib/rig.js',
      'index.js',
      'index.d.ts',
      'bin/quorvex-profiler.js',
      'demo/cli.js',
    ]) {
      assert.ok(files.includes(needed), `${needed} missing from ${files.join(', ')}`);
    }
    // Binaries only as the loader's prebuilt files (after `npm run build:prebuilds`).
    const generated = files.filter(
      (f) =>
        /^(build|build-[^/]*|third_party|node_modules)\//.test(f) ||
        (/\.(node|tgz|o|a)$/.test(f) && !/^prebuilds\/[^/]+\/node-napi-v\d+\.node$/.test(f)),
    );
    assert.deepEqual(generated, []);
    assert.deepEqual(files.filter((f) => f.startsWith('test/')), []);
  });

  it('installs into an empty project running no script, builds there from source when asked, loads and runs', (t) => {
    const project = path.join(work, 'project');
    fs.mkdirSync(project);
    const manifest = { name: 'quorvex-pack-check', version: '1.0.0', private: true };
    fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify(manifest, null, 2));
    const installLog = npm(['install', '--no-audit', '--no-fund', '--foreground-scripts', tarball], { cwd: project, timeout: 5 * 60 * 1000 });
    const installed = path.join(project, 'node_modules', 'quorvex-profiler');
    assert.doesNotMatch(installLog, /quorvex-profiler@[^\n]* (prepare|install|postinstall)/, 'a script of the package ran');
    // Nor does npm name one it would have run: the tarball's package.json has no prepare.
    assert.doesNotMatch(installLog, /install-scripts/);
    assert.equal(JSON.parse(fs.readFileSync(path.join(installed, 'package.json'), 'utf8')).scripts.prepare, undefined);
    // What only a source build needs comes with the build, not with the package.
    for (const tool of ['cmake-js', 'node-addon-api', 'node-api-headers']) {
      assert.ok(!fs.existsSync(path.join(project, 'node_modules', tool)), `${tool} installed with the package`);
    }
    // Without a prebuilt binary for this machine the loader says what to run
    // (a checkout that has made prebuilds/ packs them too).
    if (!files.some((f) => f.startsWith(`prebuilds/QuorvexProfiler-${process.platform}-${process.arch}/`))) {
      const before = spawnSync(process.execPath, ['-e', "require('quorvex-profiler')"], { cwd: project, encoding: 'utf8' });
      assert.match(before.stderr, /no prebuilt binary fits .*: build it from source with `npx quorvex-profiler-build`/);
    }
    npm(['exec', '--', 'quorvex-profiler-build'], { cwd: project, timeout: 15 * 60 * 1000 });
    assert.ok(fs.existsSync(path.join(installed, 'build', 'Release', 'QuorvexProfiler.node')), 'built inside the installed package');
    assert.ok(fs.existsSync(path.join(installed, 'third_party', 'rtaudio', 'RtAudio.cpp')), 'RtAudio fetched there');
    assert.ok(fs.existsSync(path.join(installed, '.build-tools', 'node_modules', 'cmake-js')), 'build tools fetched there');

    // No audio server for the listing: the machine's own sound stays untouched.
    const runEnv = { ...process.env, ...noServerEnv() };
    const code = `
      // index.js opens its module files with process.dlopen itself: each is noted.
      const loaded = [];
      const dlopen = process.dlopen;
      process.dlopen = function (module, filename, ...rest) {
        loaded.push(filename);
        return dlopen.call(this, module, filename, ...rest);
      };
      const qp = require('quorvex-profiler');
      const fir = qp.generateFirLite(new Float64Array([20, 20000]), new Float64Array([-3, -3]), 48000, 1000, 'hann');
      const devices = qp.getAudioDevices();
      console.log(JSON.stringify({ loaded, keys: Object.keys(qp), taps: fir.numTaps, bass: fir.iirBass.length, devices: Array.isArray(devices) }));`;
    const out = execFileSync(process.execPath, ['-e', code], { cwd: project, env: runEnv, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    const { loaded, ...result } = JSON.parse(out);
    // The module files come from the build just made, not from prebuilds/.
    assert.ok(loaded.includes(path.join(installed, 'build', 'Release', 'QuorvexProfiler.node')), loaded.join(', '));
    for (const f of loaded) assert.equal(path.dirname(f), path.join(installed, 'build', 'Release'));
    assert.deepEqual(result, {
      keys: Object.keys(require('../..')), // the same names as this checkout's
      taps: 1001,
      bass: 10,
      devices: true,
    });

    const help = execFileSync(path.join(project, 'node_modules', '.bin', 'quorvex-profiler'), ['--help'], { cwd: project, encoding: 'utf8' });
    assert.match(help, /^usage: quorvex-profiler/);

    // The shipped types resolve by package name from the user's project.
    const usage = fs.readFileSync(path.join(__dirname, 'fixtures', 'usage.ts'), 'utf8').replaceAll("'../../..'", "'quorvex-profiler'");
    assert.ok(usage.includes("from 'quorvex-profiler'"));
    fs.writeFileSync(path.join(project, 'usage.ts'), usage);
    const tsc = path.join(path.dirname(require.resolve('typescript/package.json')), 'bin', 'tsc');
    const check = spawnSync(
      process.execPath,
      [tsc, '--noEmit', '--strict', '--module', 'nodenext', '--target', 'es2022', '--types', 'node',
        '--typeRoots', path.join(root, 'node_modules', '@types'), '--pretty', 'false', 'usage.ts'],
      { cwd: project, encoding: 'utf8' },
    );
    assert.equal(check.status, 0, check.stdout + check.stderr);
    t.diagnostic(`${path.basename(tarball)}: ${files.length} files`);
  });
});
