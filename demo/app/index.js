'use strict';
// `quorvex-profiler app`: the guided workflow in the browser, served by the
// package on the loopback. The page asks; this side measures, designs and
// writes the project through the package's own jobs (measure(), live(), and
// `correct`'s design from the saved measurements), so the event loop never
// waits and the app, `correct` and `report` share one way of doing each thing.

const { execFile } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { serve, HttpError, BODY_LIMIT } = require('./gate');
const { openProject, plain } = require('./project');
const { ENGINE_FILES } = require('../correct');

const USAGE = `usage: quorvex-profiler app [--dir PROJECT] [--port N] [--no-open]

Serves the app on 127.0.0.1: pick the devices, check the level, measure each
channel at a few seats, look at the measurements, design the correction and
see its prediction, verify it in the loop and export the convolver's files.
Everything is saved in the project folder as it is made; opening the folder
again shows it all again. The address printed carries the access token.

  --dir PROJECT     the project folder (default ./quorvex-project)
  --port N          the port (default: a free one)
  --no-open         do not open a browser
  --rig             the private loopback rig, as for a measurement`;

const PAGE = path.join(__dirname, 'page');
const STATIC = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/app.js': ['app.js', 'text/javascript; charset=utf-8'],
  '/app.css': ['app.css', 'text/css; charset=utf-8'],
  '/uplot.js': [require.resolve('uplot/dist/uPlot.iife.min.js'), 'text/javascript; charset=utf-8'],
  '/uplot.css': [require.resolve('uplot/dist/uPlot.min.css'), 'text/css; charset=utf-8'],
};
// The report's page runs its own two scripts, by hash (its meta policy), in a frame of this page.
const REPORT_POLICY = "default-src 'none'; img-src data:; style-src 'unsafe-inline'; script-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; frame-ancestors 'self'";
const SETTINGS = {
  output: (v) => Number.isInteger(v) && v >= 0,
  input: (v) => Number.isInteger(v) && v >= 0,
  channels: (v) => Array.isArray(v) && v.length > 0 && v.length <= 32 && v.every((c) => Number.isInteger(c) && c >= 1 && c <= 64) && new Set(v).size === v.length,
  inputChannel: (v) => Number.isInteger(v) && v >= 1 && v <= 64,
  timing: (v) => v === null || (Number.isInteger(v) && v >= 1 && v <= 64),
  subs: (v) => Array.isArray(v) && v.length <= 8 && v.every((c) => Number.isInteger(c) && c >= 1 && c <= 64) && new Set(v).size === v.length,
  crossover: (v) => Number.isFinite(v) && v >= 20 && v <= 500,
  slope: (v) => [12, 24, 48].includes(v),
  level: (v) => Number.isFinite(v) && v >= -80 && v <= 0,
  duration: (v) => Number.isFinite(v) && v >= 0.5 && v <= 60,
  passes: (v) => Number.isInteger(v) && v >= 1 && v <= 32,
  sampleRate: (v) => [44100, 48000, 88200, 96000].includes(v),
  sensitivityDbFS: (v) => v === null || (Number.isFinite(v) && v >= -200 && v <= 0),
};
const DEFAULTS = { channels: [1, 2], inputChannel: 1, timing: null, subs: [], crossover: 80, slope: 24, level: -12, duration: 3, passes: 2, sampleRate: 48000, sensitivityDbFS: null };
const DESIGN = {
  target: (v) => ['flat', 'house', 'custom'].includes(v),
  range: (v) => Array.isArray(v) && v.length === 2 && v.every(Number.isFinite),
  maxBoostDb: Number.isFinite,
  maxCutDb: Number.isFinite,
  phase: (v) => typeof v === 'string',
  taps: Number.isInteger,
  smoothing: (v) => v === 'variable' || Number.isFinite(v),
  seats: (v) => v === null || (Array.isArray(v) && v.length > 0 && v.every(Number.isInteger)),
};
const DESIGN_DEFAULTS = { target: 'flat', range: [20, 20000], maxBoostDb: 6, maxCutDb: 24, phase: 'minimum', taps: 32768, smoothing: 'variable', seats: null };
const TEXT_FILE = { calibration: 'calibration.txt', target: 'target.txt' };


function checked(table, given, what) {
  if (given === null || typeof given !== 'object' || Array.isArray(given)) throw new HttpError(400, `the ${what} must be an object`);
  const out = {};
  for (const [k, v] of Object.entries(given)) {
    if (!Object.hasOwn(table, k)) throw new HttpError(400, `${k} is not a setting of the ${what}`);
    if (!table[k](v)) throw new HttpError(400, `${k}: ${JSON.stringify(v)} is not a valid value`);
    out[k] = v;
  }
  return out;
}

function parse(argv, cli) {
  const { values } = cli.subcommandArgs(argv, {
    dir: { type: 'string', default: 'quorvex-project' },
    port: { type: 'string', default: '0' },
    'no-open': { type: 'boolean', default: false },
    rig: { type: 'boolean', default: false },
  });
  const port = Number(values.port);
  if (!/^\d+$/.test(values.port) || port > 65535) throw new cli.UsageError(`--port ${values.port}: a port, 0 to 65535 (0: a free one)`);
  return { help: values.help, dir: path.resolve(values.dir), port, open: !values['no-open'], rig: values.rig };
}

async function startApp({ qp, dir, port = 0 }) {
  const cli = require('../cli');
  const correct = require('../correct');
  const { buildReport } = require('../report');
  const project = openProject(dir);
  const clients = new Set();
  const broadcast = (message) => {
    const text = JSON.stringify(message, plain);
    for (const ws of clients) if (ws.readyState === 1) ws.send(text);
  };

  // One job on the devices at a time; a live view gives way to it.
  let device = null;
  let running = null; // the live view or meter: {mode, stream}
  // Writes to the project, one at a time (two tabs may ask at once).
  let queue = Promise.resolve();
  const serial = (fn) => {
    const p = queue.then(fn);
    queue = p.catch(() => {});
    return p;
  };
  let designing = null; // the running design's AbortController

  // A project may come from someone else: only the settings that pass their checks are taken.
  const settings = () => {
    const saved = project.readJson('settings.json');
    const valid = saved && typeof saved === 'object' && !Array.isArray(saved) ? Object.entries(saved).filter(([k, v]) => Object.hasOwn(SETTINGS, k) && SETTINGS[k](v)) : [];
    return { ...DEFAULTS, ...Object.fromEntries(valid) };
  };
  const devicesOf = (s) => {
    if (s.output === undefined || s.input === undefined) throw new HttpError(400, 'choose the output and input devices first');
    return s;
  };
  const calibration = () => {
    const s = settings();
    const text = project.readText(['calibration.txt'], BODY_LIMIT);
    if (!text && s.sensitivityDbFS === null) return undefined;
    const parsed = text ? qp.parseCalibration(text) : {};
    return { ...parsed, ...(s.sensitivityDbFS !== null ? { sensitivityDbFS: s.sensitivityDbFS } : {}) };
  };

  // The live view is switched one request at a time, so that two tabs, or a
  // switch beside a measurement, never leave a stream that nothing stops.
  let switching = Promise.resolve();
  const inTurn = (fn) => {
    const p = switching.then(fn);
    switching = p.catch(() => {});
    return p;
  };
  async function stopNow() {
    const r = running;
    running = null;
    if (r) {
      await r.stream.stop();
      broadcast({ type: 'live', mode: null });
    }
  }
  const stopLive = () => inTurn(stopNow);

  async function onDevice(kind, body) {
    if (device) throw new HttpError(409, `the devices are busy (${device.kind}): wait for it, or abort it`);
    const controller = new AbortController();
    device = { kind, controller };
    broadcast({ type: 'busy', busy: kind });
    try {
      await stopLive();
      return await body(controller.signal);
    } finally {
      device = null;
      broadcast({ type: 'busy', busy: null });
    }
  }

  // A live view: the meter, the analyzer, or the transfer function with the stimulus on `channel`.
  const startLive = (mode, channel) =>
    inTurn(async () => {
      await stopNow();
      // Checked in its turn: a measurement that began meanwhile keeps the devices.
      if (device) throw new HttpError(409, `the devices are busy (${device.kind})`);
      const s = devicesOf(settings());
      const common = { input: s.input, inputChannel: s.inputChannel, sampleRate: s.sampleRate };
      let stream;
      // With the microphone's sensitivity, the meter is live()'s: it reads dB SPL too.
      const cal = calibration();
      if (mode === 'meter') stream = cal && cal.sensitivityDbFS !== undefined ? qp.live({ ...common, calibration: cal }) : qp.monitorLevels(common);
      else if (mode === 'analyzer') stream = qp.live({ ...common, calibration: cal });
      else if (mode === 'transfer') stream = qp.live({ ...common, calibration: cal, output: s.output, outputChannels: [channel || s.channels[0]], stimulus: 'pink', level: s.level - 12 });
      else throw new HttpError(400, `no live view ${mode}`);
      const r = { mode, stream };
      running = r;
      broadcast({ type: 'live', mode });
      (async () => {
        try {
          for await (const frame of stream) broadcast({ type: 'frame', mode, frame });
        } catch (e) {
          if (running === r) broadcast({ type: 'live', mode: null, error: e.message });
        }
        if (running === r) running = null;
      })();
    });

  const progress = (label) => ({
    update: (p) => broadcast({ type: 'progress', label, ...p }),
    stop: (result) => broadcast({ type: 'progress', label, result }),
  });

  // The design's options in `correct`'s own terms: one validation, one design.
  function designArgs(d, s, extra = []) {
    const argv = ['--from', project.root, '--dir', project.root, '--channels', s.channels.join(','), '--range', `${d.range[0]}:${d.range[1]}`, '--phase', d.phase, '--taps', String(d.taps)];
    argv.push('--max-boost', String(d.maxBoostDb), '--max-cut', String(d.maxCutDb), '--smoothing', String(d.smoothing));
    argv.push('--target', d.target === 'custom' ? project.file('target.txt') : d.target);
    if (d.target === 'custom' && !project.exists('target.txt')) throw new HttpError(400, 'no target file in the project: upload one, or edit the target');
    if (d.seats !== null) argv.push('--seats', d.seats.join(','));
    if (s.timing !== null) argv.push('--timing', String(s.timing));
    if (s.subs.length) argv.push('--sub', s.subs.join(','), '--crossover', String(s.crossover), '--slope', String(s.slope));
    // Every folder the design will read, checked first: no link is followed.
    const lexists = (name) => {
      try {
        fs.lstatSync(path.join(project.root, name));
        return true;
      } catch {
        return false;
      }
    };
    for (const c of [...s.channels, ...s.subs]) {
      let seats = 0;
      for (let p = 1; lexists(`measurement-${c}-${p}`); p++, seats++) project.measurementDir(`measurement-${c}-${p}`);
      if (lexists(`measurement-${c}`)) project.measurementDir(`measurement-${c}`);
      else if (seats === 0) throw new HttpError(409, `measure channel ${c} first: the project holds no measurement of it`);
    }
    try {
      return correct.parse([...argv, ...extra], cli);
    } catch (e) {
      throw new HttpError(400, e.message);
    }
  }

  async function runDesign(d, opts, signal) {
    const said = [];
    const hooks = { ...cli, say: (line) => said.push(line), startProgress: ({ label }) => progress(label), listFiles() {} };
    const r = await correct.run(qp, opts, hooks, signal);
    const channels = r.designs.map((x) => ({
      channel: x.channel,
      sub: Boolean(x.sub),
      sampleRate: x.sampleRate,
      file: `correction-${x.channel}.wav`,
      before: { freqs: x.before.freqs, magnitudeDb: x.before.magnitudeDb, residualDb: x.before.residualDb, largestDb: x.before.largestDb },
      target: x.fir.target,
      predicted: x.fir.predicted,
      residualDb: x.fir.residualDb,
      seats: x.fir.seats.map((seat) => seat.residualDb),
      // The last seat, where a verification measures: as measured and as predicted.
      lastSeat: x.fir.seats.length ? { before: x.before.seats.at(-1), predicted: x.fir.seats.at(-1).predicted } : null,
      phase: x.fir.phase,
      delaySamples: x.fir.delaySamples,
      setting: x.setting,
      alignment: x.alignment ? { levelDb: x.alignment.levelDb, polarityConfidence: x.alignment.polarityConfidence, arrivalMs: x.alignment.arrivalMs } : null,
      peq: { filters: x.peq.filters.length, residualDb: x.peq.residualDb },
      verified: null,
      warnings: [...x.fir.warnings, ...x.peq.warnings],
    }));
    // The subwoofers with the first main about the crossover, as `correct` set them.
    const sub = r.subwoofer && {
      dipDb: r.subwoofer.sum.dipDb,
      naiveDipDb: r.subwoofer.sum.naive.dipDb,
      predicted: r.subwoofer.sum.predicted,
      verified: r.subwoofer.verified ? { residualDb: r.subwoofer.verified.rms, largestDb: r.subwoofer.verified.largest, range: r.subwoofer.verified.range } : null,
    };
    const saved = { settings: d, channels: settings().channels, subs: settings().subs, preampDb: r.preampDb, designs: channels, subwoofer: sub || null, said, at: new Date().toISOString() };
    return { r, saved };
  }

  // What the table of measurements shows, from the saved file (read again only when it changes).
  const summaries = new Map();
  const summary = (name) => {
    const stamp = fs.statSync(project.file(name, 'measurement.json')).mtimeMs;
    const known = summaries.get(name);
    if (known && known.stamp === stamp) return known.value;
    const value = readSummary(name);
    summaries.set(name, { stamp, value });
    return value;
  };
  const readSummary = (name) => {
    const r = project.readJson(name, 'measurement.json')?.result || {};
    const passes = Array.isArray(r.passes) ? r.passes : [];
    return { sampleRate: r.sampleRate ?? null, accepted: passes.filter((p) => p && p.accepted).length, passes: passes.length, peakToNoiseDb: r.peakToNoiseDb ?? null, warnings: Array.isArray(r.warnings) ? r.warnings.map(String) : [] };
  };

  const routes = {
    'GET /api/state': async () => ({
      body: JSON.stringify(
        {
          project: project.name,
          settings: settings(),
          measurements: project.measurements().map((m) => ({ ...m, ...summary(m.name) })),
          design: project.readJson('design.json'),
          exported: Object.entries(ENGINE_FILES).filter(([, f]) => project.exists(f)).map(([e]) => e),
          calibration: project.exists('calibration.txt'),
          target: project.exists('target.txt') ? project.readText(['target.txt'], BODY_LIMIT) : null,
          busy: device ? device.kind : null,
          live: running ? running.mode : null,
        },
        plain,
      ),
    }),
    'GET /api/devices': async () => ({ body: (await qp.listAudioDevices()).map(({ nameRaw, ...d }) => d) }),
    'POST /api/settings': async ({ json }) => {
      const given = checked(SETTINGS, json(), 'settings');
      return serial(() => {
        const s = { ...settings(), ...given };
        project.writeJson('settings.json', s);
        broadcast({ type: 'changed' });
        return { body: s };
      });
    },
    // A calibration or target file: checked by the package's parser, kept in the project.
    'POST /api/file': async ({ query, body }) => {
      const kind = query.get('kind');
      if (!Object.hasOwn(TEXT_FILE, kind)) throw new HttpError(400, 'kind must be calibration or target');
      const text = body.toString('utf8');
      const parsed = kind === 'calibration' ? qp.parseCalibration(text) : qp.parseTarget(text);
      await serial(() => fs.writeFileSync(project.file(TEXT_FILE[kind]), text));
      broadcast({ type: 'changed' });
      return { body: JSON.stringify({ points: parsed.freqs.length, sensitivityDb: parsed.sensitivityDb ?? null }) };
    },
    'POST /api/abort': async () => {
      if (device) device.controller.abort();
      if (designing) designing.abort();
      return { body: { aborted: Boolean(device) } };
    },
    'POST /api/live': async ({ json }) => {
      const { mode, channel } = json();
      if (mode === null) await stopLive();
      else await startLive(mode, channel);
      return { body: { mode } };
    },
    // A short test signal before any sweep: the noise alone, then pink noise
    // with about the sweep's peak, read at the microphone.
    'POST /api/level': async ({ json }) => {
      const { channel, seconds = 2 } = json();
      if (!(Number.isFinite(seconds) && seconds >= 0.5 && seconds <= 10)) throw new HttpError(400, 'seconds: 0.5 to 10');
      const s = devicesOf(settings());
      const out = Number.isInteger(channel) ? channel : s.channels[0];
      return onDevice(`level check on channel ${out}`, async (signal) => {
        // `sec` seconds of frames, counted from the first (a device takes a
        // second or two to open): the largest peak, the mean power.
        const read = async (stream, sec) => {
          let peak = -400;
          let power = 0;
          let frames = 0;
          let clipped = false;
          let spl = null;
          let end = null;
          try {
            for await (const f of stream) {
              end ??= setTimeout(() => stream.stop(), sec * 1000);
              const level = f.input || f.channels[0];
              peak = Math.max(peak, level.peakDbFS);
              power += level.rmsDbFS <= -400 ? 0 : 10 ** (level.rmsDbFS / 10);
              frames++;
              clipped ||= level.clipped;
              if (f.rta && f.rta.unit === 'dB SPL') spl = f.rta.level;
              broadcast({ type: 'frame', mode: 'level', frame: f });
            }
          } finally {
            clearTimeout(end);
          }
          return { peakDbFS: peak, rmsDbFS: power > 0 ? 10 * Math.log10(power / frames) : -400, clipped, splDb: spl };
        };
        const common = { input: s.input, inputChannel: s.inputChannel, sampleRate: s.sampleRate, signal };
        const noise = await read(qp.monitorLevels(common), 0.5);
        // Pink noise's peaks stand about 12 dB over its rms: so it peaks about where the sweep will.
        const test = await read(qp.live({ ...common, calibration: calibration(), output: s.output, outputChannels: [out], stimulus: 'pink', level: s.level - 12 }), seconds);
        // Digital silence at the input is no noise to stand over.
        const snr = noise.rmsDbFS <= -400 ? null : test.rmsDbFS - noise.rmsDbFS;
        const over = snr === null ? 'over digital silence' : `${snr.toFixed(1)} dB over the noise`;
        let verdict = 'good';
        let advice = `peak ${test.peakDbFS.toFixed(1)} dBFS, ${over}`;
        if (test.clipped || test.peakDbFS > -1) {
          verdict = 'clipping';
          advice = `the input reached ${test.peakDbFS.toFixed(1)} dBFS: lower the level or the microphone's gain`;
        } else if (test.peakDbFS < -60 || (snr !== null && snr < 20)) {
          verdict = 'too little signal';
          advice = `the test signal peaks at ${test.peakDbFS.toFixed(1)} dBFS, ${over}: raise the level or the microphone's gain, or check the connections`;
        }
        return { body: { channel: out, noise, test, snrDb: snr, verdict, advice } };
      });
    },
    'POST /api/measure': async ({ json }) => {
      const { channel, seat } = json();
      const s = devicesOf(settings());
      const every = [...s.channels, ...s.subs];
      if (!every.includes(channel)) throw new HttpError(400, `channel must be one of the project's channels (${every.join(', ')})`);
      if (!(Number.isInteger(seat) && seat >= 1 && seat <= 16)) throw new HttpError(400, 'seat must be 1 to 16');
      // Seats in order: a design reads them from the first, and would stop at a gap.
      if (seat > 1 && !project.exists(`measurement-${channel}-${seat - 1}`)) throw new HttpError(409, `measure seat ${seat - 1} of channel ${channel} first`);
      const label = `${s.subs.includes(channel) ? 'subwoofer' : 'channel'} ${channel} at seat ${seat}`;
      return onDevice(`measuring ${label}`, async (signal) => {
        const shown = progress(label);
        let m;
        try {
          m = await qp.measure({
            output: s.output,
            input: s.input,
            outputChannels: [channel],
            inputChannel: s.inputChannel,
            timingChannel: s.timing === null ? undefined : s.timing,
            durationSec: s.duration,
            passes: s.passes,
            level: s.level,
            sampleRate: s.sampleRate,
            calibration: calibration(),
            onProgress: shown.update,
            signal,
          });
        } catch (e) {
          shown.stop(e.name === 'AbortError' ? 'aborted' : `failed: ${e.message}`);
          throw e;
        }
        // Once measured it is saved, whether or not the page that asked is still there.
        const name = `measurement-${channel}-${seat}`;
        await serial(() => project.saveMeasurement(qp, name, m));
        shown.stop('saved');
        broadcast({ type: 'changed' });
        return { body: { name, warnings: m.warnings, passes: m.passes, peakToNoiseDb: m.peakToNoiseDb, clipped: m.clipped } };
      });
    },
    // A new setting cancels the design before it: the last asked is the one saved.
    'POST /api/design': async ({ json }) => {
      const d = { ...DESIGN_DEFAULTS, ...checked(DESIGN, json(), 'design') };
      const opts = designArgs(d, settings());
      if (designing) designing.abort();
      const controller = new AbortController();
      designing = controller;
      try {
        const { saved } = await serial(async () => {
          controller.signal.throwIfAborted();
          const out = await runDesign(d, opts, controller.signal);
          project.writeJson('design.json', out.saved);
          return out;
        });
        broadcast({ type: 'changed' });
        return { body: JSON.stringify(saved, plain) };
      } finally {
        if (designing === controller) designing = null;
      }
    },
    // The design again, and each channel measured with its correction in the loop.
    'POST /api/verify': async ({ json }) => {
      const d = { ...DESIGN_DEFAULTS, ...checked(DESIGN, json(), 'design') };
      const s = devicesOf(settings());
      const run = ['--verify', '--out', String(s.output), '--in', String(s.input), '--channel', String(s.inputChannel)];
      run.push('--duration', String(s.duration), '--passes', String(s.passes), '--level', String(s.level), '--sample-rate', String(s.sampleRate));
      const opts = designArgs(d, s, run);
      opts.calibration = project.exists('calibration.txt') ? project.file('calibration.txt') : undefined;
      return onDevice('verifying', (signal) =>
        serial(async () => {
          const { r, saved } = await runDesign(d, opts, signal);
          for (const x of r.designs.filter((y) => y.verified)) {
            const m = qp.loadMeasurement(project.measurementDir(`verified-${x.channel}`));
            const curve = qp.smooth(m.response.freqs, m.response.magnitudeDb, 1 / 6);
            const one = saved.designs.find((y) => y.channel === x.channel);
            one.verified = { freqs: m.response.freqs, magnitudeDb: curve, residualDb: x.verified.rms, largestDb: x.verified.largest, predictedDb: one.seats.length ? one.seats[one.seats.length - 1] : one.residualDb };
          }
          project.writeJson('design.json', saved);
          broadcast({ type: 'changed' });
          return { body: JSON.stringify(saved, plain) };
        }),
      );
    },
    // The convolver's files for the chosen engines, from the design saved, with the lines that load them.
    'POST /api/export': async ({ json }) => {
      const { engines } = json();
      if (!Array.isArray(engines) || engines.length === 0 || !engines.every((e) => Object.hasOwn(ENGINE_FILES, e))) throw new HttpError(400, `engines: some of ${Object.keys(ENGINE_FILES).join(', ')}`);
      return serial(() => {
        const design = project.readJson('design.json');
        if (!design) throw new HttpError(409, 'design a correction first');
        // Only what a setting is, from a file that may be a stranger's: the file named is the project's own.
        const channels = design.designs.map((x) => {
          const { delayMs = 0, gainDb = 0, inverted = false } = x.setting || {};
          return { delayMs, gainDb, inverted, name: String(x.channel), file: project.file(x.file) };
        });
        for (const c of channels) if (!fs.existsSync(c.file)) throw new HttpError(409, `${path.basename(c.file)} is missing: design again`);
        const files = [];
        const lines = {};
        for (const e of engines) {
          const file = project.file(ENGINE_FILES[e]);
          require('../../lib/files').replaceFile(file, qp.convolverConfig(e, { sampleRate: design.designs[0].sampleRate, channels }));
          files.push(ENGINE_FILES[e]);
          lines[e] = loadLine(e, file);
        }
        broadcast({ type: 'changed' });
        return { body: { files, lines } };
      });
    },
    'GET /report': async ({ query }) => {
      const wanted = query.get('names');
      const all = project.measurements().filter((m) => !m.verified);
      const names = wanted ? wanted.split(',') : all.map((m) => m.name);
      const entries = names.map((name) => {
        const m = all.find((x) => x.name === name);
        if (!m) throw new HttpError(404, `the project holds no measurement ${JSON.stringify(name.slice(0, 80))}`);
        const also = {};
        if (project.exists(`correction-${m.channel}.wav`)) also.correction = project.file(`correction-${m.channel}.wav`);
        const last = Math.max(...all.filter((x) => x.channel === m.channel).map((x) => x.seat));
        if (m.seat === last && project.measurements().some((x) => x.name === `verified-${m.channel}`)) also.verified = project.measurementDir(`verified-${m.channel}`);
        return { dir: project.measurementDir(name), also };
      });
      if (entries.length === 0) return { type: 'text/html; charset=utf-8', body: '<!DOCTYPE html><p>No measurement yet.</p>', headers: { 'Content-Security-Policy': REPORT_POLICY } };
      return { type: 'text/html; charset=utf-8', body: await buildReport(qp, entries), headers: { 'Content-Security-Policy': REPORT_POLICY } };
    },
  };
  for (const [route, [file, type]] of Object.entries(STATIC)) {
    const bytes = fs.readFileSync(path.isAbsolute(file) ? file : path.join(PAGE, file));
    routes[`GET ${route}`] = async () => ({ type, body: bytes });
  }

  const server = await serve({
    port,
    routes,
    onSocket(ws) {
      clients.add(ws);
      ws.send(JSON.stringify({ type: 'hello', busy: device ? device.kind : null, live: running ? running.mode : null }));
      ws.on('close', () => {
        clients.delete(ws);
        // No page left to show it: the live view stops (a measurement goes on and is saved).
        if (clients.size === 0) stopLive().catch(() => {});
      });
      ws.on('error', () => {});
    },
  });
  return {
    ...server,
    project,
    close: async () => {
      if (device) device.controller.abort();
      if (designing) designing.abort();
      await stopLive().catch(() => {});
      await queue;
      await server.close();
    },
  };
}

function loadLine(engine, file) {
  if (engine === 'brutefir') return `brutefir -nodefault ${file}`;
  if (engine === 'camilladsp') return `camilladsp ${file}`;
  if (engine === 'pipewire') return `mkdir -p ~/.config/pipewire/pipewire.conf.d && cp ${file} ~/.config/pipewire/pipewire.conf.d/ && systemctl --user restart pipewire`;
  return `Include: ${file}   (a line of Equalizer APO's config.txt)`;
}

function openBrowser(url) {
  const command = process.platform === 'darwin' ? 'open' : process.platform === 'win32' ? 'explorer' : 'xdg-open';
  execFile(command, [url], () => {});
}

async function run(qp, opts, _cli, signal) {
  const app = await startApp({ qp, dir: opts.dir, port: opts.port });
  console.log(`The app of project ${opts.dir} is at\n\n  ${app.url}\n\n(the address carries its access token; Ctrl-C ends it)`);
  if (opts.open) openBrowser(app.url);
  await new Promise((resolve) => signal.addEventListener('abort', resolve, { once: true }));
  await app.close();
}

module.exports = { USAGE, parse, run, startApp };
