#!/usr/bin/env node
'use strict';
// `npm pack`'s prepack step: a package without the prebuilt binaries of
// every platform it promises would compile on every install, silently.
// QUORVEX_SOURCE_ONLY=1 asks for such a package on purpose.

const fs = require('node:fs');
const path = require('node:path');

const PLATFORMS = ['linux-x64', 'linux-arm64', 'win32-x64'];
const MODULES = ['QuorvexProfiler', 'QuorvexMeasure'];

if (process.env.QUORVEX_SOURCE_ONLY === '1') process.exit(0);
const dir = path.resolve(__dirname, '..', 'prebuilds');
const missing = [];
for (const platform of PLATFORMS) {
  for (const name of MODULES) {
    if (!fs.existsSync(path.join(dir, `${name}-${platform}`, 'node-napi-v8.node'))) missing.push(`${name}-${platform}`);
  }
}
if (!fs.existsSync(path.join(dir, 'manifest.json'))) missing.push('manifest.json');
if (missing.length > 0) {
  console.error(
    `quorvex-profiler: npm pack stopped: prebuilds/ lacks ${missing.join(', ')}; run \`npm run build:prebuilds\` first, ` +
      'or set QUORVEX_SOURCE_ONLY=1 for a package that compiles on every install',
  );
  process.exit(1);
}
