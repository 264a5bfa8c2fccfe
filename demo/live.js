'use strict';
// `quorvex-profiler live`: live() in a terminal, the analyzer's bands as a
// compact display redrawn in place (and the transfer function's level and
// coherence in a few bands where there is a reference), or one JSON frame a
// line with --json.

const fs = require('node:fs');
const path = require('node:path');

const USAGE = `usage: quorvex-profiler live [options]

Runs the live analysis on the default input until Ctrl-C (or --seconds): a
sound level meter and a real-time analyzer in fractional-octave bands, and,
with a reference (a pink stimulus played on --out, or --reference, an input
channel carrying the program), the transfer function with its coherence and
the delay between the two.

  --in ID           input device (default: the default input)
  --channel N       the microphone's input channel (default 1)
  --out ID          play the stimulus on this output device (--out default:
                    the default output), channel --output-channel (default 1)
  --stimulus S      pink (default), periodic-pink or none
  --reference N     an input channel carrying the reference instead
  --level DB        the stimulus's rms, dBFS (default -20)
  --bands N         bands to an octave: 1, 3 (default), 6, 12 or 24
  --weighting W     A, C or Z (default Z)
  --slow            slow time weighting (1 s) instead of fast (125 ms)
  --calibration F   the microphone's calibration file
  --sensitivity DB  the level in dBFS that 94 dB SPL reads: levels in dB SPL
  --seconds S       stop after S seconds
  --json            one frame a line, as JSON (arrays for the curves)
  --rig             use the private loopback rig even where audio devices exist`;

function parse(argv, cli) {
  const { values } = cli.subcommandArgs(argv, {
    in: { type: 'string' },
    channel: { type: 'string', default: '1' },
    out: { type: 'string' },
    'output-channel': { type: 'string', default: '1' },
    stimulus: { type: 'string', default: 'pink' },
    reference: { type: 'string' },
    level: { type: 'string', default: '-20' },
    bands: { type: 'string', default: '3' },
    weighting: { type: 'string', default: 'Z' },
    slow: { type: 'boolean', default: false },
    calibration: { type: 'string' },
    sensitivity: { type: 'string' },
    seconds: { type: 'string' },
    json: { type: 'boolean', default: false },
    rig: { type: 'boolean', default: false },
  });
  if (values.help) return { help: true };
  const number = (name, ok) => {
    const text = values[name];
    const v = cli.DECIMAL.test(text) ? Number(text) : NaN;
    if (!ok(v)) throw new cli.UsageError(`--${name} ${text}: not a valid value`);
    return v;
  };
  const whole = (v) => Number.isInteger(v) && v >= 0;
  if (!['pink', 'periodic-pink', 'none'].includes(values.stimulus)) throw new cli.UsageError(`--stimulus ${values.stimulus}: pink, periodic-pink or none`);
  if (!['A', 'C', 'Z'].includes(values.weighting)) throw new cli.UsageError(`--weighting ${values.weighting}: A, C or Z`);
  return {
    in: values.in === undefined ? undefined : number('in', whole),
    out: values.out === undefined ? undefined : number('out', whole),
    plays: values.out !== undefined || (values.reference === undefined && values.stimulus !== 'none'),
    channel: number('channel', cli.withinLimit('channel')),
    outputChannel: number('output-channel', cli.withinLimit('channel')),
    stimulus: values.stimulus,
    reference: values.reference === undefined ? undefined : number('reference', cli.withinLimit('channel')),
    level: number('level', cli.withinLimit('level')),
    bands: number('bands', (v) => [1, 3, 6, 12, 24].includes(v)),
    weighting: values.weighting,
    slow: values.slow,
    calibration: values.calibration && path.resolve(values.calibration),
    sensitivity: values.sensitivity === undefined ? undefined : number('sensitivity', (v) => v >= -100 && v <= 0),
    seconds: values.seconds === undefined ? undefined : number('seconds', (v) => v > 0),
    json: values.json,
    rig: values.rig,
  };
}

const plain = (v) => (ArrayBuffer.isView(v) ? Array.from(v, (x) => (Number.isFinite(x) ? Number(x.toPrecision(7)) : null)) : v);
const toJson = (f) =>
  JSON.stringify(f, (k, v) => (typeof v === 'number' && !Number.isFinite(v) ? null : plain(v)));

// The bands as a row of one-character bars under their levels, 60 dB tall in 8 steps.
function display(f) {
  const bars = ' ▁▂▃▄▅▆▇█';
  const top = Math.max(...f.rta.levelsDb);
  const row = Array.from(f.rta.levelsDb, (l) => bars[Math.max(0, Math.min(8, Math.round(((l - top + 60) / 60) * 8)))]).join('');
  const hz = (v) => (v >= 1000 ? `${Number((v / 1000).toPrecision(3))}k` : String(Number(v.toPrecision(3))));
  const lines = [
    `${f.time.toFixed(1).padStart(6)} s  ${f.rta.weighting}${f.rta.timeWeighting === 'slow' ? 'S' : 'F'} ${f.rta.level.toFixed(1)} ${f.rta.unit}  Leq ${f.rta.leq.toFixed(1)}  peak ${f.input.peakDbFS.toFixed(1)} dBFS${f.input.clipped ? ' CLIPPED' : ''}  drops ${f.drops}`,
    `  ${row}  ${hz(f.rta.centersHz[0])}-${hz(f.rta.centersHz[f.rta.centersHz.length - 1])} Hz, top ${top.toFixed(1)}`,
  ];
  if (f.transfer) {
    const t = f.transfer;
    const at = (hz0) => {
      let i = 0;
      for (let k = 1; k < t.freqs.length; k++) if (Math.abs(Math.log(t.freqs[k] / hz0)) < Math.abs(Math.log(t.freqs[i] / hz0))) i = k;
      return `${hz(hz0)} ${t.magnitudeDb[i] >= 0 ? '+' : ''}${t.magnitudeDb[i].toFixed(1)} (${t.coherence[i].toFixed(2)})`;
    };
    lines.push(`  transfer, dB (coherence): ${[63, 250, 1000, 4000, 12000].map(at).join('  ')}; delay ${f.delaySamples.toFixed(1)} samples`);
  } else {
    lines.push('  transfer: none yet');
  }
  return lines;
}

async function run(qp, opts, cli, signal) {
  const devices = qp.getAudioDevices();
  const input = cli.pick(devices, opts.in, 'in');
  const output = opts.plays ? cli.pick(devices, opts.out, 'out') : null;
  if (!input || (opts.plays && !output)) throw new Error(`${!input ? 'no input device' : 'no output device'} to run with (see quorvex-profiler --list)`);
  const options = { input: input.id, inputChannel: opts.channel, bands: opts.bands, weighting: opts.weighting, timeWeighting: opts.slow ? 'slow' : 'fast', signal };
  if (opts.plays) Object.assign(options, { output: output.id, outputChannels: [opts.outputChannel], stimulus: opts.stimulus, level: opts.level });
  if (opts.reference !== undefined) options.referenceChannel = opts.reference;
  if (opts.calibration || opts.sensitivity !== undefined) {
    options.calibration = opts.calibration ? qp.parseCalibration(fs.readFileSync(opts.calibration, 'utf8')) : {};
    if (opts.sensitivity !== undefined) options.calibration.sensitivityDbFS = opts.sensitivity;
  }
  const stream = qp.live(options);
  const redraw = process.stdout.isTTY && !opts.json;
  let shown = 0;
  for await (const f of stream) {
    if (opts.json) {
      process.stdout.write(`${toJson(f)}\n`);
    } else {
      const lines = display(f);
      // In place on a terminal: back up over the last frame's lines.
      if (redraw && shown) process.stdout.write(`\x1b[${shown}A`);
      process.stdout.write(lines.map((l) => `${l}\x1b[K`).join('\n') + '\n');
      shown = redraw ? lines.length : 0;
    }
    if (opts.seconds !== undefined && f.time >= opts.seconds) break;
  }
  return 0;
}

module.exports = { USAGE, parse, run, toJson };
