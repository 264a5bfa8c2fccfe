#!/usr/bin/env node
'use strict';
// `npm pack`'s prepack step: a package without the prebuilt binaries of
// every platform it promises would compile on every install, silently.
// QUORVEX_SOURCE_ONLY=1 asks for such a package on purpose.
//
// It also packs package.json without the `prepare` script, which builds a
// clone on `npm install` and would never run from the tarball, but which npm
// names in its install-scripts warning all the same. `--restore` (postpack)
// puts the file back; a pack that died between the two is mended by the next.

const fs = require('node:fs');
const path = require('node:path');

const PLATFORMS = ['linux-x64', 'linux-arm64', 'win32-x64'];
const MODULES = ['QuorvexProfiler', 'QuorvexMeasure'];

const root = path.resolve(__dirname, '..');
const manifestFile = path.join(root, 'package.json');
const kept = path.join(root, '.package.json.packing');
if (fs.existsSync(kept)) fs.renameSync(kept, manifestFile);
if (process.argv[2] === '--restore') process.exit(0);

function withoutPrepare() {
  const text = fs.readFileSync(manifestFile, 'utf8');
  const manifest = JSON.parse(text);
  if (!manifest.scripts || !manifest.scripts.prepare) return;
  fs.writeFileSync(kept, text);
  delete manifest.scripts.prepare;
  fs.writeFileSync(manifestFile, `${JSON.stringify(manifest, null, 2)}\n`);
}

if (process.env.QUORVEX_SOURCE_ONLY === '1') {
  withoutPrepare();
  process.exit(0);
}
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
withoutPrepare();
