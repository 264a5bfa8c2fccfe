#!/usr/bin/env node
'use strict';
// Builds the module files from source into build/Release, which the loader
// takes before any prebuilt binary. A clone of the repository runs this as
// its `prepare` step; an installed package runs it as
// `npx quorvex-profiler-build`, where no shipped binary fits the machine or
// one is wanted built here. The package has no install script: a prebuilt
// install runs nothing and needs none of the build tools, so cmake-js,
// node-addon-api and node-api-headers (at the versions package.json pins as
// devDependencies) are fetched into .build-tools/ when they are not installed.
// When the machine lacks a compiler or CMake, it says in one line what to
// install.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const npm = require('./npm-cli');

const root = path.resolve(__dirname, '..');
const BUILD_TOOLS = ['cmake-js', 'node-addon-api', 'node-api-headers'];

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

// Where the pinned build tools are found from the package folder, or null.
function installedTools(pins, paths) {
  for (const name of BUILD_TOOLS) {
    try {
      const manifest = require.resolve(`${name}/package.json`, { paths });
      if (JSON.parse(fs.readFileSync(manifest, 'utf8')).version !== pins[name]) return null;
    } catch {
      return null;
    }
  }
  return paths;
}

// The folders node resolves the build tools from: the package's own
// node_modules (a clone), else .build-tools/, filled from the registry.
function buildTools() {
  const pins = require(path.join(root, 'package.json')).devDependencies;
  const own = installedTools(pins, [root]);
  if (own) return own;
  const dir = path.join(root, '.build-tools');
  const fetched = [path.join(dir, 'node_modules')];
  if (installedTools(pins, fetched)) return fetched;
  fs.mkdirSync(dir, { recursive: true });
  const dependencies = Object.fromEntries(BUILD_TOOLS.map((name) => [name, pins[name]]));
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ private: true, dependencies }, null, 2));
  console.log(`quorvex-profiler: fetching the build tools (${BUILD_TOOLS.join(', ')}) into ${dir}`);
  npm(['install', '--no-audit', '--no-fund', '--ignore-scripts', '--no-package-lock', '--omit=dev'], dir);
  if (!installedTools(pins, fetched)) throw new Error(`the build tools were not found in ${fetched[0]} after npm install`);
  return fetched;
}

function run(args, env = process.env) {
  const r = spawnSync(process.execPath, args, { cwd: root, stdio: 'inherit', env });
  if (r.error) throw r.error;
  if (r.status !== 0) process.exit(r.status === null ? 1 : r.status);
}

function main() {
  // `npm pack` runs `prepare` too: the package ships prebuilds/, not this build.
  if (['pack', 'publish'].includes(process.env.npm_command)) return;
  const missing = missingTools();
  if (missing.length > 0) {
    const hint = INSTALL_HINT[process.platform] || INSTALL_HINT.linux;
    console.error(
      `quorvex-profiler: building from source needs ${missing.join(', ')}: ` +
        `install ${missing.length > 1 ? 'them' : 'it'} (${hint}), then run npx quorvex-profiler-build`,
    );
    process.exit(1);
  }
  const paths = buildTools();
  // CMake asks node for node-addon-api's headers from the package folder.
  const env = { ...process.env, NODE_PATH: [...paths.filter((p) => p !== root), process.env.NODE_PATH].filter(Boolean).join(path.delimiter) };
  run([path.join(root, 'scripts', 'fetch-rtaudio.js')]);
  run([require.resolve('cmake-js/bin/cmake-js', { paths }), 'compile'], env);
}

main();
