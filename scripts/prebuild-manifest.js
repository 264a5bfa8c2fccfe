#!/usr/bin/env node
'use strict';
// Writes prebuilds/manifest.json: the size and SHA-256 of every shipped
// module file, which the package's loader checks before it loads one (a cut
// or damaged file would otherwise end the process with SIGBUS).

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const dir = path.resolve(__dirname, '..', 'prebuilds');
const manifest = {};
for (const sub of fs.readdirSync(dir).sort()) {
  const folder = path.join(dir, sub);
  if (!fs.statSync(folder).isDirectory()) continue;
  for (const name of fs.readdirSync(folder).filter((f) => f.endsWith('.node')).sort()) {
    const bytes = fs.readFileSync(path.join(folder, name));
    manifest[`${sub}/${name}`] = { size: bytes.length, sha256: crypto.createHash('sha256').update(bytes).digest('hex') };
  }
}
fs.writeFileSync(path.join(dir, 'manifest.json'), `${JSON.stringify(manifest, null, 1)}\n`);
console.log(`prebuild: prebuilds/manifest.json (${Object.keys(manifest).length} files)`);
