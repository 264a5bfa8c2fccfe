'use strict';
// Files of a correction: WAV filters and recordings, a measurement saved to a
// folder and read back exactly, and the configuration text of the
// convolution engines that load the filters.

const fs = require('node:fs');
const path = require('node:path');

// --- WAV ---------------------------------------------------------------------

const FORMATS = {
  float32: { tag: 3, bits: 32 },
  float64: { tag: 3, bits: 64 },
  pcm24: { tag: 1, bits: 24 },
  pcm16: { tag: 1, bits: 16 },
};
const EXTENSIBLE = 0xfffe;

// Written to a temporary name and renamed into place: a full disk leaves the
// old file or none, never a file cut short. Throws the file system's error
// as it is, the temporary file gone.
function replaceFile(file, bytes) {
  const temp = path.join(path.dirname(file), `.${path.basename(file)}.${process.pid}.tmp`);
  try {
    // Made new, never opened: a link planted under the temporary name is not written through.
    fs.rmSync(temp, { force: true });
    fs.writeFileSync(temp, bytes, { flag: 'wx' });
    fs.renameSync(temp, file);
  } catch (e) {
    fs.rmSync(temp, { force: true });
    throw e;
  }
}

function writeAtomic(file, bytes) {
  try {
    replaceFile(file, bytes);
  } catch (e) {
    e.message = `${file}: ${e.message}`;
    throw e;
  }
}

// ArrayBuffer#detached is newer than Node 20; a view on a detached buffer
// cannot be made on any.
function isDetached(buffer) {
  if (typeof buffer.detached === 'boolean') return buffer.detached;
  if (buffer.byteLength > 0) return false;
  try {
    new Uint8Array(buffer);
    return false;
  } catch {
    return true;
  }
}

function channelList(channels) {
  if (ArrayBuffer.isView(channels)) channels = [channels];
  if (!Array.isArray(channels) || channels.length === 0 || channels.length > 64) {
    throw new TypeError('channels must be an array of 1 to 64 channels (Float64Array or arrays of numbers)');
  }
  const list = channels.map((c, i) => {
    if (!ArrayBuffer.isView(c) && !Array.isArray(c)) throw new TypeError(`channels[${i}] must be a Float64Array or an array of numbers`);
    // A transferred array reads as empty: that is no filter to write.
    if (ArrayBuffer.isView(c) && isDetached(c.buffer)) throw new TypeError(`channels[${i}] is detached (its buffer was transferred)`);
    return c;
  });
  if (list.some((c) => c.length !== list[0].length)) throw new RangeError('channels must all have the same length');
  return list;
}

// Mono and stereo files in the plain layout every reader knows; PCM of more
// channels as WAVE_FORMAT_EXTENSIBLE with no speaker positions. Float files
// keep the plain layout (sox warns about an extensible one) with the fact
// chunk the format asks for. PCM refuses a sample beyond full scale rather
// than clip it.
function encodeWav(channels, sampleRate, format) {
  const f = FORMATS[format];
  const frames = channels[0].length;
  const count = channels.length;
  const width = f.bits / 8;
  const dataBytes = frames * count * width;
  if (dataBytes > 0xffffffff - 100) throw new RangeError('the WAV file would pass 4 GiB');
  const extensible = count > 2 && f.tag === 1;
  const fmtSize = extensible ? 40 : f.tag === 3 ? 18 : 16;
  const factSize = f.tag === 3 ? 12 : 0;
  const header = 12 + 8 + fmtSize + factSize + 8;
  const b = Buffer.alloc(header + dataBytes + (dataBytes & 1));
  b.write('RIFF', 0, 'latin1');
  b.writeUInt32LE(b.length - 8, 4);
  b.write('WAVE', 8, 'latin1');
  b.write('fmt ', 12, 'latin1');
  b.writeUInt32LE(fmtSize, 16);
  b.writeUInt16LE(extensible ? EXTENSIBLE : f.tag, 20);
  b.writeUInt16LE(count, 22);
  b.writeUInt32LE(sampleRate, 24);
  b.writeUInt32LE(sampleRate * count * width, 28);
  b.writeUInt16LE(count * width, 32);
  b.writeUInt16LE(f.bits, 34);
  if (fmtSize > 16) b.writeUInt16LE(fmtSize - 18, 36);
  if (extensible) {
    b.writeUInt16LE(f.bits, 38);
    b.writeUInt32LE(0, 40); // no speaker positions
    // The subformat GUID: the format tag, then 00000000-0010-8000-00AA00389B71.
    b.writeUInt32LE(f.tag, 44);
    Buffer.from('00001000800000aa00389b71', 'hex').copy(b, 48);
  }
  let at = 20 + fmtSize;
  if (factSize) {
    b.write('fact', at, 'latin1');
    b.writeUInt32LE(4, at + 4);
    b.writeUInt32LE(frames, at + 8);
    at += factSize;
  }
  b.write('data', at, 'latin1');
  b.writeUInt32LE(dataBytes, at + 4);
  at += 8;
  const full = f.tag === 1 ? 2 ** (f.bits - 1) : 0;
  for (let i = 0; i < frames; i++) {
    for (let c = 0; c < count; c++) {
      const v = Number(channels[c][i]);
      if (!Number.isFinite(v)) throw new RangeError(`channel ${c + 1}, sample ${i}: ${v} is not a finite number`);
      if (f.tag === 3) {
        if (f.bits === 32 && !Number.isFinite(Math.fround(v))) throw new RangeError(`channel ${c + 1}, sample ${i}: ${v} is beyond what float32 holds (write float64)`);
        if (f.bits === 32) b.writeFloatLE(v, at);
        else b.writeDoubleLE(v, at);
      } else {
        if (v > 1 || v < -1) {
          throw new RangeError(`channel ${c + 1}, sample ${i}: ${v} is beyond full scale, which ${format} cannot hold (scale it down, or write float32)`);
        }
        // Full scale itself and what rounds past the top code take the top code.
        const q = Math.min(full - 1, Math.round(v * full));
        if (f.bits === 16) b.writeInt16LE(q, at);
        else b.writeIntLE(q, at, 3);
      }
      at += width;
    }
  }
  return b;
}

function writeWav(file, channels, sampleRate, options = {}) {
  if (typeof file !== 'string' || file === '') throw new TypeError('path must be a file name');
  const list = channelList(channels);
  if (!Number.isInteger(sampleRate) || sampleRate < 1 || sampleRate > 768000) {
    throw new RangeError(`sampleRate must be an integer from 1 to 768000, not ${String(sampleRate)}`);
  }
  if (options === null || typeof options !== 'object') throw new TypeError('options must be an object');
  const { format = 'float32' } = options;
  if (!Object.hasOwn(FORMATS, format)) throw new TypeError(`format must be 'float32', 'pcm24', 'pcm16' or 'float64', not ${String(format)}`);
  writeAtomic(file, encodeWav(list, sampleRate, format));
}

// The most samples (all channels) a WAV file may hold to be read: 512 MB as
// doubles. A header can declare gigabytes in a sparse file of a few
// kilobytes; it is refused before anything is read.
const WAV_MAX_SAMPLES = 2 ** 26;

// Where a WAV file's samples are and how they are stored; for readers (such
// as BruteFIR) that want raw samples at an offset. Only the chunk headers
// and the format are read.
function wavLayout(file) {
  const bad = (why) => new Error(`${file} is not a WAV file this package reads: ${why}`);
  const fd = fs.openSync(file, 'r');
  try {
    const size = fs.fstatSync(fd).size;
    const read = (at, length) => {
      const b = Buffer.alloc(length);
      return b.subarray(0, fs.readSync(fd, b, 0, length, at));
    };
    const head = read(0, 12);
    if (head.length < 12 || head.toString('latin1', 0, 4) !== 'RIFF' || head.toString('latin1', 8, 12) !== 'WAVE') throw bad('no RIFF/WAVE header');
    let fmt = null;
    let at = 12;
    while (at + 8 <= size) {
      const h = read(at, 8);
      const id = h.toString('latin1', 0, 4);
      const length = h.readUInt32LE(4);
      const body = at + 8;
      if (id === 'fmt ') {
        if (length < 16 || body + length > size) throw bad('a short fmt chunk');
        const f = read(body, Math.min(length, 40));
        let tag = f.readUInt16LE(0);
        if (tag === EXTENSIBLE && length >= 40) tag = f.readUInt16LE(24);
        fmt = { tag, channels: f.readUInt16LE(2), sampleRate: f.readUInt32LE(4), bits: f.readUInt16LE(14) };
        if (fmt.channels < 1 || fmt.channels > 256) throw bad(`${fmt.channels} channels`);
        if (fmt.sampleRate < 1) throw bad('a sample rate of 0');
      } else if (id === 'data') {
        if (!fmt) throw bad('data before fmt');
        const ok = (fmt.tag === 1 && [8, 16, 24, 32].includes(fmt.bits)) || (fmt.tag === 3 && [32, 64].includes(fmt.bits));
        if (!ok) throw bad(`format ${fmt.tag} with ${fmt.bits} bits`);
        const width = (fmt.bits / 8) * fmt.channels;
        const bytes = Math.min(length, size - body);
        const missing = Math.ceil(length / width) - Math.floor(bytes / width);
        const frames = Math.floor(bytes / width);
        if (frames * fmt.channels > WAV_MAX_SAMPLES) {
          throw new RangeError(`${file} holds ${frames * fmt.channels} samples (${frames} frames of ${fmt.channels} channel${fmt.channels === 1 ? '' : 's'}), more than the ${WAV_MAX_SAMPLES} a file this package reads may hold`);
        }
        return { ...fmt, offset: body, frames, missing, fileSize: size };
      }
      at = body + length + (length & 1);
    }
    throw bad('no data chunk');
  } finally {
    fs.closeSync(fd);
  }
}

// The bytes of a file from `at`, `length` of them (fewer where it ends).
function readRange(file, at, length) {
  const fd = fs.openSync(file, 'r');
  try {
    const b = Buffer.alloc(length);
    return b.subarray(0, fs.readSync(fd, b, 0, length, at));
  } finally {
    fs.closeSync(fd);
  }
}
function readWav(file) {
  if (typeof file !== 'string' || file === '') throw new TypeError('path must be a file name');
  const w = wavLayout(file);
  const channels = Array.from({ length: w.channels }, () => new Float64Array(w.frames));
  const width = w.bits / 8;
  const scale = w.tag === 1 ? 2 ** (w.bits - 1) : 1;
  const bytes = readRange(file, w.offset, w.frames * w.channels * width);
  let at = 0;
  for (let i = 0; i < w.frames; i++) {
    for (let c = 0; c < w.channels; c++) {
      let v;
      if (w.tag === 3) v = w.bits === 32 ? bytes.readFloatLE(at) : bytes.readDoubleLE(at);
      else if (w.bits === 8) v = bytes[at] - 128;
      else v = bytes.readIntLE(at, width);
      channels[c][i] = v / scale;
      at += width;
    }
  }
  // A cut file is read as far as it goes, and says so.
  const warnings = w.missing > 0 ? [`${file} ends ${w.missing} frames short of the ${w.frames + w.missing} its data chunk holds: the file is cut`] : [];
  return { sampleRate: w.sampleRate, channels, warnings };
}

// --- A measurement in a folder -------------------------------------------------

// measurement.json holds the result with its typed arrays as plain arrays
// (NaN as null) and the list of where they were; ir.wav holds the impulse
// response as 64-bit floats. JSON writes each double so that it reads back
// to the same bits.
function saveMeasurement(dir, result) {
  if (typeof dir !== 'string' || dir === '') throw new TypeError('dir must be a folder name');
  if (!result || typeof result !== 'object' || !(result.ir instanceof Float64Array) || !Number.isInteger(result.sampleRate)) {
    throw new TypeError('result must be a result of measure() (with ir and sampleRate)');
  }
  const typed = [];
  const special = []; // [where, 'NaN' | 'Infinity' | '-Infinity'] of numbers JSON cannot hold
  const plain = (v, where) => {
    if (v instanceof Float64Array) {
      typed.push(where);
      return Array.from(v, (x) => (Number.isFinite(x) ? x : null));
    }
    if (typeof v === 'number' && !Number.isFinite(v)) {
      special.push([where, String(v)]);
      return null;
    }
    if (Array.isArray(v)) return v.map((x, i) => plain(x, [...where, i]));
    if (v && typeof v === 'object') {
      const o = {};
      for (const [k, x] of Object.entries(v)) if (!(where.length === 0 && k === 'ir')) o[k] = plain(x, [...where, k]);
      return o;
    }
    return v;
  };
  const body = plain(result, []);
  fs.mkdirSync(dir, { recursive: true });
  writeWav(path.join(dir, 'ir.wav'), [result.ir], result.sampleRate, { format: 'float64' });
  writeAtomic(path.join(dir, 'measurement.json'), `${JSON.stringify({ version: 1, typedArrays: typed, numbers: special, result: body }, null, 1)}\n`);
}

function loadMeasurement(dir) {
  if (typeof dir !== 'string' || dir === '') throw new TypeError('dir must be a folder name');
  const file = path.join(dir, 'measurement.json');
  let saved;
  try {
    saved = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (e) {
    e.message = `${file}: ${e.message}`;
    throw e;
  }
  if (!saved || saved.version !== 1 || !Array.isArray(saved.typedArrays) || !saved.result) throw new Error(`${file} is not a measurement saved by saveMeasurement()`);
  const result = saved.result;
  // Paths into the result's own data only: a file that names __proto__ or a
  // key that is not there is not a saved measurement.
  const bad = () => new Error(`${file} is not a measurement saved by saveMeasurement()`);
  const locate = (where) => {
    if (!Array.isArray(where) || where.length === 0) throw bad();
    let parent = result;
    for (const k of where.slice(0, -1)) {
      if (!Object.hasOwn(parent, k) || typeof parent[k] !== 'object' || parent[k] === null) throw bad();
      parent = parent[k];
    }
    const key = where[where.length - 1];
    if ((typeof key !== 'string' && typeof key !== 'number') || !Object.hasOwn(parent, key)) throw bad();
    return [parent, key];
  };
  if (Object.hasOwn(result, 'ir')) throw bad();
  for (const where of saved.typedArrays) {
    const [parent, key] = locate(where);
    if (!Array.isArray(parent[key]) || !parent[key].every((x) => x === null || typeof x === 'number')) throw bad();
    parent[key] = Float64Array.from(parent[key], (x) => (x === null ? NaN : x));
  }
  for (const entry of saved.numbers || []) {
    const [parent, key] = locate(Array.isArray(entry) ? entry[0] : null);
    if (parent[key] !== null || !['NaN', 'Infinity', '-Infinity'].includes(entry[1])) throw bad();
    parent[key] = Number(entry[1]);
  }
  // ir.wav is the measurement's truth: a cut one, or a rate the JSON
  // disagrees with, is no measurement to design from.
  const irFile = path.join(dir, 'ir.wav');
  const wav = readWav(irFile);
  if (wav.warnings.length) throw new Error(wav.warnings[0]);
  if (wav.channels.length !== 1) throw new Error(`${irFile} holds ${wav.channels.length} channels, not one impulse response`);
  if (result.sampleRate !== undefined && result.sampleRate !== wav.sampleRate) {
    throw new Error(`${file} says ${result.sampleRate} Hz where ${irFile} is at ${wav.sampleRate} Hz`);
  }
  return { ...result, sampleRate: wav.sampleRate, ir: wav.channels[0] };
}

// --- Convolution engines -------------------------------------------------------

const quote = (s) => `"${String(s).replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;
const POSITIONS = { L: 'FL', R: 'FR', C: 'FC', SUB: 'LFE', LFE: 'LFE', SL: 'SL', SR: 'SR', RL: 'RL', RR: 'RR', FL: 'FL', FR: 'FR', FC: 'FC' };

function checkConfig(engine, options) {
  if (options === null || typeof options !== 'object') throw new TypeError('options must be an object with sampleRate and channels');
  const { sampleRate, channels } = options;
  if (!Number.isInteger(sampleRate) || sampleRate < 8000) throw new RangeError(`sampleRate must be an integer number of samples per second, not ${String(sampleRate)}`);
  if (!Array.isArray(channels) || channels.length === 0) throw new TypeError('channels must be a non-empty array of {name, file}');
  channels.forEach((c, i) => {
    if (!c || typeof c.name !== 'string' || c.name === '' || typeof c.file !== 'string' || c.file === '') {
      throw new TypeError(`channels[${i}] must be {name, file}: a channel name and the path of its filter`);
    }
  });
  channels.forEach((c, i) => {
    for (const k of Object.keys(c)) {
      if (!['name', 'file', 'delayMs', 'gainDb', 'inverted'].includes(k)) throw new TypeError(`channels[${i}].${k} is not a field of a channel (name, file, delayMs, gainDb, inverted)`);
    }
    if (c.delayMs !== undefined && !(typeof c.delayMs === 'number' && c.delayMs >= 0 && c.delayMs <= 1000)) throw new RangeError(`channels[${i}].delayMs must be a delay from 0 to 1000 ms, not ${String(c.delayMs)}`);
    if (c.gainDb !== undefined && !(typeof c.gainDb === 'number' && c.gainDb >= -120 && c.gainDb <= 40)) throw new RangeError(`channels[${i}].gainDb must be a gain from -120 to 40 dB, not ${String(c.gainDb)}`);
    if (c.inverted !== undefined && typeof c.inverted !== 'boolean') throw new TypeError(`channels[${i}].inverted must be true or false, not ${String(c.inverted)}`);
    // Names go into the configuration's own syntax.
    if (!/^[A-Za-z0-9_.-]{1,32}$/.test(c.name)) throw new TypeError(`channels[${i}].name must be letters, digits, '_', '.' or '-' (up to 32), not ${JSON.stringify(c.name)}`);
    if (/[\n\r"]/.test(c.file)) throw new TypeError(`channels[${i}].file must not hold quotes or line breaks`);
  });
  if (new Set(channels.map((c) => c.name)).size !== channels.length) throw new TypeError('channels must have different names');
  const known = { brutefir: ['input', 'output'], camilladsp: ['capture', 'playback', 'version'], equalizerapo: [], pipewire: [] }[engine];
  for (const k of Object.keys(options)) {
    if (!['sampleRate', 'channels', ...known].includes(k)) throw new TypeError(`${k} is not an option of convolverConfig('${engine}')`);
  }
}

// BruteFIR reads raw samples: the WAV's data offset and format go into the
// coefficient's `skip` and `format`, which is why the files must exist. It
// has no length field and reads to the end of the file, so a chunk after the
// samples (LIST/INFO, as many editors write) would be read as taps wherever
// the last block reaches past the data: such a file is refused. Every field
// BruteFIR asks for is written, so the file runs with -nodefault, without the
// user's ~/.brutefir_defaults.
function brutefir({ sampleRate, channels, input = { alsa: 'hw:Loopback,1' }, output = { alsa: 'default' } }) {
  const coeffs = channels.map((c) => {
    const w = wavLayout(c.file);
    if (w.channels !== 1) throw new RangeError(`${c.file}: BruteFIR's filters are mono files, this one has ${w.channels} channels`);
    if (w.sampleRate !== sampleRate) throw new RangeError(`${c.file} is at ${w.sampleRate} Hz, not ${sampleRate} Hz`);
    const format = w.tag === 3 ? (w.bits === 32 ? 'FLOAT_LE' : 'FLOAT64_LE') : { 16: 'S16_LE', 24: 'S24_LE', 32: 'S32_LE' }[w.bits];
    if (!format) throw new RangeError(`${c.file}: BruteFIR reads no ${w.bits}-bit PCM`);
    return { ...c, format, skip: w.offset, frames: w.frames, width: w.bits / 8, after: w.fileSize - (w.offset + w.frames * (w.bits / 8)) };
  });
  const longest = Math.max(...coeffs.map((c) => c.frames));
  const partition = Math.min(8192, 2 ** Math.ceil(Math.log2(Math.max(longest, 64))));
  const blocks = Math.ceil(longest / partition);
  for (const c of coeffs) {
    const read = Math.min(blocks * partition, c.frames + Math.floor(c.after / c.width));
    if (read > c.frames) {
      throw new RangeError(`${c.file} holds ${c.after} bytes after its ${c.frames} taps that BruteFIR would read as taps (it reads to the end of the file): write the filter again without chunks after its samples (writeWav writes none)`);
    }
  }
  const device = (io, what) => {
    if (io && typeof io.file === 'string') return { text: `device: "file" { path: ${quote(io.file)}; };`, sample: 'FLOAT_LE' };
    if (io && typeof io.alsa === 'string') return { text: `device: "alsa" { device: ${quote(io.alsa)}; ignore_xrun: true; };`, sample: 'S32_LE' };
    throw new TypeError(`${what} must be {alsa: 'device'} or {file: 'path'}`);
  };
  const inp = device(input, 'input');
  const out = device(output, 'output');
  const names = (prefix) => coeffs.map((c) => quote(`${prefix}${c.name}`)).join(', ');
  const list = (v) => coeffs.map(() => v).join(', ');
  // Delays in whole samples (BruteFIR's sub-sample delay is a filter of its own).
  const delays = (kind) => (kind === 'input' ? list(0) : coeffs.map((c) => Math.round((c.delayMs * sampleRate) / 1000)).join(', '));
  const io = (kind, d, extra) =>
    `${kind} ${names(kind === 'input' ? 'in_' : 'out_')} {\n  ${d.text}\n  sample: ${quote(d.sample)};\n  channels: ${coeffs.length};\n  delay: ${delays(kind)};\n  maxdelay: -1;\n  mute: ${list(false)};${extra}\n};`;
  // "in"/attenuation/multiplier: the gain as an attenuation in dB, the polarity as -1.
  const source = (c) => {
    const name = quote(`in_${c.name}`);
    if (c.gainDb === 0 && !c.inverted) return name;
    return `${name}/${Number((-c.gainDb).toFixed(4))}${c.inverted ? '/-1' : ''}`;
  };
  const lines = [
    '# BruteFIR: one filter a channel, written by quorvex-profiler; complete, so it runs with -nodefault.',
    'float_bits: 64;',
    `sampling_rate: ${sampleRate};`,
    `filter_length: ${partition},${blocks};`,
    'overflow_warnings: true;',
    'show_progress: false;',
    'max_dither_table_size: 0;',
    'allow_poll_mode: false;',
    'modules_path: ".";',
    'monitor_rate: false;',
    'powersave: false;',
    'lock_memory: false;',
    'sdf_length: -1;',
    'convolver_config: "~/.brutefir_convolver";',
    '',
    ...coeffs.map((c) => `coeff ${quote(`c_${c.name}`)} {\n  filename: ${quote(path.resolve(c.file))};\n  format: ${quote(c.format)};\n  attenuation: 0.0;\n  blocks: ${blocks};\n  skip: ${c.skip};\n  shared_mem: false;\n};`),
    '',
    io('input', inp, ''),
    '',
    // Dither is for integer formats narrower than BruteFIR's float; at 32 bits it only warns.
    io('output', out, '\n  dither: false;\n  merge: false;'),
    '',
    ...coeffs.map((c) => `filter ${quote(`f_${c.name}`)} {\n  from_inputs: ${source(c)};\n  to_outputs: ${quote(`out_${c.name}`)};\n  coeff: ${quote(`c_${c.name}`)};\n  process: -1;\n  delay: 0;\n  crossfade: false;\n};`),
  ];
  return `${lines.join('\n')}\n`;
}

// CamillaDSP's YAML; the devices are meant to be edited for the machine.
// Version 4 renamed the sample formats (S32LE became S32_LE).
const CAMILLA_BACKENDS = ['Alsa', 'Pulse', 'Jack', 'Wasapi', 'CoreAudio', 'Bluez'];
const CAMILLA_S32 = { 3: 'S32LE', 4: 'S32_LE' };

function camilladsp({ sampleRate, channels, version = 3, capture = { type: 'Alsa', device: 'hw:Loopback,1' }, playback = { type: 'Alsa', device: 'default' } }) {
  if (!Object.hasOwn(CAMILLA_S32, version)) throw new RangeError(`version must be 3 or 4 (CamillaDSP's major version), not ${String(version)}`);
  for (const [what, d] of [['capture', capture], ['playback', playback]]) {
    if (d === null || typeof d !== 'object' || typeof d.device !== 'string' || /[\n\r"]/.test(d.device)) throw new TypeError(`${what} must be {type, device}, the device a name without quotes or line breaks`);
    // Written as a YAML word: only a backend CamillaDSP knows.
    if (d.type !== undefined && !CAMILLA_BACKENDS.includes(d.type)) throw new TypeError(`${what}.type must be one of ${CAMILLA_BACKENDS.join(', ')}, not ${JSON.stringify(String(d.type))}`);
  }
  // A filter at another rate would play its taps at the wrong speed; a
  // file not here is one for the machine the configuration is written for.
  for (const c of channels) {
    if (!fs.existsSync(c.file)) continue;
    const w = wavLayout(c.file);
    if (w.sampleRate !== sampleRate) throw new RangeError(`${c.file} is at ${w.sampleRate} Hz, not ${sampleRate} Hz`);
  }
  const dev = (d) => `    type: ${d.type || 'Alsa'}\n    channels: ${channels.length}\n    device: ${quote(d.device)}\n    format: ${CAMILLA_S32[version]}`;
  const lines = [
    `# CamillaDSP ${version}: one convolution a channel, written by quorvex-profiler.`,
    'devices:',
    `  samplerate: ${sampleRate}`,
    '  chunksize: 4096',
    '  capture:',
    dev(capture),
    '  playback:',
    dev(playback),
    'filters:',
    ...channels.flatMap((c) => [
      `  ${quote(`correction_${c.name}`)}:\n    type: Conv\n    parameters:\n      type: Wav\n      filename: ${quote(path.resolve(c.file))}\n      channel: 0`,
      ...(c.delayMs > 0 ? [`  ${quote(`delay_${c.name}`)}:\n    type: Delay\n    parameters:\n      delay: ${c.delayMs}\n      unit: ms\n      subsample: false`] : []),
      ...(c.gainDb !== 0 || c.inverted ? [`  ${quote(`gain_${c.name}`)}:\n    type: Gain\n    parameters:\n      gain: ${c.gainDb}\n      inverted: ${c.inverted}`] : []),
    ]),
    'pipeline:',
    ...channels.map((c, i) => {
      const names = [`correction_${c.name}`, ...(c.delayMs > 0 ? [`delay_${c.name}`] : []), ...(c.gainDb !== 0 || c.inverted ? [`gain_${c.name}`] : [])];
      return `  - type: Filter\n    channels: [${i}]\n    names:\n${names.map((n) => `      - ${quote(n)}`).join('\n')}`;
    }),
  ];
  return `${lines.join('\n')}\n`;
}

// Equalizer APO's config.txt lines. It selects a channel by number from 1
// or by its own names: any other name ("left") selects nothing, and the
// convolution would apply to no channel.
const APO_CHANNELS = ['L', 'R', 'C', 'LFE', 'RL', 'RR', 'RC', 'SL', 'SR'];
const APO_ALIASES = { LEFT: 'L', RIGHT: 'R', CENTER: 'C', CENTRE: 'C', SUB: 'LFE', FL: 'L', FR: 'R', FC: 'C' };

function apoChannel(name, i) {
  const upper = name.toUpperCase();
  if (/^[1-9]\d?$/.test(name)) return name;
  if (APO_CHANNELS.includes(upper)) return upper;
  if (Object.hasOwn(APO_ALIASES, upper)) return APO_ALIASES[upper];
  throw new TypeError(`channels[${i}].name ${JSON.stringify(name)} is no channel Equalizer APO knows: a number from 1, or ${APO_CHANNELS.join(', ')}`);
}

// A command applies to the channels the last Channel: line selected; Copy
// with a factor of -1 turns a channel's polarity.
function equalizerapo({ channels }) {
  const lines = ['# Equalizer APO: one convolution a channel, written by quorvex-profiler.'];
  channels.forEach((c, i) => {
    const name = apoChannel(c.name, i);
    lines.push(`Channel: ${name}`, `Convolution: ${path.resolve(c.file)}`);
    if (c.delayMs > 0) lines.push(`Delay: ${c.delayMs} ms`);
    if (c.gainDb !== 0) lines.push(`Preamp: ${c.gainDb} dB`);
    if (c.inverted) lines.push(`Copy: ${name}=-1*${name}`);
  });
  lines.push('Channel: all');
  return `${lines.join('\n')}\n`;
}

// A PipeWire filter-chain sink (for ~/.config/pipewire/pipewire.conf.d/)
// with one built-in convolver a channel.
function pipewire({ sampleRate, channels }) {
  // A channel's delay (in whole samples), gain and polarity go into its
  // convolver's own `delay` and `gain`, which scale and shift the filter as
  // it is loaded. The builtin mixer cannot carry them: its gains stop at 0
  // (no polarity), and PipeWire 0.3 ignores the gain of a one-input mixer.
  const nodes = channels.map((c, i) => {
    const delay = Math.round((c.delayMs * sampleRate) / 1000);
    const gain = Number(((c.inverted ? -1 : 1) * 10 ** (c.gainDb / 20)).toPrecision(12));
    const extra = `${delay > 0 ? ` delay = ${delay}` : ''}${gain !== 1 ? ` gain = ${gain}` : ''}`;
    return `          { type = builtin name = conv_${i + 1} label = convolver config = { filename = ${quote(path.resolve(c.file))} channel = 0${extra} } }`;
  });
  // Numbered channels in the usual order of a device's outputs.
  const ORDER = ['FL', 'FR', 'FC', 'LFE', 'RL', 'RR', 'SL', 'SR'];
  const positions = channels.map((c, i) => POSITIONS[c.name.toUpperCase()] || (/^[1-8]$/.test(c.name) ? ORDER[Number(c.name) - 1] : `AUX${i}`));
  const lines = [
    '# PipeWire filter-chain: one convolver a channel, written by quorvex-profiler.',
    'context.modules = [',
    '  { name = libpipewire-module-filter-chain',
    '    args = {',
    '      node.description = "Room correction"',
    '      media.name = "Room correction"',
    '      filter.graph = {',
    '        nodes = [',
    ...nodes,
    '        ]',
    `        inputs = [ ${channels.map((_, i) => `"conv_${i + 1}:In"`).join(' ')} ]`,
    `        outputs = [ ${channels.map((_, i) => `"conv_${i + 1}:Out"`).join(' ')} ]`,
    '      }',
    `      audio.channels = ${channels.length}`,
    `      audio.position = [ ${positions.join(' ')} ]`,
    '      capture.props = { node.name = "effect_input.room_correction" media.class = Audio/Sink }',
    '      playback.props = { node.name = "effect_output.room_correction" node.passive = true }',
    '    }',
    '  }',
    ']',
  ];
  return `${lines.join('\n')}\n`;
}

const ENGINES = { brutefir, camilladsp, equalizerapo, pipewire };

// Each channel's delay, gain and polarity as the engines take them; one
// common preamp keeps the loudest channel at or below 0 dB.
function aligned(channels) {
  const loudest = Math.max(0, ...channels.map((c) => c.gainDb || 0));
  return channels.map((c) => ({ ...c, delayMs: c.delayMs || 0, gainDb: (c.gainDb || 0) - loudest, inverted: c.inverted === true }));
}

function convolverConfig(engine, options) {
  if (!Object.hasOwn(ENGINES, engine)) throw new TypeError(`engine must be one of ${Object.keys(ENGINES).map((e) => `'${e}'`).join(', ')}, not ${String(engine)}`);
  checkConfig(engine, options);
  return ENGINES[engine]({ ...options, channels: aligned(options.channels) });
}

module.exports = { writeWav, readWav, saveMeasurement, loadMeasurement, convolverConfig };
// For the tool, which writes its files through its own list of what a run wrote.
module.exports.replaceFile = replaceFile;
module.exports.encodeWav = (channels, sampleRate, format = 'float32') => encodeWav(channelList(channels), sampleRate, format);
