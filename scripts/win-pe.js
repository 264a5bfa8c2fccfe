#!/usr/bin/env node
'use strict';
// Prints the exports, imports and delay imports of a 64-bit Windows DLL as
// JSON: `node scripts/win-pe.js FILE`. objdump -p shows no delay imports, and
// binutils' ld leaves the delay-import directory entry empty, so the
// descriptors are also found through the DLL names they point at.

const fs = require('node:fs');

function parsePe(buf) {
  const pe = buf.readUInt32LE(0x3c);
  if (buf.toString('latin1', pe, pe + 4) !== 'PE\0\0') throw new Error('not a PE file');
  const coff = pe + 4;
  const nSections = buf.readUInt16LE(coff + 2);
  const optSize = buf.readUInt16LE(coff + 16);
  const opt = coff + 20;
  if (buf.readUInt16LE(opt) !== 0x20b) throw new Error('not PE32+');
  const dirs = [];
  for (let i = 0; i < buf.readUInt32LE(opt + 108); i++) {
    dirs.push({ rva: buf.readUInt32LE(opt + 112 + 8 * i), size: buf.readUInt32LE(opt + 116 + 8 * i) });
  }
  const sections = [];
  for (let i = 0, s = opt + optSize; i < nSections; i++, s += 40) {
    sections.push({
      name: buf.toString('latin1', s, s + 8).replace(/\0+$/, ''),
      va: buf.readUInt32LE(s + 12),
      vsize: buf.readUInt32LE(s + 8),
      raw: buf.readUInt32LE(s + 20),
      rawSize: buf.readUInt32LE(s + 16),
    });
  }
  const off = (rva) => {
    for (const s of sections) {
      if (rva >= s.va && rva < s.va + Math.max(s.vsize, s.rawSize) && rva - s.va < s.rawSize) return s.raw + rva - s.va;
    }
    return -1;
  };
  const cstr = (rva) => {
    const o = off(rva);
    if (o < 0) return null;
    return buf.toString('latin1', o, buf.indexOf(0, o));
  };
  return { dirs, sections, off, cstr };
}

function names(pe, buf, intRva) {
  const out = [];
  for (let o = pe.off(intRva); o >= 0; o += 8) {
    const lo = buf.readUInt32LE(o);
    const hi = buf.readUInt32LE(o + 4);
    if (!lo && !hi) break;
    out.push(hi & 0x80000000 ? `#${lo & 0xffff}` : pe.cstr(lo + 2));
  }
  return out;
}

function exportsOf(pe, buf) {
  const d = pe.dirs[0];
  if (!d || !d.rva) return [];
  const o = pe.off(d.rva);
  const n = buf.readUInt32LE(o + 24);
  const namesAt = pe.off(buf.readUInt32LE(o + 32));
  const out = [];
  for (let i = 0; i < n; i++) out.push(pe.cstr(buf.readUInt32LE(namesAt + 4 * i)));
  return out;
}

function importsOf(pe, buf) {
  const d = pe.dirs[1];
  const out = {};
  if (!d || !d.rva) return out;
  for (let o = pe.off(d.rva); ; o += 20) {
    const nameRva = buf.readUInt32LE(o + 12);
    if (!nameRva) break;
    const intRva = buf.readUInt32LE(o) || buf.readUInt32LE(o + 16);
    out[pe.cstr(nameRva)] = names(pe, buf, intRva);
  }
  return out;
}

// A delay descriptor: attributes (1: RVAs), DLL name, module handle, IAT,
// INT, bound IAT, unload IAT, time stamp.
function delayImportsOf(pe, buf) {
  const out = {};
  const read = (o) => {
    const [attrs, nameRva, hmod, iat, int] = [0, 4, 8, 12, 16].map((k) => buf.readUInt32LE(o + k));
    if (attrs !== 1 || !nameRva || pe.off(hmod) < 0 || pe.off(iat) < 0 || pe.off(int) < 0) return false;
    const dll = pe.cstr(nameRva);
    if (!dll || !/^[\w.-]+\.(dll|exe)$/i.test(dll)) return false;
    out[dll] = names(pe, buf, int);
    return true;
  };
  const d = pe.dirs[13];
  if (d && d.rva) {
    for (let o = pe.off(d.rva); read(o); o += 32);
    return { directory: true, dlls: out };
  }
  // No directory entry: look for descriptors whose name field points at a
  // string ending in .dll or .exe.
  for (const s of pe.sections) {
    for (let o = s.raw; o + 32 <= s.raw + s.rawSize; o += 4) {
      if (buf.readUInt32LE(o) === 1) read(o);
    }
  }
  return { directory: false, dlls: out };
}

function main() {
  const file = process.argv[2];
  if (!file) {
    console.error('usage: win-pe.js FILE');
    process.exit(2);
  }
  const buf = fs.readFileSync(file);
  const pe = parsePe(buf);
  const delay = delayImportsOf(pe, buf);
  const result = {
    exports: exportsOf(pe, buf).sort(),
    imports: Object.fromEntries(Object.entries(importsOf(pe, buf)).map(([k, v]) => [k.toLowerCase(), v.length])),
    delayDirectory: delay.directory,
    delayImports: delay.dlls,
  };
  console.log(JSON.stringify(result, null, 2));
}

if (require.main === module) main();
module.exports = { parsePe };
