'use strict';
// `npm run demo` / `npx quorvex-profiler`: lists the devices, measures a
// sweep and writes the impulse response, two figures and a correction
// filter into one folder.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { parseArgs } = require('node:util');
const { WaveFile } = require('wavefile');
const analysis = require('./analysis');
const { magnitudePlot, heatMap } = require('./plot');
const { startProgress } = require('./progress');

const ROOT = path.resolve(__dirname, '..');
const RATE = 48000;
const FIR_TAPS = 4096;
const FIR_WINDOW = 'hann';
// The correction is relative to the mean level of this band.
const REFERENCE_BAND = [200, 2000];

const USAGE = `usage: quorvex-profiler [options]

Measures an output device through an input device with an exponential sweep
and writes the impulse response, its magnitude response, a level map and a
correction filter.

  --out ID          output device ID (default: the default output)
  --in ID           input device ID (default: the default input)
  --duration SEC    sweep length in seconds (default 3, at most 120)
  --averages N      passes to average (default 1, at most 100)
  --dir PATH        output folder (default ./quorvex-out)
  --rig             use the private loopback rig even where audio devices exist
  --list            list the audio devices and stop
  -h, --help        show this text

Without an audio device (or without a default output and input) the private
PulseAudio loopback rig is started for the run: what is played comes back as
the recording.`;

class UsageError extends Error {}

function parseOptions(argv) {
  let values;
  try {
    ({ values } = parseArgs({
      args: argv,
      options: {
        out: { type: 'string' },
        in: { type: 'string' },
        duration: { type: 'string', default: '3' },
        averages: { type: 'string', default: '1' },
        dir: { type: 'string' },
        rig: { type: 'boolean', default: false },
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
    const v = Number(text);
    if (text.trim() === '' || !ok(v)) throw new UsageError(`--${name} ${text}: not a valid value`);
    return v;
  };
  const id = (name) => (values[name] === undefined ? undefined : number(name, values[name], (v) => Number.isInteger(v) && v >= 0));
  // `npm run demo` runs in the package folder; the user's folder is INIT_CWD.
  const base = process.env.npm_lifecycle_event === 'demo' && process.env.INIT_CWD ? process.env.INIT_CWD : process.cwd();
  return {
    help: values.help,
    list: values.list,
    rig: values.rig,
    out: id('out'),
    in: id('in'),
    duration: number('duration', values.duration, (v) => Number.isFinite(v) && v > 0 && v <= 120),
    averages: number('averages', values.averages, (v) => Number.isInteger(v) && v >= 1 && v <= 100),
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

function writeWav(file, samples) {
  const wav = new WaveFile();
  wav.fromScratch(1, RATE, '32f', samples);
  fs.writeFileSync(file, wav.toBuffer());
}

const db = (x) => 20 * Math.log10(Math.abs(x) + 1e-30);
const signed = (x) => `${x >= 0 ? '+' : ''}${x.toFixed(1)}`;

async function measure(qp, opts, rig) {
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

  const { duration, averages } = opts;
  const passes = `${averages} pass${averages > 1 ? 'es' : ''}`;
  console.log(`\nSweep of ${duration} s, ${passes}: output ${out.id} -> input ${input.id} (channel 1)`);
  // A pass also spends the stream's start-up (about 2 s on the rig's null sink); passes are 800 ms apart.
  const expectedSec = averages * (duration + (rig ? 2.2 : 0.6)) + (averages - 1) * 0.8;
  const progress = startProgress({ label: 'measuring', expectedSec });
  let result;
  try {
    result = await qp.startSweep(out.id, input.id, duration, 0, averages, false);
  } catch (e) {
    progress.stop('failed');
    throw e;
  }
  progress.stop('done');

  const ir = result.mic;
  const peak = analysis.peakIndex(ir);
  const response = analysis.magnitudeResponse(ir, RATE, peak);
  const reference = analysis.meanLevel(response.freqs, response.db, ...REFERENCE_BAND);
  const relative = response.db.map((v) => v - reference);
  const design = qp.generateFirLite(response.freqs, relative, RATE, FIR_TAPS, FIR_WINDOW);
  const firDb = analysis.filterResponse(design.fir, RATE, response.freqs);
  const map = await qp.computeWavelet(ir.subarray(0, RATE / 2), RATE);

  fs.mkdirSync(opts.dir, { recursive: true });
  const files = {
    ir: path.join(opts.dir, 'impulse-response.wav'),
    magnitude: path.join(opts.dir, 'magnitude-response.png'),
    wavelet: path.join(opts.dir, 'wavelet.png'),
    firWav: path.join(opts.dir, 'correction-fir.wav'),
    firJson: path.join(opts.dir, 'correction-fir.json'),
  };
  writeWav(files.ir, ir);
  writeWav(files.firWav, design.fir);
  fs.writeFileSync(
    files.firJson,
    `${JSON.stringify(
      {
        sampleRate: design.sampleRate,
        numTaps: design.numTaps,
        delaySamples: (design.numTaps - 1) / 2,
        window: FIR_WINDOW,
        crossoverFreq: design.crossoverFreq,
        hybridMode: design.hybridMode,
        referenceLevelDb: reference,
        designedFrom: { freqs: Array.from(response.freqs), levelsDb: Array.from(relative) },
        iirBass: Array.from(design.iirBass),
        fir: Array.from(design.fir),
      },
      null,
      1,
    )}\n`,
  );

  const levels = [...response.db, ...firDb].filter(Number.isFinite);
  const dbMax = Math.ceil(Math.max(...levels) / 10) * 10 + 10;
  const dbMin = Math.max(dbMax - 100, Math.min(dbMax - 60, Math.floor(Math.min(...levels) / 10) * 10));
  fs.writeFileSync(
    files.magnitude,
    magnitudePlot({
      title: 'Magnitude response',
      dbMin,
      dbMax,
      curves: [
        { freqs: response.freqs, db: response.db, color: [31, 90, 180], width: 2.5, label: 'measured (1/6 octave)' },
        { freqs: response.freqs, db: firDb, color: [220, 110, 20], width: 2, label: 'correction FIR' },
        { freqs: response.freqs, db: response.db.map((v, i) => v + firDb[i]), color: [40, 150, 60], width: 1.5, label: 'measured + correction' },
      ],
    }),
  );
  fs.writeFileSync(files.wavelet, heatMap({ map, title: 'Level map of the first 0.5 s (Morlet)' }));

  const at = (f) => `${f >= 1000 ? `${f / 1000} kHz` : `${f} Hz`} ${signed(analysis.levelAt(response.freqs, response.db, f))} dB`;
  console.log('');
  console.log(`latency   ${peak} samples (${((peak / RATE) * 1000).toFixed(2)} ms)`);
  console.log(`peak      ${ir[peak].toFixed(4)} (${signed(db(ir[peak]))} dB)`);
  console.log(`levels    ${[100, 1000, 10000].map(at).join(', ')}`);
  console.log(`\nFiles in ${opts.dir}:`);
  console.log(`  impulse-response.wav    impulse response, ${ir.length} samples, 32-bit float, ${RATE} Hz`);
  console.log('  magnitude-response.png  level over 20 Hz-20 kHz, with the correction');
  console.log('  wavelet.png             Morlet level map of the first 0.5 s');
  console.log(`  correction-fir.wav      correction FIR, ${design.numTaps} taps (delay ${(design.numTaps - 1) / 2} samples)`);
  console.log('  correction-fir.json     the same taps, the bass biquads and the design input');
  return 0;
}

async function main(argv) {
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

  let rig = null;
  // Ctrl-C: the exit handlers stop the rig's server.
  process.once('SIGINT', () => process.exit(130));
  try {
    const devices = probeDevices();
    if (needsRig(devices, opts)) {
      console.log(
        opts.rig
          ? 'Starting the private loopback rig (a PulseAudio null sink whose monitor records what is played).'
          : 'No usable audio device here: starting the private loopback rig ' +
              '(a PulseAudio null sink whose monitor records what is played).',
      );
      const { startRig } = require('../lib/rig');
      rig = await startRig();
      console.log(`Loopback rig running (PulseAudio pid ${rig.pid}); it stops when the demo ends.\n`);
    }
    const qp = require(ROOT);
    return await measure(qp, opts, rig);
  } catch (e) {
    console.error(`quorvex-profiler: ${e.message}`);
    return 1;
  } finally {
    if (rig) await rig.stop();
  }
}

module.exports = { main };
