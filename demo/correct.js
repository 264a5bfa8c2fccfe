'use strict';
// `quorvex-profiler correct`: each output channel measured (at several
// microphone positions, with the microphone's calibration), or its saved
// measurements read back (--from), a correction designed from the impulse
// responses toward a target, written as WAV filters, parametric-EQ text and
// a convolver configuration, and with --verify measured again with each
// correction in the loop.

const path = require('node:path');
const readline = require('node:readline');
const { startProgress } = require('./progress');
const { encodeWav } = require('../lib/files');
const { levelAt } = require('./analysis');

const USAGE = `usage: quorvex-profiler correct [options]

Measures each output channel listed (the others silent) at each microphone
position, designs a correction from the impulse responses toward the target
within the range (what the positions share: no boost where they disagree),
and writes into the folder: correction-<channel>.wav (the FIR with the
preamp in it, 32-bit float), peq-<channel>.txt (up to 10 parametric filters
in Equalizer APO's text form), the measurements (measurement-<channel>-
<position>/, or measurement-<channel>/ for one position; verified-<channel>/),
and the convolution engine's configuration. With --verify each channel is
measured again with its correction in the loop (at the last position), and
its deviation from the target printed beside the prediction.

  --channels LIST   output channels to correct, from 1 (default 1,2)
  --channel N       input channel of the microphone (default 1); a list, one
                    per output channel, where each has its own input
  --positions N     microphone positions about the listening seat, 1 to 16
                    (default 3; one corrects that one seat only); asks
                    before each one unless --yes
  --from DIR        design again from the measurements saved in DIR by an
                    earlier run, without measuring; the new filters go
                    into --dir (default DIR itself, replacing its filters)
  --seats LIST      with --from: only these positions (default all)
  --yes             do not ask between positions
  --calibration F   the microphone's calibration file (freq dB [phase] lines)
  --target T        flat, house, or a file of freq dB lines (default flat)
  --range LOW:HIGH  the corrected range in Hz (default 20:20000)
  --phase P         minimum, linear or mixed (default minimum)
  --taps N          FIR length, 64 to 262144 (default 32768)
  --max-boost DB    largest boost, 0 to 30 dB (default 6)
  --max-cut DB      largest cut, 0 to 60 dB (default 24)
  --smoothing S     variable (1/48 octave in the bass widening to 1/3 above
                    10 kHz, the default), or one octave fraction, 0 to 1
  --window CYCLES   the window of each impulse response, in cycles of each
                    frequency, 1 to 100 (default 60; longer through the
                    room's modes); 0 for the whole response
  --reference O:I   output O looped back into input I: played with every
                    sweep, the timing reference that puts every channel's
                    arrival on one clock, so each channel's delay is set
                    too (without it, only its level and polarity)
  --timing N        without a loopback: output N (one of --channels) plays
                    its sweep before every other channel's, heard by the
                    microphone: the acoustic timing reference that puts every
                    arrival on its clock (from 10 ms before its own)
  --sub LIST        output channels of subwoofers (with --reference or
                    --timing): each
                    measured as the others are; the mains' filters carry the
                    crossover's high-pass, the subwoofers' its low-pass, and
                    the subwoofers' delay, gain and polarity are chosen so
                    that they add up with the first of --channels
                    about the crossover over the positions (several: first
                    so that they vary least from seat to seat); with
                    --verify the sum is measured with all in the loop
  --crossover HZ    the crossover, 20 to 500 Hz (default 80)
  --slope DB        Linkwitz-Riley 12, 24 or 48 dB an octave (default 24)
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
    positions: { type: 'string', default: '3' },
    from: { type: 'string' },
    seats: { type: 'string' },
    window: { type: 'string', default: '60' },
    yes: { type: 'boolean', default: false },
    calibration: { type: 'string' },
    target: { type: 'string', default: 'flat' },
    range: { type: 'string', default: '20:20000' },
    phase: { type: 'string', default: 'minimum' },
    taps: { type: 'string', default: '32768' },
    'max-boost': { type: 'string', default: '6' },
    'max-cut': { type: 'string', default: '24' },
    smoothing: { type: 'string', default: 'variable' },
    engine: { type: 'string', default: 'brutefir' },
    reference: { type: 'string' },
    timing: { type: 'string' },
    sub: { type: 'string' },
    crossover: { type: 'string' },
    slope: { type: 'string' },
    verify: { type: 'boolean', default: false },
    out: { type: 'string' },
    in: { type: 'string' },
    duration: { type: 'string', default: '3' },
    passes: { type: 'string', default: '1' },
    level: { type: 'string', default: '-12' },
    'sample-rate': { type: 'string', default: '48000' },
    dir: { type: 'string' },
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
  if (inputs.length !== 1 && inputs.length !== channels.length && values.sub === undefined) {
    throw new UsageError(`--channel ${values.channel}: one input channel, or one for each of --channels ${values.channels}`);
  }
  let reference;
  if (values.reference !== undefined) {
    const parts = values.reference.split(':');
    if (parts.length !== 2) throw new UsageError(`--reference ${values.reference}: OUTPUT:INPUT, the channels of the loopback`);
    const [o, i] = parts.map((t) => number('reference', t.trim(), channelOk));
    if (channels.includes(o)) throw new UsageError(`--reference ${values.reference}: output ${o} is one of the channels to correct`);
    if (inputs.includes(i)) throw new UsageError(`--reference ${values.reference}: input ${i} is the microphone's`);
    reference = { output: o, input: i };
  }
  let timing;
  if (values.timing !== undefined) {
    timing = number('timing', values.timing, channelOk);
    if (!channels.includes(timing)) throw new UsageError(`--timing ${values.timing}: the timing reference is one of --channels ${values.channels}`);
    if (reference) throw new UsageError('--timing and --reference: one timing reference, acoustic or looped back');
  }
  let sub;
  if (values.sub !== undefined) {
    const subs = values.sub.split(',').map((t) => number('sub', t.trim(), channelOk));
    if (new Set(subs).size !== subs.length) throw new UsageError(`--sub ${values.sub}: a channel twice`);
    const taken = subs.find((c) => channels.includes(c) || (reference && reference.output === c));
    if (taken !== undefined) throw new UsageError(`--sub ${values.sub}: output ${taken} is one of --channels or the reference`);
    // A subwoofer's delay against the mains needs both on one clock.
    if (!reference && timing === undefined) throw new UsageError(`--sub ${values.sub}: a subwoofer's delay needs every channel on one clock: give --reference O:I (a loopback) or --timing N (a speaker's sweep)`);
    if (inputs.length !== 1 && inputs.length !== channels.length + subs.length) {
      throw new UsageError(`--channel ${values.channel}: one input channel, or one for each of --channels ${values.channels} and then --sub ${values.sub}`);
    }
    const hz = number('crossover', values.crossover ?? '80', (v) => v >= 20 && v <= 500);
    const slope = number('slope', values.slope ?? '24', (v) => [12, 24, 48].includes(v));
    sub = { channels: subs, hz, slope };
  } else if (values.crossover !== undefined || values.slope !== undefined) {
    throw new UsageError(`--${values.crossover !== undefined ? 'crossover' : 'slope'} goes with --sub (the subwoofers' output channels)`);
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
  let smoothing = 'variable';
  if (values.smoothing !== 'variable') {
    smoothing = fraction ? 1 / Number(fraction[1]) : cli.DECIMAL.test(values.smoothing) ? Number(values.smoothing) : NaN;
    if (!cli.withinLimit('smoothing')(smoothing)) throw new UsageError(`--smoothing ${values.smoothing}: variable, or 0 to 1 octave, such as 1/12`);
  }
  const windowCycles = number('window', values.window, (v) => v === 0 || cli.withinLimit('windowCycles')(v));
  const positions = number('positions', values.positions, cli.withinLimit('positions'));
  const from = values.from === undefined ? undefined : path.resolve(base, values.from);
  let seats;
  if (values.seats !== undefined) {
    if (from === undefined) throw new UsageError('--seats goes with --from: the positions of the saved measurements to design from');
    seats = values.seats.split(',').map((t) => number('seats', t.trim(), (v) => Number.isInteger(v) && cli.withinLimit('positions')(v)));
    if (new Set(seats).size !== seats.length) throw new UsageError(`--seats ${values.seats}: a position twice`);
  }
  const dir = values.dir !== undefined ? path.resolve(base, values.dir) : from || path.resolve(base, 'quorvex-correction');
  // The engines' configurations name the filters by their paths, in quotes.
  if (/[\n\r"]/.test(dir)) throw new UsageError(`--dir ${JSON.stringify(dir)}: the convolver's configuration names the filters by path, and cannot hold one with quotes or line breaks`);
  const every = [...channels, ...(sub ? sub.channels : [])];
  return {
    channels,
    sub,
    inputs: every.map((_, i) => inputs[inputs.length === 1 ? 0 : i]),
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
    windowCycles,
    from,
    seats,
    engine: values.engine,
    reference,
    timing,
    verify: values.verify,
    out: id('out'),
    in: id('in'),
    duration: number('duration', values.duration, cli.withinLimit('durationSec')),
    passes: number('passes', values.passes, cli.withinLimit('passes')),
    level: number('level', values.level, cli.withinLimit('level')),
    sampleRate,
    // Designing again from a folder writes beside its measurements, unless told otherwise.
    dir,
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

// The measurements of each channel saved by an earlier run in `dir`:
// measurement-<c>/ for one position, measurement-<c>-<p>/ for several.
function savedMeasurements(qp, fs, dir, channels, seats) {
  const found = new Map();
  for (const c of channels) {
    const single = path.join(dir, `measurement-${c}`);
    const names = [];
    for (let p = 1; fs.existsSync(path.join(dir, `measurement-${c}-${p}`)); p++) names.push(`measurement-${c}-${p}`);
    if (names.length === 0 && fs.existsSync(single)) names.push(`measurement-${c}`);
    if (seats && names.length) {
      // Only the positions asked for, each of them there.
      const at = (p) => (names[0] === `measurement-${c}` ? (p === 1 ? names[0] : null) : names.includes(`measurement-${c}-${p}`) ? `measurement-${c}-${p}` : null);
      const missing = seats.find((p) => at(p) === null);
      if (missing !== undefined) throw new Error(`${dir} holds no measurement of channel ${c} at position ${missing}`);
      names.splice(0, names.length, ...seats.map(at));
    }
    if (names.length === 0) throw new Error(`${dir} holds no measurement of channel ${c} (measurement-${c}/ or measurement-${c}-1/, from an earlier run)`);
    found.set(c, names.map((name) => qp.loadMeasurement(path.join(dir, name))));
  }
  return found;
}

async function run(qp, opts, cli, signal) {
  const fs = require('node:fs');
  // What the run says and how it shows a measurement's progress: the
  // terminal's, unless the caller (the app) takes them.
  const say = cli.say || console.log;
  const showProgress = cli.startProgress || startProgress;
  const fromFolder = opts.from !== undefined;
  // Devices only when something is to be measured.
  let out;
  let input;
  if (!fromFolder || opts.verify) {
    const devices = qp.getAudioDevices();
    out = cli.pick(devices, opts.out, 'out');
    input = cli.pick(devices, opts.in, 'in');
    if (!out || !input) throw new Error(`${!out ? 'no output device' : 'no input device'} to measure with (see quorvex-profiler --list)`);
  }
  const outputs = ENGINE_FILES[opts.engine];
  // Every output measured: the mains, then the subwoofers.
  const every = [...opts.channels, ...(opts.sub ? opts.sub.channels : [])];
  const measurements = (c) => (opts.positions > 1 ? Array.from({ length: opts.positions }, (_, p) => `measurement-${c}-${p + 1}`) : [`measurement-${c}`]);
  // What an earlier run may have left that this one replaces whole: another
  // engine's configuration, the other layout of the measurements.
  // A verification belongs to the filters it verified: a new design takes it away.
  const designFiles = [...every.flatMap((c) => [`correction-${c}.wav`, `peq-${c}.txt`, `verified-${c}`]), 'verified-sum', ...Object.values(ENGINE_FILES)];
  const most = qp.measure.limits().find((l) => l.name === 'positions').max;
  const everyLayout = (c) => [`measurement-${c}`, ...Array.from({ length: most }, (_, p) => `measurement-${c}-${p + 1}`)];
  const names = fromFolder ? designFiles : [...every.flatMap((c) => [...everyLayout(c), `verified-${c}`]), ...designFiles];
  // Saved measurements are read, the folder checked and every file this run
  // needs read, before anything plays. Designing again in the folder itself
  // replaces its earlier filters: that is what it is for.
  const saved = fromFolder ? savedMeasurements(qp, fs, opts.from, every, opts.seats) : null;
  const calibration = opts.calibration ? qp.parseCalibration(readText(fs, opts.calibration)) : undefined;
  const target = ['flat', 'house'].includes(opts.target) ? opts.target : qp.parseTarget(readText(fs, path.resolve(opts.target)));
  const folder = cli.prepareFolder(opts.dir, opts.force || (fromFolder && opts.dir === opts.from), names);
  const write = async (name, bytes) => {
    await new Promise((resolve) => setImmediate(resolve));
    if (signal.aborted) throw new DOMException('The measurement was aborted', 'AbortError');
    cli.writeAtomic(folder, name, bytes);
  };
  // One channel (beside the reference), or with `together` several at once,
  // each through its own filter, their sum heard.
  const measureChannel = async (channel, inputChannel, label, filter, sampleRate = opts.sampleRate, together = null) => {
    const progress = showProgress({ label, requested: opts.passes });
    const routing = together
      ? { outputChannels: together.channels, channelFilters: together.filters }
      : {
          outputChannels: opts.reference ? [channel, opts.reference.output] : [channel],
          referenceChannel: opts.reference ? opts.reference.input : undefined,
          timingChannel: opts.timing,
          filter,
        };
    try {
      const m = await qp.measure({
        output: out.id,
        input: input.id,
        ...routing,
        inputChannel,
        durationSec: opts.duration,
        passes: opts.passes,
        level: opts.level,
        sampleRate,
        calibration,
        onProgress: progress.update,
        signal,
      });
      progress.stop('done');
      for (const w of m.warnings) say(`  warning: ${w}`);
      return m;
    } catch (e) {
      progress.stop(e.name === 'AbortError' ? 'aborted' : 'failed');
      // One microphone hears every speaker; a loopback brings each channel back on its own.
      if (/^inputChannel \d+ recorded only digital silence; channels? .* recorded a signal$/.test(e.message)) {
        e.message += `: where each output channel comes back on an input channel of its own (a loopback), give one --channel for each (--channel ${opts.channels.join(',')})`;
      }
      throw e;
    }
  };
  const reading = { target, range: opts.range, smoothing: opts.smoothing, windowCycles: opts.windowCycles };

  const subsNamed = opts.sub ? ` with subwoofer${opts.sub.channels.length > 1 ? 's' : ''} ${opts.sub.channels.join(', ')}` : '';
  try {
    let measured;
    if (fromFolder) {
      measured = saved;
      const counts = [...new Set([...measured.values()].map((ms) => ms.length))].join(' or ');
      say(`Correcting output channels ${opts.channels.join(', ')}${subsNamed} from the measurements in ${opts.from} (${counts} position${counts === '1' ? '' : 's'}).`);
    } else {
      say(`Correcting output channels ${opts.channels.join(', ')}${subsNamed} of device ${out.id} (microphone: device ${input.id}), ${opts.positions} position${opts.positions > 1 ? 's' : ''}.`);
      measured = new Map(every.map((c) => [c, []]));
      const asker = questioner(signal);
      try {
        for (let position = 1; position <= opts.positions; position++) {
          if (opts.positions > 1) {
            if (!opts.yes) await asker.ask(`Put the microphone at position ${position} of ${opts.positions} and press Enter: `);
            say(`Position ${position}:`);
          }
          for (const [k, c] of every.entries()) {
            const m = await measureChannel(c, opts.inputs[k], opts.sub && opts.sub.channels.includes(c) ? `subwoofer ${c}` : `channel ${c}`);
            measured.get(c).push(m);
            const dir = path.join(folder.dir, measurements(c)[position - 1]);
            // Listed first, so that a save that fails halfway goes too.
            folder.written.push(dir);
            qp.saveMeasurement(dir, m);
          }
        }
      } finally {
        // Whatever ends the measuring, standard input is let go of.
        asker.close();
      }
    }
    // A resampler's roll-off is no part of the room: correcting it would
    // boost the top octave of a path that changes with the rate.
    for (const [c, ms] of measured) {
      const resampled = ms.flatMap((m) => m.warnings || []).find((w) => /a resampler is in the path/.test(w));
      if (resampled) throw new Error(`channel ${c}: ${resampled}; a correction would copy that roll-off: measure again at the device's rate`);
    }
    if ([...measured.values()].some((ms) => ms.length === 1)) {
      say('  warning: one microphone position corrects that one seat only; measure three or more about the listening seat (--positions 3)');
    }

    const subs = opts.sub ? opts.sub.channels : [];
    const crossover = (type) => (opts.sub ? { crossover: { type, hz: opts.sub.hz, slope: opts.sub.slope } } : {});
    // A subwoofer's correction is read up to where its low-pass has fallen
    // well away (two octaves at 12 dB an octave, one at 24, half at 48).
    const subRange = opts.sub ? [opts.range[0], Math.min(opts.range[1], Math.max(opts.range[0] * 1.5, opts.sub.hz * 2 ** (24 / opts.sub.slope)))] : null;
    // Several subwoofers play as one: each one's delay, gain and polarity
    // first, then one correction for their sum.
    let subSet = null;
    if (subs.length > 1) {
      const seats = Math.min(...subs.map((c) => measured.get(c).length));
      subSet = await qp.alignSubwoofers(
        subs.map((c) => measured.get(c).slice(0, seats)),
        { band: [Math.max(subRange[0], 10), Math.min(500, Math.max(subRange[1], 1.5 * Math.max(subRange[0], 10)))], signal },
      );
    }
    const designOf = async (ms, range, type) => {
      const base = { measurements: ms, ...reading, range, maxBoostDb: opts.maxBoostDb, maxCutDb: opts.maxCutDb, signal };
      const before = await qp.roomResponse({ measurements: ms, ...reading, range, signal });
      const fir = await qp.designCorrection({ ...base, taps: opts.taps, phase: opts.phase, ...crossover(type) });
      const peq = await qp.fitParametricEq(base);
      return { fir, peq, before, sampleRate: ms[0].sampleRate };
    };
    const designs = [];
    for (const c of opts.channels) designs.push({ channel: c, ...(await designOf(measured.get(c), opts.range, 'highpass')) });
    if (subs.length) {
      const shared = await designOf(subSet ? subSet.combined : measured.get(subs[0]), subRange, 'lowpass');
      for (const c of subs) designs.push({ channel: c, sub: true, ...shared });
    }
    for (const d of designs.filter((x) => !x.sub || x.channel === subs[0])) {
      const name = d.sub ? `subwoofer${subs.length > 1 ? 's' : ''} ${subs.join(', ')}` : `channel ${d.channel}`;
      for (const w of [...d.fir.warnings, ...d.peq.warnings]) say(`  warning: ${name}: ${w}`);
    }
    const rates = new Set(designs.map((d) => d.sampleRate));
    if (rates.size > 1) throw new Error(`the channels were measured at different sample rates (${[...rates].join(', ')} Hz): measure them again at one`);
    const sampleRate = designs[0].sampleRate;
    // One preamp for all channels, so their balance stays as it is.
    const preampDb = Math.min(...designs.map((d) => d.fir.preampDb));
    const gain = 10 ** (preampDb / 20);
    for (const d of designs) {
      d.file = path.join(folder.dir, `correction-${d.channel}.wav`);
      d.taps = d.fir.fir.map((v) => v * gain);
      await write(`correction-${d.channel}.wav`, encodeWav([d.taps], sampleRate));
      await write(`peq-${d.channel}.txt`, qp.formatParametricEq(d.peq));
    }
    const mains = designs.filter((d) => !d.sub);
    // The channels at the (first) seat: level and polarity always; the delay
    // only where one timing reference puts the arrivals on one clock.
    const alignment = (await qp.alignChannels(mains.map((d) => measured.get(d.channel)[0]), { signal })).channels;
    // Only the polarity between channels is known (a microphone's preamp may
    // turn them all round): the fewer, confidently read, are turned to the others.
    const confident = alignment.filter((a) => a.polarityConfidence >= 0.3);
    const mostInverted = 2 * confident.filter((a) => a.inverted).length > confident.length;
    const sure = (a) => a.polarityConfidence >= 0.3 && a.inverted !== mostInverted;
    mains.forEach((d, k) => (d.alignment = alignment[k]));
    // Filters whose own delays differ (mixed phase, or one fallen back to
    // minimum phase) are brought to the longest, whatever the arrivals.
    const longest = Math.max(...mains.map((d) => d.fir.delaySamples));
    const clocked = opts.reference !== undefined || opts.timing !== undefined;
    for (const d of mains) {
      d.setting = {
        gainDb: d.alignment.gainDb,
        inverted: sure(d.alignment),
        delayMs: (clocked ? d.alignment.delayMs : 0) + ((longest - d.fir.delaySamples) * 1000) / sampleRate,
      };
    }
    let subwoofer = null;
    if (subs.length) subwoofer = await placeSubwoofers(qp, { opts, designs, mains, subs, subSet, measured, sampleRate, signal });
    // Delays are added, never taken: the earliest channel at 0.
    const earliest = Math.min(...designs.map((d) => d.setting.delayMs));
    if (earliest < 0) for (const d of designs) d.setting.delayMs -= earliest;
    const config = qp.convolverConfig(opts.engine, {
      sampleRate,
      channels: designs.map((d) => ({ name: String(d.channel), file: d.file, ...d.setting })),
    });
    await write(outputs, config);

    const phaseNote = designs.some((d) => d.fir.phase !== opts.phase) ? ` (${opts.phase} asked; see the warnings)` : '';
    say(`\nCorrection (${opts.phase} phase${phaseNote}, ${opts.taps} taps, target ${opts.target}, ${opts.range[0]}-${opts.range[1]} Hz), preamp ${preampDb.toFixed(1)} dB in the filters:`);
    const spread = (seats) => {
      const r = seats.map((x) => x.residualDb);
      return r.length > 1 ? `, ${Math.min(...r).toFixed(2)}-${Math.max(...r).toFixed(2)} across the ${r.length} positions` : '';
    };
    for (const d of designs.filter((x) => !x.sub || x.channel === subs[0])) {
      const name = d.sub ? `subwoofer${subs.length > 1 ? 's' : ''} ${subs.join(', ')} (${subRange[0]}-${subRange[1].toFixed(0)} Hz)` : `channel ${d.channel}`;
      say(
        `  ${name}: from ${d.before.residualDb.toFixed(2)} dB rms (largest ${d.before.largestDb.toFixed(2)} dB${spread(d.before.seats)}) ` +
          `to ${d.fir.residualDb.toFixed(2)} dB rms predicted${spread(d.fir.seats)}; PEQ ${d.peq.filters.length} filters, ${d.peq.residualDb.toFixed(2)} dB rms predicted, preamp ${d.peq.preampDb.toFixed(1)} dB`,
      );
    }

    const clock = opts.reference
      ? `output ${opts.reference.output} into input ${opts.reference.input} as the timing reference`
      : opts.timing !== undefined
        ? `channel ${opts.timing}'s sweep as the timing reference, arrivals from 10 ms before its own`
        : 'no timing reference (--reference or --timing): no delay set';
    say(`\nThe channels at position 1 (${clock}), set in the configuration:`);
    // "-0.00" reads as a figure; a loopback behind its own reference arrives at 0.
    const two = (v) => (Math.abs(v) < 0.005 ? 0 : v).toFixed(2);
    for (const d of mains) {
      const a = d.alignment;
      const against = a.inverted !== mostInverted;
      const polarity = !against ? 'as the others' : sure(a) ? 'against the others (turned round)' : 'perhaps against the others (left as wired)';
      // Against an acoustic reference only differences are distances.
      const distance = opts.reference ? `${two(a.distanceM)} m` : `${two(((a.arrivalMs - 10) / 1000) * 343)} m further than channel ${opts.timing}`;
      const arrival = clocked ? `arrives ${two(a.arrivalMs)} ms (${distance}), delay ${two(d.setting.delayMs)} ms, ` : '';
      say(`  channel ${d.channel}: ${arrival}level ${a.levelDb.toFixed(1)} dB, gain ${a.gainDb.toFixed(1)} dB, polarity ${polarity} (confidence ${a.polarityConfidence.toFixed(2)})`);
    }
    if (subwoofer) {
      const { sum, set } = subwoofer;
      const slope = `Linkwitz-Riley ${opts.sub.slope} dB an octave`;
      if (subSet) {
        say(`  subwoofers ${subs.join(', ')} as one, over ${subSet.combined.length} position${subSet.combined.length > 1 ? 's' : ''}: seat-to-seat spread ${subSet.spreadDb.before.toFixed(2)} dB as they stand, ${subSet.spreadDb.after.toFixed(2)} dB set (their arrivals lined up alone: ${subSet.spreadDb.naive.toFixed(2)} dB)`);
      }
      for (const d of designs.filter((x) => x.sub)) {
        const gainDb = Math.abs(d.setting.gainDb) < 0.05 ? 0 : d.setting.gainDb;
        say(`  subwoofer ${d.channel}: delay ${two(d.setting.delayMs)} ms, gain ${gainDb.toFixed(1)} dB, polarity ${d.setting.inverted ? 'inverted' : 'as wired'}`);
      }
      say(
        `  with channel ${mains[0].channel} about the crossover (${opts.sub.hz} Hz, ${slope}): largest dip ${sum.dipDb.toFixed(2)} dB below the two in phase over the positions, ` +
          `where their arrivals alone (${two(sum.naive.delayMs)} ms) would leave ${sum.naive.dipDb.toFixed(2)} dB${set.inverted ? '; the subwoofer turned round' : ''}`,
      );
    }

    if (opts.verify) {
      say('\nVerifying with each correction in the loop (at the last position):');
      for (const [k, d] of mains.entries()) {
        const m = await measureChannel(d.channel, opts.inputs[k], `channel ${d.channel} corrected`, d.taps, sampleRate);
        folder.written.push(path.join(folder.dir, `verified-${d.channel}`));
        qp.saveMeasurement(path.join(folder.dir, `verified-${d.channel}`), m);
        // Read as the prediction was: the same window, the same smoothing;
        // with a subwoofer, against the target with the crossover's high-pass
        // in it, where that has not fallen 12 dB.
        const range = opts.sub ? [Math.max(opts.range[0], opts.sub.hz / 2 ** (12 / opts.sub.slope)), opts.range[1]] : opts.range;
        const target = opts.sub ? { freqs: d.fir.target.freqs, db: d.fir.target.magnitudeDb } : reading.target;
        const v = await qp.roomResponse({ measurements: [m], ...reading, target, range, signal });
        d.verified = { rms: v.residualDb, largest: v.largestDb };
        const predicted = d.fir.seats.length ? d.fir.seats[d.fir.seats.length - 1].residualDb : d.fir.residualDb;
        const band = `${range[0] === opts.range[0] ? range[0] : range[0].toFixed(0)}-${range[1]} Hz`;
        say(
          `  channel ${d.channel}: deviation from the target ${band} (1/6 octave): ${v.residualDb.toFixed(2)} dB rms, largest ${v.largestDb.toFixed(2)} dB (predicted ${predicted.toFixed(2)} dB rms)`,
        );
      }
    }
    if (opts.verify && subwoofer) {
      // All in the loop at once: each filter with its delay, gain and polarity.
      const playing = [mains[0], ...designs.filter((d) => d.sub)];
      const filters = playing.map((d) => placed(qp, d.taps, Math.round((d.setting.delayMs * sampleRate) / 1000), d.setting.gainDb, d.setting.inverted));
      const m = await measureChannel(null, opts.inputs[0], `channel ${mains[0].channel} with subwoofer${subs.length > 1 ? 's' : ''} ${subs.join(', ')}`, undefined, sampleRate, { channels: playing.map((d) => d.channel), filters });
      folder.written.push(path.join(folder.dir, 'verified-sum'));
      qp.saveMeasurement(path.join(folder.dir, 'verified-sum'), m);
      // The octave about the crossover, where the two overlap.
      const about = [opts.sub.hz / Math.SQRT2, opts.sub.hz * Math.SQRT2];
      const v = await qp.roomResponse({ measurements: [m], ...reading, range: about, signal });
      subwoofer.verified = { rms: v.residualDb, largest: v.largestDb, range: about };
      say(`  channel ${mains[0].channel} with the subwoofer${subs.length > 1 ? 's' : ''}, all playing: deviation from the target ${about[0].toFixed(0)}-${about[1].toFixed(0)} Hz (1/6 octave): ${v.residualDb.toFixed(2)} dB rms, largest ${v.largestDb.toFixed(2)} dB`);
    }
    cli.finish(folder);
    const files = [];
    for (const d of designs) {
      const ms = (1000 * d.fir.delaySamples) / sampleRate;
      files.push([`correction-${d.channel}.wav`, `${opts.taps} taps, 32-bit float, ${sampleRate} Hz, delay ${d.fir.delaySamples} samples (${ms.toFixed(ms < 10 ? 2 : 1)} ms)`]);
      // Equalizer APO reads a shelf's Q (LSC/HSC ... Q) from version 1.2.1 on.
      const shelves = d.peq.filters.some((f) => f.type !== 'peaking') ? ' (its shelves have a Q: Equalizer APO 1.2.1 or later)' : '';
      files.push([`peq-${d.channel}.txt`, `${d.peq.filters.length} parametric filters${shelves}`]);
    }
    files.push([outputs, `${opts.engine} configuration that loads the filters`]);
    cli.listFiles(folder.dir, files);
    return { designs, preampDb, subwoofer };
  } catch (e) {
    // A failed run leaves nothing of its own, and an earlier one it was replacing as it was.
    cli.discard(folder);
    throw e;
  }
}

// A filter as a channel plays it: `late` samples later, at its gain and
// polarity; no longer than the longest a measurement plays (what falls
// beyond is the end the design faded out).
function placed(qp, taps, late, gainDb, inverted) {
  const most = qp.measure.limits().find((l) => l.name === 'filterTaps').max;
  const g = 10 ** (gainDb / 20) * (inverted ? -1 : 1);
  const f = new Float64Array(Math.min(most, taps.length + late));
  for (let i = 0; i + late < f.length; i++) f[i + late] = taps[i] * g;
  return f;
}

// The subwoofers' delay, gain and polarity against the first of the mains,
// through the filters as they will play: their level brought to the mains'
// (each design's target sits at its own channel's level, both halves -6 dB
// at the crossover), then the delay and polarity that add them up best
// about the crossover over the positions both were measured at.
async function placeSubwoofers(qp, { opts, designs, mains, subs, subSet, measured, sampleRate, signal }) {
  const main = mains[0];
  const sub = designs.find((d) => d.sub);
  // Matched as they will play, each with its filter, over a third of an
  // octave either side of the crossover (the halves mirror each other there,
  // so their means match): a target's level is matched over its whole range,
  // which for a subwoofer holds its own roll-off beyond the crossover and lay
  // 3.6 dB below what its filter plays (the subwoofer 4 dB too loud).
  const at = (d) => {
    let sum = 0;
    for (let k = -4; k <= 4; k++) sum += levelAt(d.fir.predicted.freqs, d.fir.predicted.magnitudeDb, opts.sub.hz * 2 ** (k / 12));
    return sum / 9;
  };
  const levelDb = at(main) - at(sub) + main.setting.gainDb;
  // The filters' own delays (mixed phase: up to a quarter of their length)
  // are taken out by starting the earlier one as late: the search about
  // their sum's timing is then that of the speakers alone.
  const lag = sub.fir.delaySamples - main.fir.delaySamples;
  const subMeasured = subSet ? subSet.combined : measured.get(subs[0]);
  const seats = Math.min(measured.get(main.channel).length, subMeasured.length);
  const sum = await qp.alignSubwoofer(measured.get(main.channel).slice(0, seats), subMeasured.slice(0, seats), {
    crossoverHz: opts.sub.hz,
    slope: opts.sub.slope,
    mainsFilter: placed(qp, main.taps, Math.max(0, lag), main.setting.gainDb, main.setting.inverted),
    subsFilter: placed(qp, sub.taps, Math.max(0, -lag), levelDb, false),
    signal,
  });
  // Back to the filters as they are: the sub's delay against the main as it
  // plays, with the main's own delay.
  const lagMs = (lag * 1000) / sampleRate;
  sum.delayMs -= lagMs;
  sum.naive.delayMs -= lagMs;
  const set = { delayMs: main.setting.delayMs + sum.delayMs, gainDb: levelDb, inverted: sum.inverted };
  designs.filter((d) => d.sub).forEach((d, k) => {
    const own = subSet ? subSet.subwoofers[k] : { delayMs: 0, gainDb: 0, inverted: false };
    d.setting = { delayMs: set.delayMs + own.delayMs, gainDb: set.gainDb + own.gainDb, inverted: set.inverted !== own.inverted };
  });
  return { sum, set };
}

function readText(fs, file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch (e) {
    throw new Error(`${file}: ${e.message}`);
  }
}

module.exports = { USAGE, parse, run, deviation, ENGINE_FILES };
