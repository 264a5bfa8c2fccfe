'use strict';
// `npm run demo` / `npx quorvex-profiler`: lists the devices, measures with
// measure() and writes the impulse response, the response and distortion
// (CSV and PNG), a level map and a correction filter into one folder.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { WaveFile } = require('wavefile');
const analysis = require('./analysis');
const { frequencyPlot, levelMap } = require('./svg');
const { acousticsTable, acousticsCsv, decayPlot } = require('./acoustics');
const { buildReport } = require('./report');
const { startProgress } = require('./progress');
const { replaceFile } = require('../lib/files');
const { within } = require('../lib/limits');

const ROOT = path.resolve(__dirname, '..');

// A test of the limit `name`, from the module file's one table of limits
// (loading the package touches no audio).
let limitTable = null;
function withinLimit(name) {
  limitTable = limitTable || Object.fromEntries(require(ROOT).measure.limits().map((l) => [l.name, l]));
  return within(limitTable[name]);
}
const RATE = 48000;
const FIR_TAPS = 4096;
const FIR_WINDOW = 'hann';
// The correction is relative to the mean level of this band.
const REFERENCE_BAND = [200, 2000];
// The correction is designed from the response smoothed over this many octaves.
const SMOOTHING = 1 / 6;

const USAGE = `usage: quorvex-profiler [options]
       quorvex-profiler acoustics FILE.wav [--bands octave|third] [--dir PATH] [--force]
       quorvex-profiler report DIR [DIR ...] [--file FILE] [--force]
       quorvex-profiler correct [--channels 1,2] [--verify] [options] (see correct --help)
       quorvex-profiler live [--json] [options] (see live --help)
       quorvex-profiler app [--dir PROJECT] [--port N] [--no-open] (see app --help)

Measures an output device through an input device with exponential sweeps
(a lead-in, the sweep and its decay recorded), checks and aligns the passes,
and writes the impulse response, its response and harmonic distortion, the
room-acoustic figures per octave band and a level map.
\`acoustics\` reads those figures off an impulse response already on disk
(its first channel), prints them and writes acoustics.csv and
acoustics-decay.png into PATH (default: the file's folder). \`report\` puts the
measurements of the folders given into one HTML page, overlaid (default
FILE: ./report.html).

  --out ID          output device ID (default: the default output)
  --in ID           input device ID (default: the default input)
  --channel N       input channel to record, from 1 (default 1)
  --duration SEC    sweep length in seconds, 0.5 to 60 (default 3)
  --passes N        passes to average, 1 to 32 (default 1; --averages N is the same)
  --level DB        sweep peak at the output in dBFS, -80 to 0 (default -6)
  --tail SEC        decay recorded after the sweep, 0.1 to 10, or auto: until
                    the decay meets the noise floor, 10 s at most (default auto)
  --retries N       extra passes allowed to replace rejected ones (default 2)
  --dir PATH        output folder (default ./quorvex-out), made and tried
                    before anything is played
  --force           replace the files of an earlier run in that folder
  --fir             also write correction-fir.wav and .json: generateFirLite's
                    quick hybrid of this one response, which leaves the bass
                    below its crossover to biquads (to correct a room, use
                    \`correct\`)
  --rig             use the private loopback rig even where audio devices exist
  --list            list the audio devices and stop
  -h, --help        show this text

Ctrl-C stops the measurement at once and nothing is written. Without an audio device (or without a
default output and input) the private PulseAudio loopback rig is started for
the run: what is played comes back as the recording.`;

class UsageError extends Error {}

const DECIMAL = /^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i;
const VALUE_OPTIONS = ['out', 'in', 'duration', 'passes', 'averages', 'level', 'tail', 'channel', 'retries', 'dir', 'bands', 'max-boost', 'max-cut', 'range', 'target'];

// "--level -12" as "--level=-12": parseArgs would take -12 for an option.
function joinNegativeValues(argv, names) {
  const out = [];
  for (let i = 0; i < argv.length; i++) {
    const name = /^--([a-z-]+)$/.exec(argv[i]);
    if (name && names.includes(name[1]) && i + 1 < argv.length && /^-[\d.]/.test(argv[i + 1])) {
      out.push(`${argv[i]}=${argv[++i]}`);
    } else {
      out.push(argv[i]);
    }
  }
  return out;
}

// The files a measurement writes, in the order it writes them.
const OUTPUT_FILES = [
  'impulse-response.wav',
  'correction-fir.wav',
  'response.csv',
  'distortion.csv',
  'correction-fir.json',
  'magnitude-response.png',
  'distortion.png',
  'wavelet.png',
  'acoustics.csv',
  'acoustics-decay.png',
  'report.html',
];

// Makes `dir` and the folders above it one at a time: mkdirSync's recursive
// mode spins for ever on some paths (/proc/x), and names the wrong cause on
// a read-only file system. Returns whether it made `dir`.
function makeFolder(dir) {
  const missing = [];
  for (let at = dir; ; at = path.dirname(at)) {
    let stat = null;
    try {
      stat = fs.statSync(at);
    } catch (e) {
      if (e.code !== 'ENOENT') throw new Error(`cannot use the output folder ${dir}: ${e.message}`);
    }
    if (stat) {
      if (!stat.isDirectory()) throw new Error(`cannot use the output folder ${dir}: ${at} is a file`);
      break;
    }
    if (path.dirname(at) === at) break;
    missing.unshift(at);
  }
  for (const at of missing) {
    try {
      fs.mkdirSync(at);
    } catch (e) {
      throw new Error(`cannot make the output folder ${dir}: ${e.message}`);
    }
  }
  return missing.length > 0;
}

// Before anything is played: the folder made, a file written into it and
// removed, and no earlier run's files there unless they may be replaced.
function prepareFolder(dir, force, names = OUTPUT_FILES) {
  const created = makeFolder(dir);
  const probe = path.join(dir, `.quorvex-write-test-${process.pid}`);
  try {
    // Made new, never opened: a link planted under the probe's name is not written through.
    fs.rmSync(probe, { force: true });
    fs.writeFileSync(probe, 'quorvex', { flag: 'wx' });
    fs.unlinkSync(probe);
  } catch (e) {
    try {
      fs.unlinkSync(probe);
    } catch {}
    if (created) removeIfEmpty(dir);
    throw new Error(`cannot write to the output folder ${dir}: ${e.message}`);
  }
  const earlier = names.filter((name) => fs.existsSync(path.join(dir, name)));
  if (earlier.length > 0 && !force) {
    throw new Error(`${dir} holds the files of an earlier run (${earlier.join(', ')}): choose another --dir, or --force to replace them`);
  }
  const folder = { dir, created, written: [], stash: null };
  // --force replaces an earlier run whole: its files are set aside (renamed,
  // which needs no room on the disk), removed when this run is done, and put
  // back when it fails, so no run is left mixed with another.
  if (earlier.length > 0) {
    try {
      const stash = fs.mkdtempSync(path.join(dir, '.quorvex-earlier-'));
      folder.stash = { dir: stash, names: [] };
      replacing.add(folder);
      for (const name of earlier) {
        fs.renameSync(path.join(dir, name), path.join(stash, name));
        folder.stash.names.push(name);
      }
    } catch (e) {
      discard(folder);
      throw new Error(`cannot set the earlier run in ${dir} aside: ${e.message}`);
    }
  }
  return folder;
}

// A run whose files are all written: the earlier run it replaced goes, and
// nothing after this takes its files back.
function finish(folder) {
  if (folder.stash) fs.rmSync(folder.stash.dir, { recursive: true, force: true });
  folder.stash = null;
  folder.written = [];
  replacing.delete(folder);
}

function removeIfEmpty(dir) {
  try {
    fs.rmdirSync(dir);
  } catch {}
}

// Written under a temporary name and renamed into place (lib/files), so a
// full disk or a failure leaves the whole earlier file or none, never a cut one.
function writeAtomic(folder, name, data) {
  const file = path.join(folder.dir, name);
  try {
    replaceFile(file, data);
  } catch (e) {
    throw new Error(`writing ${file} failed: ${e.message}`);
  }
  folder.written.push(file);
}

// Folders whose earlier run is set aside: an exit before they finish (a
// second Ctrl-C) puts it back, synchronously, as the process ends.
const replacing = new Set();
process.on('exit', () => {
  for (const folder of replacing) {
    try {
      discard(folder);
    } catch {}
  }
});

// After Ctrl-C or a failure: what this run wrote goes, an earlier run it was
// replacing comes back, and the folder goes if this run made it.
function discard(folder) {
  replacing.delete(folder);
  // Files, and the measurement folders `correct` writes: only what this run made.
  for (const file of folder.written) fs.rmSync(file, { recursive: true, force: true });
  folder.written = [];
  if (folder.stash) {
    for (const name of folder.stash.names) fs.renameSync(path.join(folder.stash.dir, name), path.join(folder.dir, name));
    removeIfEmpty(folder.stash.dir);
    folder.stash = null;
  }
  if (folder.created) removeIfEmpty(folder.dir);
}

function parseOptions(argv) {
  let values;
  try {
    ({ values } = parseArgs({
      args: joinNegativeValues(argv, VALUE_OPTIONS),
      options: {
        out: { type: 'string' },
        in: { type: 'string' },
        duration: { type: 'string', default: '3' },
        passes: { type: 'string' },
        averages: { type: 'string' },
        level: { type: 'string', default: '-6' },
        tail: { type: 'string', default: 'auto' },
        channel: { type: 'string', default: '1' },
        retries: { type: 'string', default: '2' },
        dir: { type: 'string' },
        rig: { type: 'boolean', default: false },
        force: { type: 'boolean', default: false },
        fir: { type: 'boolean', default: false },
        list: { type: 'boolean', default: false },
        help: { type: 'boolean', short: 'h', default: false },
      },
      strict: true,
      allowPositionals: false,
    }));
  } catch (e) {
    throw new UsageError(e.message);
  }
  const number = (name, text, ok) => {
    // Decimal only: Number() would take 0x10 as 16 and ' 3 ' as 3.
    const v = DECIMAL.test(text) ? Number(text) : NaN;
    if (!ok(v)) throw new UsageError(`--${name} ${text}: not a valid value`);
    return v;
  };
  const id = (name) => (values[name] === undefined ? undefined : number(name, values[name], (v) => Number.isInteger(v) && v >= 0));
  // --averages is the older name of --passes.
  const passes = () => {
    const count = (name) => (values[name] === undefined ? undefined : number(name, values[name], withinLimit('passes')));
    const [p, a] = [count('passes'), count('averages')];
    if (p !== undefined && a !== undefined && p !== a) throw new UsageError(`--passes ${p} and --averages ${a} disagree`);
    return p ?? a ?? 1;
  };
  // `npm run demo` runs in the package folder; the user's folder is INIT_CWD.
  const base = process.env.npm_lifecycle_event === 'demo' && process.env.INIT_CWD ? process.env.INIT_CWD : process.cwd();
  return {
    help: values.help,
    list: values.list,
    rig: values.rig,
    force: values.force,
    fir: values.fir,
    out: id('out'),
    in: id('in'),
    duration: number('duration', values.duration, withinLimit('durationSec')),
    passes: passes(),
    level: number('level', values.level, withinLimit('level')),
    tail: values.tail === 'auto' ? 'auto' : number('tail', values.tail, withinLimit('tailSec')),
    channel: number('channel', values.channel, withinLimit('channel')),
    retries: number('retries', values.retries, withinLimit('retries')),
    dir: path.resolve(base, values.dir === undefined ? 'quorvex-out' : values.dir),
  };
}

// Lists the devices in a short-lived child: ALSA reads its configuration
// once per process, so this process must not touch audio before it knows
// whether the rig's environment is needed.
function probeDevices() {
  const code = `
    let out;
    try {
      out = { devices: require(${JSON.stringify(ROOT)}).getAudioDevices().map((d) => ({ ...d, nameRaw: undefined })) };
    } catch (e) {
      out = { error: e.message };
    }
    process.stdout.write(JSON.stringify(out));`;
  const r = spawnSync(process.execPath, ['-e', code], { encoding: 'utf8', timeout: 60000 });
  if (r.error) throw r.error;
  let parsed;
  try {
    parsed = JSON.parse(r.stdout);
  } catch {
    throw new Error(`listing the audio devices failed (exit ${r.status}):\n${r.stderr.trim()}`);
  }
  if (parsed.error) throw new Error(parsed.error);
  return parsed.devices;
}

// The explicitly asked-for device, else the default one; null when absent.
function pick(devices, id, side) {
  const channels = side === 'out' ? 'outputChannels' : 'inputChannels';
  const isDefault = side === 'out' ? 'isDefaultOutput' : 'isDefaultInput';
  const found = id === undefined ? devices.find((d) => d[isDefault]) : devices.find((d) => d.id === id);
  return found && found[channels] > 0 ? found : null;
}

// The rig stands in when there is nothing to measure on: no device at all,
// or no default for a side the user left to the default.
function needsRig(devices, opts) {
  if (opts.rig || devices.length === 0) return true;
  return (opts.out === undefined && !pick(devices, undefined, 'out')) || (opts.in === undefined && !pick(devices, undefined, 'in'));
}

function printDevices(devices) {
  console.log('Audio devices:');
  if (devices.length === 0) {
    console.log('  (none)');
    return;
  }
  console.log('   ID  out   in  default   name');
  for (const d of devices) {
    const marks = [d.isDefaultOutput && 'out', d.isDefaultInput && 'in'].filter(Boolean).join(',') || '-';
    const cols = [String(d.id).padStart(5), String(d.outputChannels).padStart(4), String(d.inputChannels).padStart(4)];
    console.log(`${cols.join(' ')}  ${marks.padEnd(8)}  ${d.nameRaw.toString('utf8')}`);
  }
}

function wavBytes(samples) {
  const wav = new WaveFile();
  wav.fromScratch(1, RATE, '32f', samples);
  return wav.toBuffer();
}

const db = (x) => 20 * Math.log10(Math.abs(x) + 1e-30);
const signed = (x) => `${x >= 0 ? '+' : ''}${x.toFixed(1)}`;

function csvText(header, columns) {
  const lines = [header.join(',')];
  for (let i = 0; i < columns[0].length; i++) lines.push(columns.map((c) => (Number.isFinite(c[i]) ? Number(c[i].toPrecision(10)) : '')).join(','));
  return `${lines.join('\n')}\n`;
}

// A y range in steps of 10 dB around the finite values, between `least` and `most` dB tall.
function dbRange(values, least, most) {
  const finite = values.filter(Number.isFinite);
  const top = Math.ceil(Math.max(...finite) / 10) * 10 + 10;
  const bottom = Math.max(top - most, Math.min(top - least, Math.floor(Math.min(...finite) / 10) * 10));
  return { yMin: bottom, yMax: top, yStep: 10 };
}

async function measure(qp, opts, rig, signal) {
  const devices = qp.getAudioDevices();
  printDevices(devices);
  if (opts.list) return 0;

  const out = pick(devices, opts.out, 'out');
  const input = pick(devices, opts.in, 'in');
  if (!out || !input) {
    const what = !out
      ? opts.out === undefined ? 'no default output device' : `no output device with ID ${opts.out}`
      : opts.in === undefined ? 'no default input device' : `no input device with ID ${opts.in}`;
    throw new Error(`${what} (see the list above)`);
  }

  const { duration, passes } = opts;
  const count = `${passes} pass${passes > 1 ? 'es' : ''}`;
  console.log(`\nSweep of ${duration} s at ${opts.level} dBFS, ${count}: output ${out.id} -> input ${input.id} (channel ${opts.channel})`);
  const folder = prepareFolder(opts.dir, opts.force);
  const progress = startProgress({ label: 'measuring', requested: passes });
  const started = Date.now();
  let m;
  try {
    m = await qp.measure({
      output: out.id,
      input: input.id,
      durationSec: duration,
      passes,
      level: opts.level,
      tailSec: opts.tail,
      retries: opts.retries,
      inputChannel: opts.channel,
      onProgress: progress.update,
      signal,
    });
  } catch (e) {
    progress.stop(e.name === 'AbortError' ? 'aborted' : 'failed');
    discard(folder);
    throw e;
  }
  // Whatever fails from here (a full disk, Ctrl-C) leaves nothing of this run.
  try {
    progress.stop('done');
    const seconds = ((Date.now() - started) / 1000).toFixed(1);

    const { freqs, magnitudeDb, phaseDeg } = m.response;
    const smoothed = qp.smooth(freqs, magnitudeDb, SMOOTHING);
    const reference = analysis.meanLevel(freqs, smoothed, ...REFERENCE_BAND);
    const inBand = freqs.map((f) => f <= 20000);
    const designFreqs = freqs.filter((_, i) => inBand[i]);
    const relative = smoothed.filter((_, i) => inBand[i]).map((v) => v - reference);
    // generateFirLite's hybrid only on request: it leaves everything below its
    // crossover to a low-pass pair, so beside `correct` it misleads.
    const design = opts.fir ? qp.generateFirLite(designFreqs, relative, RATE, FIR_TAPS, FIR_WINDOW) : null;
    const firDb = design ? analysis.filterResponse(design.fir, RATE, freqs) : null;
    const ir = m.ir;
    // The map has a column every 15 samples, and a treble kernel is a few samples
    // wide: started so the direct sound falls on a column, its treble shows at
    // full level instead of between columns, 20 dB down.
    const onColumn = Math.round(m.latency) % 15;
    const map = await qp.computeWavelet(ir.subarray(onColumn, Math.min(ir.length, onColumn + RATE / 2)), RATE);
    const { harmonicsDb, thdPercent } = m.distortion;
    const thdDb = thdPercent.map((p) => (p > 0 ? 20 * Math.log10(p / 100) : NaN));

    // Each file is made, then written, unless Ctrl-C came: then nothing of this
    // run stays. Each waits a turn of the event loop, where Ctrl-C is heard.
    const write = async (name, make) => {
      await new Promise((resolve) => setImmediate(resolve));
      if (signal.aborted) {
        discard(folder);
        throw new DOMException('The measurement was aborted', 'AbortError');
      }
      writeAtomic(folder, name, make());
    };
    await write('impulse-response.wav', () => wavBytes(ir));
    if (design) await write('correction-fir.wav', () => wavBytes(design.fir));
    await write('response.csv', () =>
      design
        ? csvText(['frequency_hz', 'magnitude_db', 'smoothed_db', 'phase_deg', 'correction_db'], [freqs, magnitudeDb, smoothed, phaseDeg, firDb])
        : csvText(['frequency_hz', 'magnitude_db', 'smoothed_db', 'phase_deg'], [freqs, magnitudeDb, smoothed, phaseDeg]),
    );
    await write('distortion.csv', () => csvText(['frequency_hz', 'h2_db', 'h3_db', 'h4_db', 'h5_db', 'thd_percent'], [m.distortion.freqs, ...harmonicsDb, thdPercent]));
    if (design) await write(
      'correction-fir.json',
      () => `${JSON.stringify(
        {
          sampleRate: design.sampleRate,
          numTaps: design.numTaps,
          delaySamples: (design.numTaps - 1) / 2,
          window: FIR_WINDOW,
          crossoverFreq: design.crossoverFreq,
          hybridMode: design.hybridMode,
          referenceLevelDb: reference,
          designedFrom: { freqs: Array.from(designFreqs), levelsDb: Array.from(relative) },
          smoothingOctaves: SMOOTHING,
          measurement: {
            latency: m.latency,
            passes: m.passes,
            clipped: m.clipped,
            peakInputDbFS: m.peakInputDbFS,
            peakToNoiseDb: m.peakToNoiseDb,
            warnings: m.warnings,
          },
          iirBass: Array.from(design.iirBass),
          fir: Array.from(design.fir),
        },
        null,
        1,
      )}\n`,
    );

    const sum = design ? smoothed.map((v, i) => v + firDb[i]) : [];
    await write('magnitude-response.png', () =>
      frequencyPlot({
        title: 'Magnitude response',
        yLabel: 'level (dB)',
        ...dbRange([...magnitudeDb, ...smoothed, ...(firDb || []), ...sum].filter((_, i) => freqs[i % freqs.length] <= 20000), 40, 100),
        curves: [
          { freqs, values: magnitudeDb, color: '#9aa3ad', width: 1, label: 'measured (raw)' },
          { freqs, values: smoothed, color: '#1f5ab4', width: 2.5, label: 'measured (1/6 octave)' },
          ...(design
            ? [
                { freqs, values: firDb, color: '#dc6e14', width: 2, label: 'correction FIR' },
                { freqs, values: sum, color: '#28963c', width: 1.5, label: 'smoothed + correction', dash: '6 4' },
              ]
            : []),
        ],
      }).png(),
    );
    const colours = ['#1f5ab4', '#dc6e14', '#28963c', '#a03cb4'];
    // THD first, wide and light, so a harmonic that makes up most of it shows on
    // top; the range follows the levels (a loopback's lie far below -120 dB);
    // where nothing could be measured nothing is drawn.
    const distortionLevels = [...harmonicsDb.flatMap((v) => Array.from(v)), ...thdDb].filter(Number.isFinite);
    await write('distortion.png', () =>
      frequencyPlot({
        title: 'Harmonic distortion against the fundamental',
        yLabel: 'level re fundamental (dB)',
        ...(distortionLevels.length ? dbRange(distortionLevels, 60, 140) : { yMin: -120, yMax: 0, yStep: 10 }),
        note: distortionLevels.length ? undefined : 'no harmonic could be measured',
        curves: [
          { freqs: m.distortion.freqs, values: thdDb, color: '#b8c4d6', width: 7, label: 'THD (H2-H5)' },
          ...harmonicsDb.map((values, k) => ({ freqs: m.distortion.freqs, values, color: colours[k], width: 1.5, label: `H${k + 2}` })),
        ],
      }).png(),
    );
    await write('wavelet.png', () => levelMap({ map, title: 'Level map of the first 0.5 s (Morlet)' }).png());
    const room = await qp.roomAcoustics(ir, RATE);
    await write('acoustics.csv', () => acousticsCsv(room));
    await write('acoustics-decay.png', () => decayPlot(room, 'Energy decay per octave band').png());
    const reportHtml = await buildReport(qp, [folder.dir]);
    await write('report.html', () => reportHtml);
    finish(folder);

    const at = (f) => `${f >= 1000 ? `${f / 1000} kHz` : `${f} Hz`} ${signed(analysis.levelAt(freqs, smoothed, f))} dB`;
    const atLatency = ir[Math.round(m.latency)];
    const accepted = m.passes.filter((p) => p.accepted).length;
    const thdAt1k = analysis.levelAt(m.distortion.freqs, thdPercent, 1000);
    console.log('');
    console.log(`latency   ${m.latency.toFixed(2)} samples (${((m.latency / RATE) * 1000).toFixed(2)} ms)`);
    console.log(`peak      ${atLatency.toFixed(4)} (${signed(db(atLatency))} dB)`);
    console.log(`levels    ${[100, 1000, 10000].map(at).join(', ')}`);
    console.log(`passes    ${accepted} accepted of ${m.passes.length} made, in ${seconds} s`);
    if (m.tailReason) console.log(`tail      ${m.tailSec.toFixed(2)} s: ${m.tailReason}`);
    console.log(`input     peak ${m.peakInputDbFS.toFixed(1)} dBFS${m.clipped ? ' (clipped)' : ''}, peak to noise ${m.peakToNoiseDb.toFixed(1)} dB`);
    console.log(`THD       ${thdAt1k.toFixed(3)} % at 1 kHz`);
    for (const w of m.warnings) console.log(`warning   ${w}`);
    console.log('\nRoom acoustics (ISO 3382, octave bands):');
    for (const line of acousticsTable(room)) console.log(line);
    const files = [
      ['impulse-response.wav', `impulse response, ${ir.length} samples, 32-bit float, ${RATE} Hz`],
      ['response.csv', `magnitude (raw, 1/6 octave), phase${design ? ' and correction' : ''} on the 1/48-octave grid`],
      ['magnitude-response.png', `level over 20 Hz-20 kHz, raw and smoothed${design ? ', with the correction' : ''}`],
      ['distortion.csv', 'H2-H5 (dB re fundamental) and THD at the fundamental frequency'],
      ['distortion.png', 'the same as a figure'],
      ['wavelet.png', 'Morlet level map of the first 0.5 s'],
      ['acoustics.csv', 'EDT, T20, T30, C50, C80, D50, centre time and INR per octave band'],
      ['acoustics-decay.png', 'energy decay curve of each octave band'],
      ['report.html', 'all of it in one page to look at in a browser (zoom, cursor)'],
    ];
    if (design) {
      files.push(['correction-fir.wav', `generateFirLite's FIR, ${design.numTaps} taps (delay ${(design.numTaps - 1) / 2} samples)`]);
      files.push(['correction-fir.json', 'the same taps, the bass biquads, the design input and the measurement summary']);
    }
    listFiles(opts.dir, files);
  } catch (e) {
    discard(folder);
    throw e;
  }
  return 0;
}

// What a run wrote, one file a line, the descriptions in one column
// however long a name is.
function listFiles(dir, files) {
  const width = Math.max(...files.map(([name]) => name.length)) + 2;
  console.log(`\nFiles in ${dir}:`);
  for (const [name, what] of files) console.log(`  ${name.padEnd(width)}${what}`);
}

// A subcommand's options and file arguments; -h for its usage.
function subcommandArgs(argv, options) {
  try {
    return parseArgs({ args: joinNegativeValues(argv, VALUE_OPTIONS), options: { ...options, help: { type: 'boolean', short: 'h', default: false } }, strict: true, allowPositionals: true });
  } catch (e) {
    throw new UsageError(e.message);
  }
}

// `acoustics FILE.wav`: the room-acoustic figures of an impulse response on disk.
async function acoustics(argv) {
  const { values, positionals } = subcommandArgs(argv, { bands: { type: 'string', default: 'octave' }, dir: { type: 'string' }, force: { type: 'boolean', default: false } });
  if (values.help) {
    console.log(USAGE);
    return 0;
  }
  if (positionals.length !== 1) throw new UsageError('acoustics takes one WAV file');
  if (values.bands !== 'octave' && values.bands !== 'third') throw new UsageError(`--bands ${values.bands}: octave or third`);
  const input = path.resolve(positionals[0]);
  const qp = require(ROOT);
  const dir = path.resolve(values.dir === undefined ? path.dirname(input) : values.dir);
  // A file too long for an analysis is refused before it is read.
  let wav;
  try {
    wav = qp.readWav(input);
  } catch (e) {
    throw e.code ? new Error(`${input}: ${e.message}`) : e;
  }
  for (const w of wav.warnings) console.error(`warning: ${w}`);
  const ir = wav.channels[0];
  const rate = wav.sampleRate;
  const room = await qp.roomAcoustics(ir, rate, { bands: values.bands });
  const folder = prepareFolder(dir, values.force, ['acoustics.csv', 'acoustics-decay.png']);
  const what = values.bands === 'octave' ? 'octave' : 'third-octave';
  try {
    writeAtomic(folder, 'acoustics.csv', acousticsCsv(room));
    writeAtomic(folder, 'acoustics-decay.png', decayPlot(room, `Energy decay per ${what} band`).png());
  } catch (e) {
    discard(folder);
    throw e;
  }
  finish(folder);
  console.log(`Room acoustics of ${input} (${ir.length} samples at ${rate} Hz; ISO 3382, ${what} bands):`);
  for (const line of acousticsTable(room)) console.log(line);
  listFiles(dir, [
    ['acoustics.csv', `EDT, T20, T30, C50, C80, D50, centre time and INR per ${what} band`],
    ['acoustics-decay.png', 'energy decay curves'],
  ]);
  return 0;
}

// \`report DIR [DIR ...]\`: the folders' measurements in one page.
async function report(argv) {
  const { values, positionals } = subcommandArgs(argv, { file: { type: 'string' }, out: { type: 'string' }, force: { type: 'boolean', default: false } });
  if (values.help) {
    console.log(USAGE);
    return 0;
  }
  if (positionals.length === 0) throw new UsageError('report takes one or more measurement folders');
  // --out names the output device everywhere else; the page's own name is
  // --file, and the old spelling still works.
  if (values.out !== undefined && values.file !== undefined) throw new UsageError('report: --file names the page (--out is its old name): give one');
  if (values.out !== undefined) console.error('report: --out FILE is now --file FILE (--out names the output device in measure, correct and live)');
  const out = path.resolve(values.file ?? values.out ?? 'report.html');
  const folder = prepareFolder(path.dirname(out), values.force, [path.basename(out)]);
  try {
    writeAtomic(folder, path.basename(out), await buildReport(require(ROOT), positionals));
  } catch (e) {
    discard(folder);
    throw e;
  }
  finish(folder);
  console.log(`Report of ${positionals.length} measurement${positionals.length > 1 ? 's' : ''}: ${out} (${(fs.statSync(out).size / 1e6).toFixed(2)} MB)`);
  return 0;
}

// Runs `body(qp, signal)` on the devices, or on the private rig where there
// are none (or --rig); Ctrl-C aborts `signal`, a second one leaves at once,
// and the exit handlers stop the rig's server.
async function session(opts, body) {
  let rig = null;
  const controller = new AbortController();
  const onInterrupt = () => {
    if (controller.signal.aborted) process.exit(130);
    controller.abort();
  };
  process.on('SIGINT', onInterrupt);
  try {
    const devices = probeDevices();
    if (needsRig(devices, opts)) {
      // Standard output may be a stream of JSON frames (live --json): notices go beside it.
      const notice = opts.json ? console.error : console.log;
      notice(
        opts.rig
          ? 'Starting the private loopback rig (a PulseAudio null sink whose monitor records what is played).'
          : 'No usable audio device here: starting the private loopback rig ' +
              '(a PulseAudio null sink whose monitor records what is played).',
      );
      const { startRig } = require('../lib/rig');
      rig = await startRig(opts.sampleRate && opts.sampleRate !== RATE ? { rate: opts.sampleRate } : {});
      notice(`Loopback rig running (PulseAudio pid ${rig.pid}); it stops when the demo ends.\n`);
    }
    return await body(require(ROOT), controller.signal);
  } catch (e) {
    if (e.name === 'AbortError') {
      console.error('quorvex-profiler: aborted');
      return 130;
    }
    console.error(`quorvex-profiler: ${e.message}`);
    return 1;
  } finally {
    process.removeListener('SIGINT', onInterrupt);
    if (rig) await rig.stop();
  }
}

async function main(argv) {
  // A closed standard output or error (\`| head\`) ends no measurement: what
  // cannot be shown is dropped, the files are still written.
  for (const stream of [process.stdout, process.stderr]) stream.on('error', () => {});
  if (argv[0] === 'acoustics' || argv[0] === 'report') {
    try {
      return await (argv[0] === 'acoustics' ? acoustics(argv.slice(1)) : report(argv.slice(1)));
    } catch (e) {
      console.error(`quorvex-profiler: ${e.message}${e instanceof UsageError ? ' (see --help)' : ''}`);
      return e instanceof UsageError ? 2 : 1;
    }
  }
  // The subcommands on the audio devices: their own options, then a session.
  if (argv[0] === 'live' || argv[0] === 'correct' || argv[0] === 'app') {
    const command = require(`./${argv[0]}`);
    let opts;
    try {
      opts = command.parse(argv.slice(1), module.exports);
    } catch (e) {
      if (!(e instanceof UsageError)) throw e;
      console.error(`quorvex-profiler: ${e.message} (see ${argv[0]} --help)`);
      return 2;
    }
    if (opts.help) {
      console.log(command.USAGE);
      return 0;
    }
    return session(opts, async (qp, signal) => {
      await command.run(qp, opts, module.exports, signal);
      return 0;
    });
  }
  let opts;
  try {
    opts = parseOptions(argv);
  } catch (e) {
    if (!(e instanceof UsageError)) throw e;
    console.error(`quorvex-profiler: ${e.message} (see --help)`);
    return 2;
  }
  if (opts.help) {
    console.log(USAGE);
    return 0;
  }
  return session(opts, (qp, signal) => measure(qp, opts, null, signal));
}

module.exports = { main, UsageError, DECIMAL, subcommandArgs, pick, prepareFolder, writeAtomic, discard, finish, withinLimit, listFiles };
