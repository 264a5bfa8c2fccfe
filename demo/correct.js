'use strict';
// `quorvex-profiler correct`: each output channel measured (at one or more
// microphone positions, with the microphone's calibration), a correction
// designed toward a target, written as WAV filters, parametric-EQ text and a
// convolver configuration, and with --verify measured again with each
// correction in the loop.

const path = require('node:path');
const readline = require('node:readline');
const { startProgress } = require('./progress');
const { encodeWav } = require('../lib/files');
const { levelAt } = require('./analysis');

const USAGE = `usage: quorvex-profiler correct [options]

Measures each output channel listed (the others silent), designs a
correction toward the target within the range, and writes into the folder:
correction-<channel>.wav (the FIR with the preamp in it, 32-bit float),
peq-<channel>.txt (up to 10 parametric filters in Equalizer APO's text form),
the measurement of each channel (measurement-<channel>/, with positions
measurement-<channel>-<position>/; verified-<channel>/), and the convolution
engine's configuration. With --verify each channel is measured again with its
correction in the loop, and the deviation from the target is printed.

  --channels LIST   output channels to correct, from 1 (default 1,2)
  --channel N       input channel of the microphone (default 1); a list, one
                    per output channel, where each has its own input
  --positions N     microphone positions to average, 1 to 16 (default 1);
                    asks before each one unless --yes
  --yes             do not ask between positions
  --calibration F   the microphone's calibration file (freq dB [phase] lines)
  --target T        flat, house, or a file of freq dB lines (default flat)
  --range LOW:HIGH  the corrected range in Hz (default 20:20000)
  --phase P         minimum, linear or mixed (default minimum)
  --taps N          FIR length, 64 to 262144 (default 32768)
  --max-boost DB    largest boost, 0 to 30 dB (default 6)
  --max-cut DB      largest cut, 0 to 60 dB (default 24)
  --smoothing OCT   octave fraction the design smooths over, 0 to 1 (default 1/12)
  --engine E        brutefir, camilladsp, equalizerapo or pipewire (default brutefir)
  --verify          measure again with each correction in the loop
  --out ID, --in ID, --duration SEC, --passes N, --level DB, --sample-rate HZ,
  --dir PATH (default ./quorvex-correction), --force, --rig: as for a measurement`;

const ENGINE_FILES = { brutefir: 'brutefir.conf', camilladsp: 'camilladsp.yml', equalizerapo: 'equalizerapo.txt', pipewire: 'pipewire-room-correction.conf' };
const VERIFY_SMOOTHING = 1 / 6;

function parse(argv, cli) {
  const { UsageError } = cli;
  const { values } = cli.subcommandArgs(argv, {
    channels: { type: 'string', default: '1,2' },
    channel: { type: 'string', default: '1' },
    positions: { type: 'string', default: '1' },
    yes: { type: 'boolean', default: false },
    calibration: { type: 'string' },
    target: { type: 'string', default: 'flat' },
    range: { type: 'string', default: '20:20000' },
    phase: { type: 'string', default: 'minimum' },
    taps: { type: 'string', default: '32768' },
    'max-boost': { type: 'string', default: '6' },
    'max-cut': { type: 'string', default: '24' },
    smoothing: { type: 'string', default: '1/12' },
    engine: { type: 'string', default: 'brutefir' },
    verify: { type: 'boolean', default: false },
    out: { type: 'string' },
    in: { type: 'string' },
    duration: { type: 'string', default: '3' },
    passes: { type: 'string', default: '1' },
    level: { type: 'string', default: '-12' },
    'sample-rate': { type: 'string', default: '48000' },
    dir: { type: 'string', default: 'quorvex-correction' },
    force: { type: 'boolean', default: false },
    rig: { type: 'boolean', default: false },
  });
  if (values.help) return { help: true };
  const number = (name, text, ok) => {
    const v = cli.DECIMAL.test(text) ? Number(text) : NaN;
    if (!ok(v)) throw new UsageError(`--${name} ${text}: not a valid value`);
    return v;
  };
  const list = (name, ok) => {
    const items = values[name].split(',').map((t) => number(name, t.trim(), ok));
    if (new Set(items).size !== items.length) throw new UsageError(`--${name} ${values[name]}: a channel twice`);
    return items;
  };
  const channelOk = cli.withinLimit('channel');
  const channels = list('channels', channelOk);
  const inputs = values.channel.split(',').map((t) => number('channel', t.trim(), channelOk));
  if (inputs.length !== 1 && inputs.length !== channels.length) {
    throw new UsageError(`--channel ${values.channel}: one input channel, or one for each of --channels ${values.channels}`);
  }
  const range = values.range.split(':');
  if (range.length !== 2) throw new UsageError(`--range ${values.range}: LOW:HIGH in Hz`);
  const fraction = /^1\/(\d+)$/.exec(values.smoothing);
  if (!['minimum', 'linear', 'mixed'].includes(values.phase)) throw new UsageError(`--phase ${values.phase}: minimum, linear or mixed`);
  if (!Object.hasOwn(ENGINE_FILES, values.engine)) throw new UsageError(`--engine ${values.engine}: ${Object.keys(ENGINE_FILES).join(', ')}`);
  const id = (name) => (values[name] === undefined ? undefined : number(name, values[name], (v) => Number.isInteger(v) && v >= 0));
  const base = process.env.npm_lifecycle_event === 'demo' && process.env.INIT_CWD ? process.env.INIT_CWD : process.cwd();
  // What the design would refuse only after everything was measured is refused now.
  const sampleRate = number('sample-rate', values['sample-rate'], cli.withinLimit('sampleRate'));
  const [low, high] = range.map((t) => number('range', t, (v) => v >= 1));
  if (!(high >= 1.25 * low && high < sampleRate / 2)) throw new UsageError(`--range ${values.range}: LOW from 1 Hz, HIGH at least 1.25 LOW and below ${sampleRate / 2} Hz`);
  const smoothing = fraction ? 1 / Number(fraction[1]) : number('smoothing', values.smoothing, cli.withinLimit('smoothing'));
  if (!cli.withinLimit('smoothing')(smoothing)) throw new UsageError(`--smoothing ${values.smoothing}: 0 to 1 octave, such as 1/12`);
  const positions = number('positions', values.positions, cli.withinLimit('positions'));
  if (values.phase === 'mixed' && positions > 1) throw new UsageError('--phase mixed needs one position: an average of positions has no phase to correct');
  return {
    channels,
    inputs: channels.map((_, i) => inputs[inputs.length === 1 ? 0 : i]),
    positions,
    yes: values.yes,
    calibration: values.calibration && path.resolve(values.calibration),
    target: values.target,
    range: [low, high],
    phase: values.phase,
    taps: number('taps', values.taps, cli.withinLimit('taps')),
    maxBoostDb: number('max-boost', values['max-boost'], cli.withinLimit('maxBoostDb')),
    maxCutDb: number('max-cut', values['max-cut'], cli.withinLimit('maxCutDb')),
    smoothing,
    engine: values.engine,
    verify: values.verify,
    out: id('out'),
    in: id('in'),
    duration: number('duration', values.duration, cli.withinLimit('durationSec')),
    passes: number('passes', values.passes, cli.withinLimit('passes')),
    level: number('level', values.level, cli.withinLimit('level')),
    sampleRate,
    dir: path.resolve(base, values.dir),
    force: values.force,
    rig: values.rig,
  };
}

// Asks on the terminal (or reads a line from a pipe). One reader for the
// whole run: a second one would miss the lines the first had buffered. The
// end of input before an answer is an error, not a silent go-ahead.
function questioner(signal) {
  let rl = null;
  const lines = [];
  const waiting = [];
  let ended = false;
  const fail = (w) => w.reject(signal.aborted ? new DOMException('The measurement was aborted', 'AbortError') : new Error('no answer on standard input: use --yes to go on without asking'));
  const end = () => {
    ended = true;
    while (waiting.length) fail(waiting.shift());
  };
  signal.addEventListener('abort', () => rl && rl.close(), { once: true });
  return {
    ask(question) {
      if (!rl) {
        rl = readline.createInterface({ input: process.stdin, output: process.stderr, terminal: process.stdin.isTTY });
        rl.on('line', (line) => (waiting.length ? waiting.shift().resolve(line) : lines.push(line)));
        rl.on('close', end);
      }
      process.stderr.write(question);
      return new Promise((resolve, reject) => {
        if (lines.length) resolve(lines.shift());
        else if (ended) fail({ reject });
        else waiting.push({ resolve, reject });
      });
    },
    close: () => rl && rl.close(),
  };
}

// The deviation of a response from the target within the range: both
// smoothed alike, the target moved to the response's mean level there.
function deviation(qp, freqs, magnitudeDb, target, [low, high]) {
  const s = qp.smooth(freqs, magnitudeDb, VERIFY_SMOOTHING);
  const t = freqs.map((f) => levelAt(target.freqs, target.magnitudeDb, f));
  const inside = [];
  freqs.forEach((f, i) => {
    if (f >= low && f <= high) inside.push(s[i] - t[i]);
  });
  const mean = inside.reduce((a, b) => a + b, 0) / inside.length;
  const d = inside.map((v) => v - mean);
  return { rms: Math.sqrt(d.reduce((a, b) => a + b * b, 0) / d.length), largest: Math.max(...d.map(Math.abs)) };
}

async function run(qp, opts, cli, signal) {
  const fs = require('node:fs');
  const devices = qp.getAudioDevices();
  const out = cli.pick(devices, opts.out, 'out');
  const input = cli.pick(devices, opts.in, 'in');
  if (!out || !input) throw new Error(`${!out ? 'no output device' : 'no input device'} to measure with (see quorvex-profiler --list)`);
  const outputs = ENGINE_FILES[opts.engine];
  const measurements = (c) => (opts.positions > 1 ? Array.from({ length: opts.positions }, (_, p) => `measurement-${c}-${p + 1}`) : [`measurement-${c}`]);
  const names = [...opts.channels.flatMap((c) => [`correction-${c}.wav`, `peq-${c}.txt`, ...measurements(c), `verified-${c}`]), outputs];
  // The folder is checked, and every file this run needs read, before anything plays.
  const folder = cli.prepareFolder(opts.dir, opts.force, names);
  const calibration = opts.calibration ? qp.parseCalibration(readText(fs, opts.calibration)) : undefined;
  const target = ['flat', 'house'].includes(opts.target) ? opts.target : qp.parseTarget(readText(fs, path.resolve(opts.target)));
  const write = async (name, bytes) => {
    await new Promise((resolve) => setImmediate(resolve));
    if (signal.aborted) throw new DOMException('The measurement was aborted', 'AbortError');
    cli.writeAtomic(folder, name, bytes);
  };
  const measureChannel = async (channel, inputChannel, label, filter) => {
    const progress = startProgress({ label, requested: opts.passes });
    try {
      const m = await qp.measure({
        output: out.id,
        input: input.id,
        outputChannels: [channel],
        inputChannel,
        durationSec: opts.duration,
        passes: opts.passes,
        level: opts.level,
        sampleRate: opts.sampleRate,
        calibration,
        filter,
        onProgress: progress.update,
        signal,
      });
      progress.stop('done');
      for (const w of m.warnings) console.log(`  warning: ${w}`);
      return m;
    } catch (e) {
      progress.stop(e.name === 'AbortError' ? 'aborted' : 'failed');
      throw e;
    }
  };

  try {
    console.log(`Correcting output channels ${opts.channels.join(', ')} of device ${out.id} (microphone: device ${input.id}), ${opts.positions} position${opts.positions > 1 ? 's' : ''}.`);
    const measured = new Map(opts.channels.map((c) => [c, []]));
    const asker = questioner(signal);
    try {
      for (let position = 1; position <= opts.positions; position++) {
        if (opts.positions > 1) {
          if (!opts.yes) await asker.ask(`Put the microphone at position ${position} of ${opts.positions} and press Enter: `);
          console.log(`Position ${position}:`);
        }
        for (const [k, c] of opts.channels.entries()) {
          const m = await measureChannel(c, opts.inputs[k], `channel ${c}`);
          measured.get(c).push(m);
          const dir = measurements(c)[position - 1];
          qp.saveMeasurement(path.join(folder.dir, dir), m);
          folder.written.push(path.join(folder.dir, dir));
        }
      }
    } finally {
      // Whatever ends the measuring, standard input is let go of.
      asker.close();
    }

    const designs = [];
    for (const c of opts.channels) {
      const ms = measured.get(c);
      const response = ms.length > 1 ? qp.averageResponses(ms) : ms[0].response;
      const base = {
        freqs: response.freqs,
        magnitudeDb: response.magnitudeDb,
        sampleRate: opts.sampleRate,
        target,
        range: opts.range,
        maxBoostDb: opts.maxBoostDb,
        maxCutDb: opts.maxCutDb,
        smoothing: opts.smoothing,
      };
      // Mixed phase corrects a measured phase, which an average of positions does not have.
      const phaseDeg = ms.length === 1 ? ms[0].response.phaseDeg : undefined;
      if (opts.phase === 'mixed' && !phaseDeg) throw new Error('--phase mixed needs one position: an average of positions has no phase');
      const fir = await qp.designCorrection({ ...base, phaseDeg, taps: opts.taps, phase: opts.phase, signal });
      const peq = await qp.fitParametricEq({ ...base, signal });
      designs.push({ channel: c, fir, peq });
    }
    // One preamp for all channels, so their balance stays as it is.
    const preampDb = Math.min(...designs.map((d) => d.fir.preampDb));
    const gain = 10 ** (preampDb / 20);
    for (const d of designs) {
      d.file = path.join(folder.dir, `correction-${d.channel}.wav`);
      d.taps = d.fir.fir.map((v) => v * gain);
      await write(`correction-${d.channel}.wav`, encodeWav([d.taps], opts.sampleRate));
      await write(`peq-${d.channel}.txt`, qp.formatParametricEq(d.peq));
    }
    const config = qp.convolverConfig(opts.engine, {
      sampleRate: opts.sampleRate,
      channels: designs.map((d) => ({ name: String(d.channel), file: d.file })),
    });
    await write(outputs, config);

    console.log(`\nCorrection (${opts.phase} phase, ${opts.taps} taps, target ${opts.target}, ${opts.range[0]}-${opts.range[1]} Hz), preamp ${preampDb.toFixed(1)} dB in the filters:`);
    for (const d of designs) {
      const before = deviation(qp, d.fir.predicted.freqs, measured.get(d.channel).length > 1 ? qp.averageResponses(measured.get(d.channel)).magnitudeDb : measured.get(d.channel)[0].response.magnitudeDb, d.fir.target, opts.range);
      const predicted = deviation(qp, d.fir.predicted.freqs, d.fir.predicted.magnitudeDb, d.fir.target, opts.range);
      console.log(`  channel ${d.channel}: from ${before.rms.toFixed(2)} dB rms (largest ${before.largest.toFixed(2)} dB) to ${predicted.rms.toFixed(2)} dB rms predicted; PEQ ${d.peq.filters.length} filters, preamp ${d.peq.preampDb.toFixed(1)} dB`);
    }

    if (opts.verify) {
      console.log('\nVerifying with each correction in the loop:');
      for (const [k, d] of designs.entries()) {
        const m = await measureChannel(d.channel, opts.inputs[k], `channel ${d.channel} corrected`, d.taps);
        qp.saveMeasurement(path.join(folder.dir, `verified-${d.channel}`), m);
        folder.written.push(path.join(folder.dir, `verified-${d.channel}`));
        d.verified = deviation(qp, m.response.freqs, m.response.magnitudeDb, d.fir.target, opts.range);
        console.log(`  channel ${d.channel}: deviation from the target ${opts.range[0]}-${opts.range[1]} Hz (1/6 octave): ${d.verified.rms.toFixed(2)} dB rms, largest ${d.verified.largest.toFixed(2)} dB`);
      }
    }
    console.log(`\nFiles in ${folder.dir}:`);
    for (const d of designs) {
      console.log(`  correction-${d.channel}.wav  ${opts.taps} taps, 32-bit float, ${opts.sampleRate} Hz, delay ${d.fir.delaySamples} samples`);
      console.log(`  peq-${d.channel}.txt         ${d.peq.filters.length} parametric filters`);
    }
    console.log(`  ${outputs.padEnd(17)} ${opts.engine} configuration that loads the filters`);
    return { designs, preampDb };
  } catch (e) {
    if (e.name === 'AbortError') cli.discard(folder);
    throw e;
  }
}

function readText(fs, file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch (e) {
    throw new Error(`${file}: ${e.message}`);
  }
}

module.exports = { USAGE, parse, run, deviation };
