'use strict';
// A project is a folder: every measurement, design and export the app makes
// is saved there as it is made, in the formats saveMeasurement and the
// exports use, so `correct --from` and `report` read it too and reopening
// shows it all again. A project may come from someone else: every name is one
// plain name inside the folder, and no link is followed.

const fs = require('node:fs');
const path = require('node:path');
const { replaceFile } = require('../../lib/files');
const { HttpError } = require('./gate');

const NAME = /^[A-Za-z0-9][A-Za-z0-9_.-]{0,99}$/;
const MEASURED = /^measurement-(\d+)-(\d+)$/;
const VERIFIED = /^verified-(\d+|sum)$/;
// Larger is not a file the app wrote.
const JSON_LIMIT = 4 << 20;
// Typed arrays as lists: what JSON can hold and the page reads back.
const plain = (_, v) => (ArrayBuffer.isView(v) ? Array.from(v) : v);

function openProject(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const root = fs.realpathSync(dir);

  // The path of names inside the project, each checked: a plain name
  // (letters, digits, '.', '_', '-'; no separator, no '..'), no link on the way.
  function file(...names) {
    let at = root;
    for (const name of names) {
      if (typeof name !== 'string' || !NAME.test(name) || name.includes('..')) {
        throw new HttpError(400, `${JSON.stringify(String(name).slice(0, 80))} is not a name in the project (letters, digits, '.', '_' and '-')`);
      }
      at = path.join(at, name);
      let st = null;
      try {
        st = fs.lstatSync(at);
      } catch {}
      if (st && st.isSymbolicLink()) throw new HttpError(400, `${name} is a link: the app follows none`);
      // A FIFO or a device would hold a read (and the server) for ever.
      if (st && !st.isFile() && !st.isDirectory()) throw new HttpError(400, `${name} is not a file`);
    }
    return at;
  }

  // Whether the project holds it: a link there is not held.
  const exists = (...names) => {
    try {
      return fs.existsSync(file(...names));
    } catch (e) {
      if (e.status === 400) return false;
      throw e;
    }
  };

  // A file of the project as text, or null where there is none; one larger
  // than `limit` is none the app wrote.
  function readText(names, limit) {
    const f = file(...names);
    if (!fs.existsSync(f)) return null;
    if (fs.statSync(f).size > limit) throw new HttpError(500, `${names.join('/')} is larger than any file the app writes`);
    return fs.readFileSync(f, 'utf8');
  }

  function readJson(...names) {
    const text = readText(names, JSON_LIMIT);
    const name = names.join('/');
    if (text === null) return null;
    try {
      return JSON.parse(text);
    } catch (e) {
      throw new HttpError(500, `${name}: ${e.message}`);
    }
  }
  const writeJson = (name, value) => replaceFile(file(name), `${JSON.stringify(value, plain, 1)}\n`);

  // A saved measurement's folder, its two files checked as well.
  function measurementDir(name) {
    const dir = file(name);
    file(name, 'measurement.json');
    file(name, 'ir.wav');
    if (!fs.existsSync(path.join(dir, 'measurement.json'))) throw new HttpError(404, `the project holds no measurement ${name}`);
    return dir;
  }

  // Saved whole or not at all: written beside, then put in place of the
  // measurement it replaces.
  function saveMeasurement(qp, name, result) {
    const dir = file(name);
    const fresh = path.join(root, `.${name}.new-${process.pid}`);
    const old = path.join(root, `.${name}.old-${process.pid}`);
    fs.rmSync(fresh, { recursive: true, force: true });
    try {
      qp.saveMeasurement(fresh, result);
    } catch (e) {
      fs.rmSync(fresh, { recursive: true, force: true });
      throw e;
    }
    const replacing = fs.existsSync(dir);
    if (replacing) fs.renameSync(dir, old);
    try {
      fs.renameSync(fresh, dir);
    } catch (e) {
      // The one it replaces comes back.
      if (replacing) fs.renameSync(old, dir);
      fs.rmSync(fresh, { recursive: true, force: true });
      throw e;
    }
    fs.rmSync(old, { recursive: true, force: true });
  }

  // Every measurement and verification in the project, channel by channel,
  // seat by seat; a folder that is a link, or not a saved measurement, is left out.
  function measurements() {
    const found = [];
    for (const e of fs.readdirSync(root, { withFileTypes: true })) {
      if (!e.isDirectory()) continue;
      const m = MEASURED.exec(e.name);
      const v = VERIFIED.exec(e.name);
      if (!m && !v) continue;
      try {
        measurementDir(e.name);
      } catch {
        continue;
      }
      found.push(m ? { name: e.name, channel: Number(m[1]), seat: Number(m[2]) } : { name: e.name, channel: v[1] === 'sum' ? null : Number(v[1]), verified: true });
    }
    return found.sort((a, b) => Boolean(a.verified) - Boolean(b.verified) || (a.channel ?? 1e9) - (b.channel ?? 1e9) || (a.seat || 0) - (b.seat || 0));
  }

  return { root, name: path.basename(root), file, exists, readText, readJson, writeJson, measurementDir, saveMeasurement, measurements };
}

module.exports = { openProject, MEASURED, plain };
