#!/usr/bin/env node
'use strict';
// The package's install step. Where every binary shipped in prebuilds/ for
// this platform loads, there is nothing to do; otherwise (no prebuilt binary
// here, one that fails to load, `--build-from-source`, a clone of the
// repository) it fetches RtAudio and compiles with cmake-js. When that needs
// tools the machine lacks, it says in one line what to install.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const loadBinding = require('pkg-prebuilds');

const root = path.resolve(__dirname, '..');
const { napi_versions } = require(path.join(root, 'package.json')).binary;
// npm_config_arch / npm_config_platform: an install for another machine (an
// app packaged here for arm64, say) takes that machine's binaries.
const target = `${process.env.npm_config_platform || process.platform}-${process.env.npm_config_arch || process.arch}`;
const native = target === `${process.platform}-${process.arch}`;

// The modules that have a binary in prebuilds/ for this platform
// ("<Name>-<platform>-<arch>[-musl]"); a platform may have fewer than another.
function shippedNames() {
  let dirs = [];
  try {
    dirs = fs.readdirSync(path.join(root, 'prebuilds'));
  } catch {
    return [];
  }
  const suffix = `-${target}`;
  const names = dirs.map((d) => d.replace(/-musl$/, '')).filter((d) => d.endsWith(suffix)).map((d) => d.slice(0, -suffix.length));
  return [...new Set(names)];
}

// Why the shipped binaries cannot be used here, or null when they all load.
function prebuiltProblem() {
  if (process.env.npm_config_build_from_source === 'true') return 'a build from source was asked for';
  // A developer's clone builds what its tests use, whatever prebuilds/ holds.
  if (fs.existsSync(path.join(root, '.git'))) return 'this is a clone of the repository';
  const names = shippedNames();
  if (names.length === 0) return `the package has no prebuilt binary for ${target}`;
  const files = [];
  for (const name of names) {
    const file = loadBinding.resolve(root, { name, napi_versions }, true, false);
    if (!file) return `no prebuilt ${name}.node for ${target}`;
    files.push(file);
  }
  // Another machine's files cannot be loaded here: that they are there is all.
  if (!native) return null;
  // In a child process: a file that crashes its loader must not end the install.
  const probe = `for (const f of process.argv.slice(1)) {
    try { require(f); } catch (e) { console.error(String(e.message).split('\\n')[0]); process.exit(1); }
  }`;
  const r = spawnSync(process.execPath, ['-e', probe, ...files], { encoding: 'utf8' });
  const why = (r.stderr || '').trim().split('\n').pop() || r.signal || `exit status ${r.status}`;
  if (r.status !== 0) return `the prebuilt binary does not load here (${why})`;
  return null;
}

function onPath(command) {
  const exts = process.platform === 'win32' ? (process.env.PATHEXT || '.EXE;.CMD;.BAT').split(';') : [''];
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const ext of exts) {
      if (dir && fs.existsSync(path.join(dir, command + ext))) return true;
    }
  }
  return false;
}

// The build tools cmake-js needs that are not on PATH.
function missingTools() {
  const missing = [];
  if (!onPath('cmake')) missing.push('cmake');
  if (process.platform !== 'win32') {
    const cxx = process.env.CXX ? [process.env.CXX.split(' ')[0]] : ['c++', 'g++', 'clang++'];
    if (!cxx.some((c) => (path.isAbsolute(c) ? fs.existsSync(c) : onPath(c)))) missing.push('a C++ compiler');
    if (!onPath('make') && !onPath('ninja')) missing.push('make');
    if (process.platform === 'linux' && !onPath('pkg-config')) missing.push('pkg-config');
  }
  return missing;
}

const INSTALL_HINT = {
  linux:
    'Debian/Ubuntu: sudo apt-get install -y build-essential cmake pkg-config libasound2-dev libpulse-dev; ' +
    'elsewhere a C++17 compiler, make, cmake, pkg-config and the ALSA and PulseAudio development files',
  darwin: 'macOS: xcode-select --install, then brew install cmake',
  win32: 'Windows: Visual Studio Build Tools with "Desktop development with C++" (which includes CMake)',
};

function run(args) {
  const r = spawnSync(process.execPath, args, { cwd: root, stdio: 'inherit' });
  if (r.error) throw r.error;
  if (r.status !== 0) process.exit(r.status === null ? 1 : r.status);
}

function main() {
  const problem = prebuiltProblem();
  if (!problem) return;
  const missing = missingTools();
  if (missing.length > 0) {
    const hint = INSTALL_HINT[process.platform] || INSTALL_HINT.linux;
    console.error(
      `quorvex-profiler: ${problem}, and building it needs ${missing.join(', ')}: ` +
        `install ${missing.length > 1 ? 'them' : 'it'} (${hint}), then run npm rebuild quorvex-profiler`,
    );
    process.exit(1);
  }
  run([path.join(root, 'scripts', 'fetch-rtaudio.js')]);
  run([require.resolve('cmake-js/bin/cmake-js'), 'compile']);
}

main();
