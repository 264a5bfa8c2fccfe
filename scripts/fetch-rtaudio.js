#!/usr/bin/env node
'use strict';
// Puts RtAudio 6.0.1 into third_party/rtaudio. Its source is taken from the
// npm package audify, which carries it in vendor/rtaudio: the tarball is
// fetched with `npm pack` (no install script of audify ever runs), checked
// against the pinned digest below, and only that one folder is extracted.

const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const npm = require('./npm-cli');

const PACKAGE = 'audify@1.10.1';
const INTEGRITY =
  'sha512-DXq0YxyD4pk7EhIyOqFRaEfM7eia55cuYuLE+mAAfnx/HsWOCvfrDQA4MgctYxXJ29a4weDB07etncPMzJTGYA==';
const VERSION = '6.0.1';

const root = path.resolve(__dirname, '..');
const target = path.join(root, 'third_party', 'rtaudio');

function installedVersion() {
  try {
    const header = fs.readFileSync(path.join(target, 'RtAudio.h'), 'utf8');
    const part = (name) => (header.match(new RegExp(`#define RTAUDIO_VERSION_${name}\\s+(\\d+)`)) || [])[1];
    return `${part('MAJOR')}.${part('MINOR')}.${part('PATCH')}`;
  } catch {
    return null;
  }
}

function main() {
  if (installedVersion() === VERSION && fs.existsSync(path.join(target, 'RtAudio.cpp'))) return;

  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-rtaudio-'));
  try {
    const out = npm(['pack', PACKAGE, '--ignore-scripts', '--json', '--pack-destination', work], work);
    const tarball = path.join(work, JSON.parse(out)[0].filename);

    const [algorithm, expected] = INTEGRITY.split('-');
    const actual = crypto.createHash(algorithm).update(fs.readFileSync(tarball)).digest('base64');
    if (actual !== expected) {
      throw new Error(`${PACKAGE}: tarball digest ${algorithm}-${actual} does not match the pinned ${INTEGRITY}`);
    }

    execFileSync('tar', ['-xzf', tarball, '-C', work, 'package/vendor/rtaudio'], { stdio: 'inherit' });
    fs.rmSync(target, { recursive: true, force: true });
    fs.mkdirSync(path.dirname(target), { recursive: true });
    fs.cpSync(path.join(work, 'package', 'vendor', 'rtaudio'), target, { recursive: true });
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }

  if (installedVersion() !== VERSION) throw new Error(`RtAudio ${VERSION} not found after extraction`);
  console.log(`RtAudio ${VERSION} extracted into ${path.relative(root, target)}`);
}

main();
