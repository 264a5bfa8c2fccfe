'use strict';
// The app end to end in Debian's chromium through puppeteer-core, on a room
// of LADSPA chains (test/js/fixtures/pipewire-room.js): two speakers, each
// with its own modes and delay, heard by one microphone at two seats (the
// chains' controls changed between them). The page picks the devices,
// checks the level, measures both channels at both seats, shows the
// measurements, edits the target, designs, verifies in the loop and exports
// BruteFIR and CamillaDSP files; the residual is checked against `correct
// --verify`'s on the same room, the BruteFIR file run by BruteFIR on sox's
// render of the room, and the project opened again shows the same state.
// Then its faults, on the PulseAudio rig: two tabs on one project, the
// browser closed mid-measurement, the audio service killed mid-measurement.
// Screenshots of each step go to test-artifacts/app/.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { haveRoom, startRoom, chainImpulseResponse } = require('./fixtures/pipewire-room');
const { magnitudeDb } = require('./fixtures/ladspa');
const { launch } = require('./fixtures/browser');
const { startRig, killRigServer } = require('../../lib/rig');

const ROOT = path.resolve(__dirname, '..', '..');
const CLI = path.join(ROOT, 'bin', 'quorvex-profiler.js');
const ARTIFACTS = path.join(ROOT, 'test-artifacts', 'app');
const T = { timeout: 400000, polling: 200 };

// A room's modes and a dip, per channel and seat.
const para = (bands) => ({
  file: 'triple_para_1204',
  label: 'triplePara',
  controls: {
    'Low-shelving gain (dB)': 0,
    'Low-shelving frequency (Hz)': 100,
    'Low-shelving slope': 0.5,
    ...Object.fromEntries(bands.flatMap(([g, f, bw], i) => [[`Band ${i + 1} gain (dB)`, g], [`Band ${i + 1} frequency (Hz)`, f], [`Band ${i + 1} bandwidth (octaves)`, bw]])),
    'High-shelving gain (dB)': 0,
    'High-shelving frequency (Hz)': 12000,
    'High-shelving slope': 0.5,
  },
});
const SEATS = [
  [
    [[8, 48, 0.4], [-6, 140, 0.5], [-3, 3000, 1]],
    [[6, 72, 0.4], [-5, 210, 0.5], [3, 5000, 1]],
  ],
  [
    [[5, 52, 0.4], [-7, 150, 0.5], [-2, 3000, 1]],
    [[8, 68, 0.4], [-3, 230, 0.5], [2, 5000, 1]],
  ],
];
const chain = (seat, k) => ({ delayMs: [1.2, 0.4][k], plugins: [para(SEATS[seat][k])] });
const seatControls = (seat) =>
  Object.fromEntries(SEATS[seat].flatMap((bands, k) => bands.flatMap(([g, f, bw], i) => [[`p${k}_0:Band ${i + 1} gain (dB)`, g], [`p${k}_0:Band ${i + 1} frequency (Hz)`, f], [`p${k}_0:Band ${i + 1} bandwidth (octaves)`, bw]])));

// `quorvex-profiler app` as a user starts it, in `env`: its process and the address it prints.
async function startAppChild(project, env) {
  const server = spawn(process.execPath, [CLI, 'app', '--dir', project, '--no-open'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  server.stderr.on('data', (d) => (out += d));
  const url = await new Promise((resolve, reject) => {
    server.stdout.on('data', (d) => {
      out += d;
      const m = /http:\/\/127\.0\.0\.1:\d+\/\?token=[\w-]+/.exec(out);
      if (m) resolve(m[0]);
    });
    server.on('exit', (code) => reject(new Error(`the app ended (${code}) before it printed its address:\n${out}`)));
  });
  return { server, url };
}
// Ctrl-C, as a user ends it.
async function stopAppChild(server) {
  if (!server || server.exitCode !== null) return;
  server.kill('SIGINT');
  await new Promise((r) => server.once('exit', r));
}

// A page that records its errors and refuses every request off the app's server.
async function openApp(browser, url) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1300, height: 1000 });
  const errors = [];
  const offSite = [];
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.setRequestInterception(true);
  const origin = new URL(url).origin;
  page.on('request', (r) => {
    if (r.url().startsWith(origin) || r.url().startsWith('data:')) return r.continue();
    offSite.push(r.url());
    return r.abort();
  });
  await page.goto(url);
  await page.waitForFunction(() => window.app && window.app.state && window.app.drawnAt !== null, { timeout: 30000, polling: 200 });
  return { page, errors, offSite };
}
const setValue = (page, selector, value) =>
  page.$eval(
    selector,
    (e, v) => {
      e.value = v;
      e.dispatchEvent(new Event('change'));
    },
    String(value),
  );
const step = (page, name) => page.click(`#steps button[data-step="${name}"]`);
const shot = (page, name) => page.screenshot({ path: path.join(ARTIFACTS, `${name}.png`), fullPage: true });
const measured = (page, count) => page.waitForFunction((n) => window.app.state.measurements.filter((m) => !m.verified).length >= n && !window.app.busy, { timeout: 120000, polling: 200 }, count);

describe('the app, from the first sound to the exported filters, in chromium', { skip: !haveRoom() && 'needs pipewire, wireplumber, dbus, sox and swh-plugins' }, () => {
  let room;
  let browser;
  let server;
  let url;
  let device;
  let project;
  let startedMs;

  before(async () => {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    room = await startRoom([chain(0, 0), chain(0, 1)]);
    device = Number(execFileSync(process.execPath, ['-e', `const qp = require(${JSON.stringify(ROOT)}); console.log(qp.getAudioDevices().find((d) => d.nameRaw.toString() === 'PulseAudio Sound Server').id)`], { env: room.env, encoding: 'utf8' }).trim());
    project = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-app-'));
    const t0 = Date.now();
    ({ server, url } = await startAppChild(project, room.env));
    startedMs = Date.now() - t0;
    browser = await launch();
  }, { timeout: 120000, polling: 200 });
  after(async () => {
    if (browser) await browser.close();
    await stopAppChild(server);
    if (room) await room.stop();
    if (project) fs.rmSync(project, { recursive: true, force: true });
  });

  it('devices, level, two channels at two seats, the report, an edited target, the design, verification and exports; the residual as correct --verify gives it; BruteFIR runs the export; reopened, the same', T, async (t) => {
    const opened = Date.now();
    const { page, errors, offSite } = await openApp(browser, url);
    const paint = await page.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? null);
    t.diagnostic(`app to its address ${startedMs} ms; the page's first paint ${paint === null ? '-' : paint.toFixed(0)} ms after navigation, everything drawn ${Date.now() - opened} ms after`);

    // Devices and level.
    const ids = await page.$$eval('#output option', (os) => os.map((o) => Number(o.value)));
    assert.ok(ids.includes(device), `the room's device ${device} among ${ids}`);
    await page.select('#output', String(device));
    await page.select('#input', String(device));
    for (const [id, v] of [['#channels', '1,2'], ['#duration', 2], ['#passes', 1], ['#level', -12]]) await setValue(page, id, v);
    await page.click('#saveSettings');
    await page.waitForFunction((d) => window.app.state.settings.output === d && window.app.state.settings.channels.length === 2, { timeout: 10000, polling: 200 }, device);
    await page.click('#levelCheck');
    await page.waitForFunction(() => window.app.level, { timeout: 30000, polling: 200 });
    const level = await page.evaluate(() => window.app.level);
    t.diagnostic(`level check: ${level.verdict}: ${level.advice}`);
    assert.equal(level.verdict, 'good');
    assert.match(await page.$eval('#meterText', (e) => e.textContent), /^peak -\d+\.\d dBFS, rms -\d+\.\d dBFS/);
    await shot(page, '1-devices-and-level');

    // Two seats: the room's controls moved between them.
    await step(page, 'measure');
    await page.click('#measureAll');
    await measured(page, 2);
    room.setControls(seatControls(1));
    await setValue(page, '#seat', 2);
    await page.click('#measureAll');
    await measured(page, 4);
    const names = await page.evaluate(() => window.app.state.measurements.map((m) => m.name));
    assert.deepEqual(names, ['measurement-1-1', 'measurement-1-2', 'measurement-2-1', 'measurement-2-2']);
    assert.equal(await page.$$eval('#measurements tbody tr', (rs) => rs.length), 4);
    await shot(page, '2-measured');

    // The live view: the transfer function with its coherence, from the stimulus on channel 1.
    await page.select('#liveMode', 'transfer');
    await page.waitForFunction(() => window.app.liveDrawn > 0 && document.querySelector('#livePlot .uplot'), { timeout: 30000, polling: 200 });
    const [m0, d0, w0] = [await page.metrics(), await page.evaluate(() => window.app.liveDrawn), Date.now()];
    await new Promise((r) => setTimeout(r, 3000));
    const [m1, d1, w1] = [await page.metrics(), await page.evaluate(() => window.app.liveDrawn), Date.now()];
    const fps = ((d1 - d0) * 1000) / (w1 - w0);
    const cpu = (100 * (m1.TaskDuration - m0.TaskDuration) * 1000) / (w1 - w0);
    t.diagnostic(`live view: ${fps.toFixed(1)} frames drawn a second, the page's main thread busy ${cpu.toFixed(1)} % of the time`);
    assert.ok(fps >= 5, `${fps} frames a second`);
    await shot(page, '2b-live-transfer');
    await page.select('#liveMode', '');
    await page.waitForFunction(() => window.app.state && !window.app.busy, { timeout: 10000, polling: 200 });

    // Look: the report's views of all four.
    await step(page, 'look');
    const frame = await (await page.waitForSelector('#report')).contentFrame();
    await frame.waitForFunction(() => window.report && window.report.drawnAt !== null, { timeout: 60000, polling: 200 });
    const plots = await frame.evaluate(() => window.report.plots);
    for (const p of ['magnitude', 'phase', 'ir', 'etc', 'step']) assert.ok(plots.includes(p), `${p} among ${plots}`);
    await shot(page, '3-look');

    // Correct: the target edited (a bass rise, one point dragged), designed at once.
    await step(page, 'correct');
    await setValue(page, '#taps', 16384);
    await page.waitForFunction(() => window.app.design && window.app.design.settings.taps === 16384, { timeout: 60000, polling: 200 });
    await setValue(page, '#bass', 3);
    await page.waitForFunction(() => window.app.design.settings.target === 'custom', { timeout: 60000, polling: 200 });
    await page.evaluate(() => window.app.dragTarget(20, -1));
    const design = await page.evaluate(() => window.app.design);
    const target = fs.readFileSync(path.join(project, 'target.txt'), 'utf8');
    assert.match(target, /^20 [\d.]+\n/);
    assert.equal(design.designs.length, 2);
    for (const d of design.designs) {
      t.diagnostic(`channel ${d.channel}: from ${d.before.residualDb.toFixed(2)} dB rms to ${d.residualDb.toFixed(2)} predicted (seats ${d.seats.map((s) => s.toFixed(2)).join(', ')})`);
      assert.ok(d.residualDb < d.before.residualDb / 2, `channel ${d.channel} predicted ${d.residualDb} from ${d.before.residualDb}`);
    }
    assert.equal(await page.$$eval('#designPlots .uplot', (ps) => ps.length), 2);
    // One seat alone: the design fits it closer than it fits that seat among two.
    await setValue(page, '#seats', '2');
    await page.waitForFunction(() => window.app.design.settings.seats?.join() === '2', { timeout: 60000, polling: 200 });
    const alone = await page.evaluate(() => window.app.design.designs.map((d) => d.seats));
    assert.deepEqual(alone.map((s) => s.length), [1, 1]);
    alone.forEach((s, k) => assert.ok(s[0] <= design.designs[k].seats[1] + 0.02, `channel ${k + 1}: seat 2 alone ${s[0]}, among two ${design.designs[k].seats[1]}`));
    await setValue(page, '#seats', '');
    await page.waitForFunction(() => window.app.design.settings.seats === null, { timeout: 60000, polling: 200 });
    await shot(page, '4-correct');

    // Verify in the loop at the last seat, then export.
    await step(page, 'verify');
    await page.click('#verifyButton');
    await page.waitForFunction(() => window.app.verified, { timeout: 200000, polling: 500 });
    const verified = await page.evaluate(() => window.app.verified);
    await page.click('#exportButton');
    await page.waitForFunction(() => window.app.exported, { timeout: 30000, polling: 200 });
    const exported = await page.evaluate(() => window.app.exported);
    assert.deepEqual(exported.files, ['brutefir.conf', 'camilladsp.yml']);
    assert.equal(exported.lines.brutefir, `brutefir -nodefault ${path.join(fs.realpathSync(project), 'brutefir.conf')}`);
    assert.match(await page.$eval('#exportLines', (e) => e.textContent), /brutefir -nodefault /);
    await shot(page, '5-verify-and-export');
    assert.deepEqual(errors, []);
    assert.deepEqual(offSite, []);

    // correct --verify on the same room, from the same measurements, with the same settings.
    const cli = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-app-cli-'));
    try {
      const r = spawnSync(process.execPath, [CLI, 'correct', '--from', project, '--dir', cli, '--channels', '1,2', '--target', path.join(project, 'target.txt'), '--taps', '16384', '--verify', '--out', String(device), '--in', String(device), '--duration', '2', '--passes', '1', '--level', '-12'], { encoding: 'utf8', env: room.env, timeout: 200000 });
      assert.equal(r.status, 0, r.stderr + r.stdout);
      for (const d of verified.designs) {
        const m = new RegExp(`channel ${d.channel}: deviation from the target 20-20000 Hz \\(1/6 octave\\): ([\\d.]+) dB rms, largest ([\\d.]+) dB`).exec(r.stdout);
        assert.ok(m, r.stdout);
        t.diagnostic(`channel ${d.channel} verified in the app: ${d.verified.residualDb.toFixed(3)} dB rms (largest ${d.verified.largestDb.toFixed(3)}), correct --verify: ${m[1]} (${m[2]}); predicted at this seat ${d.verified.predictedDb.toFixed(3)}`);
        assert.ok(Math.abs(d.verified.residualDb - Number(m[1])) <= 0.1, `app ${d.verified.residualDb} against correct's ${m[1]}`);
        assert.ok(d.verified.residualDb <= 1, `verified ${d.verified.residualDb} dB rms`);
      }
    } finally {
      fs.rmSync(cli, { recursive: true, force: true });
    }

    // The export as BruteFIR runs it, on sox's render of each chain at this seat: the exported configuration with files for its sound card.
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-app-brutefir-'));
    try {
      let conf = fs.readFileSync(path.join(project, 'brutefir.conf'), 'utf8');
      // Its sound card's two devices become files, the rest as exported: the channels interleaved, as the card has them.
      const io = (name) => `device: "file" { path: "${path.join(work, name)}"; };\n  sample: "FLOAT_LE";`;
      conf = conf.replace(/device: "alsa" \{ device: "hw:Loopback,1"; ignore_xrun: true; \};\n {2}sample: "S32_LE";/, io('in.raw'));
      conf = conf.replace(/device: "alsa" \{ device: "default"; ignore_xrun: true; \};\n {2}sample: "S32_LE";/, io('out.raw'));
      assert.equal((conf.match(/device: "file"/g) || []).length, 2, conf);
      const truth = [0, 1].map((k) => chainImpulseResponse(chain(1, k), 24000));
      const frames = 24000 + 96000;
      const input = new Float32Array(2 * frames);
      truth.forEach((h, k) => h.forEach((v, i) => (input[2 * i + k] = v)));
      fs.writeFileSync(path.join(work, 'in.raw'), Buffer.from(input.buffer));
      fs.writeFileSync(path.join(work, 'brutefir.conf'), conf);
      execFileSync('brutefir', ['-nodefault', path.join(work, 'brutefir.conf')], { cwd: work, env: { ...process.env, HOME: work }, stdio: ['ignore', 'pipe', 'pipe'], timeout: 60000 });
      const qp = require(ROOT);
      const { deviation } = require('../../demo/correct');
      const goal = qp.parseTarget(target);
      for (const [k, d] of design.designs.entries()) {
        const b = fs.readFileSync(path.join(work, 'out.raw'));
        const both = new Float32Array(b.buffer, b.byteOffset, b.length / 4);
        const played = Float64Array.from({ length: both.length / 2 }, (_, i) => both[2 * i + k]);
        const freqs = Float64Array.from(d.predicted.freqs).filter((f) => f >= 20 && f <= 20000);
        const v = deviation(qp, freqs, magnitudeDb(played, freqs), { freqs: goal.freqs, magnitudeDb: goal.db }, [20, 20000]);
        t.diagnostic(`channel ${d.channel}: BruteFIR on sox's room at seat 2: ${v.rms.toFixed(3)} dB rms, largest ${v.largest.toFixed(3)} dB (predicted there ${d.seats[1].toFixed(3)})`);
        assert.ok(Math.abs(v.rms - d.seats[1]) <= 0.3 && v.rms <= 1, `${v.rms} dB rms, predicted ${d.seats[1]}`);
      }
      // CamillaDSP is not packaged here: its file names the project's filters, each as it is on disk.
      const yml = fs.readFileSync(path.join(project, 'camilladsp.yml'), 'utf8');
      for (const c of [1, 2]) assert.ok(yml.includes(`filename: ${path.join(fs.realpathSync(project), `correction-${c}.wav`)}`) || yml.includes(`filename: "${path.join(fs.realpathSync(project), `correction-${c}.wav`)}"`), yml);
    } finally {
      fs.rmSync(work, { recursive: true, force: true });
    }

    // `report` opens the project: each measurement with its correction, the predicted result, and the verified one at the last seat.
    const page2 = path.join(os.tmpdir(), `quorvex-app-report-${process.pid}.html`);
    try {
      const r = spawnSync(process.execPath, [CLI, 'report', project, '--file', page2, '--force'], { encoding: 'utf8', timeout: 120000 });
      assert.equal(r.status, 0, r.stderr);
      const data = JSON.parse(/<script type="application\/json" id="data">(.*?)<\/script>/s.exec(fs.readFileSync(page2, 'utf8'))[1]);
      assert.deepEqual(data.measurements.map((m) => m.name), names);
      for (const m of data.measurements) assert.ok(m.correction && m.predicted, `${m.name}: correction and predicted`);
      assert.deepEqual(data.measurements.map((m) => Boolean(m.verified)), [false, true, false, true]);
    } finally {
      fs.rmSync(page2, { force: true });
    }

    // Opened again: the same measurements, the same design, verified and exported.
    await page.close();
    const again = await openApp(browser, url.replace(/\?token=.*/, ''));
    const state = await again.page.evaluate(() => ({ names: window.app.state.measurements.map((m) => m.name), design: window.app.design, exported: window.app.state.exported }));
    assert.deepEqual(state.names, [...names, 'verified-1', 'verified-2']);
    assert.deepEqual(state.design.designs.map((d) => d.residualDb), verified.designs.map((d) => d.residualDb));
    assert.deepEqual(state.design.designs.map((d) => d.verified.residualDb), verified.designs.map((d) => d.verified.residualDb));
    assert.deepEqual(state.exported, ['brutefir', 'camilladsp']);
    assert.equal(await again.page.$eval('#target', (e) => e.value), 'custom');
    await step(again.page, 'verify');
    assert.equal(await again.page.$$eval('#verifyPlots .uplot', (ps) => ps.length), 2);
    await shot(again.page, '6-reopened');
    assert.deepEqual(again.errors, []);
    await again.page.close();
  });
});

// The app's own requests, as its page sends them: the token from the printed address in the cookie.
function client(url) {
  const { origin, searchParams } = new URL(url);
  return async (method, route, body) => {
    const res = await fetch(origin + route, { method, headers: { Cookie: `quorvex-token-${new URL(url).port}=${searchParams.get('token')}`, 'Content-Type': 'application/json', Origin: origin }, body: body && JSON.stringify(body) });
    const answer = await res.json();
    if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${answer.error}`);
    return answer;
  };
}

// A main and a subwoofer summing at the microphone, as in test/js/room.test.js.
const ROLL_OFF = { file: 'butterworth_1902', label: 'butthigh_iir', controls: { 'Cutoff Frequency (Hz)': 35, Resonance: 0.7 } };
const WITH_SUB = [
  { delayMs: 2, plugins: [ROLL_OFF] },
  { delayMs: 0.5, plugins: [ROLL_OFF] },
  { delayMs: 0 },
  { delayMs: 6, plugins: [{ file: 'lowpass_iir_1891', label: 'lowpass_iir', controls: { 'Cutoff Frequency': 140, 'Stages(2 poles per stage)': 2 } }, { file: 'inv_1429', label: 'inv' }] },
];

describe('the app with a subwoofer, through its requests', { skip: !haveRoom() && 'needs pipewire, wireplumber, dbus, sox and swh-plugins' }, () => {
  let room;
  let server;
  let call;
  let project;

  before(async () => {
    room = await startRoom(WITH_SUB);
    project = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-app-sub-'));
    let url;
    ({ server, url } = await startAppChild(project, room.env));
    call = client(url);
  }, { timeout: 60000 });
  after(async () => {
    await stopAppChild(server);
    if (room) await room.stop();
    if (project) fs.rmSync(project, { recursive: true, force: true });
  });

  it('measured, designed and verified with the main: turned round and delayed so that the sum in the loop is within 1.5 dB about the crossover', T, async (t) => {
    const device = (await call('GET', '/api/devices')).find((d) => d.name === 'PulseAudio Sound Server').id;
    await call('POST', '/api/settings', { output: device, input: device, channels: [1], subs: [4], timing: 1, crossover: 80, duration: 2, passes: 1 });
    for (const channel of [1, 4]) await call('POST', '/api/measure', { channel, seat: 1 });
    const d = await call('POST', '/api/verify', { taps: 16384 });
    const sub = d.designs.find((x) => x.channel === 4);
    t.diagnostic(`subwoofer 4: delay ${sub.setting.delayMs.toFixed(2)} ms, gain ${sub.setting.gainDb.toFixed(1)} dB, ${sub.setting.inverted ? 'inverted' : 'as wired'}; dip ${d.subwoofer.dipDb.toFixed(2)} dB (arrivals alone ${d.subwoofer.naiveDipDb.toFixed(2)}); all playing ${d.subwoofer.verified.residualDb.toFixed(2)} dB rms, largest ${d.subwoofer.verified.largestDb.toFixed(2)} dB`);
    assert.equal(sub.sub, true);
    assert.equal(sub.setting.inverted, true);
    assert.ok(d.subwoofer.verified.largestDb <= 1.5, `${d.subwoofer.verified.largestDb} dB`);
    const exported = await call('POST', '/api/export', { engines: ['brutefir'] });
    const conf = fs.readFileSync(path.join(project, exported.files[0]), 'utf8');
    assert.match(conf, /filename: ".*correction-4\.wav"/);
    assert.ok(fs.existsSync(path.join(project, 'verified-sum', 'measurement.json')));
  });
});

describe("the app's faults, on the loopback rig", () => {
  let rig;
  let app;
  let browser;
  let dir;
  let qp;

  before(async () => {
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    rig = await startRig();
    qp = require(ROOT);
    const { startApp } = require('../../demo/app');
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvex-app-faults-'));
    app = await startApp({ qp, dir });
    const devices = qp.getAudioDevices();
    const id = devices.find((d) => d.isDefaultOutput).id;
    app.project.writeJson('settings.json', { output: id, input: id, channels: [1], duration: 1, passes: 1, level: -12 });
    browser = await launch();
  }, { timeout: 120000, polling: 200 });
  after(async () => {
    if (browser) await browser.close();
    if (app) await app.close();
    if (rig) await rig.stop();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  it('two tabs on one project: the second is told the devices are busy, their designs settle to one, and every file reads whole', T, async () => {
    const a = await openApp(browser, app.url);
    const b = await openApp(browser, app.url);
    // A page in the background draws nothing: each is brought to the front to be used.
    await a.page.bringToFront();
    await step(a.page, 'measure');
    await a.page.click('#measureButtons button');
    await a.page.waitForFunction(() => window.app.busy, { timeout: 20000, polling: 200 });
    await b.page.waitForFunction(() => window.app.busy, { timeout: 20000, polling: 200 });
    await b.page.bringToFront();
    await step(b.page, 'measure');
    await b.page.click('#measureButtons button');
    await b.page.waitForFunction(() => /the devices are busy \(measuring channel 1 at seat 1\)/.test(document.getElementById('error').textContent), { timeout: 20000, polling: 200 });
    await measured(a.page, 1);
    // Both design at once, each with its own length.
    for (const p of [a.page, b.page]) {
      await p.bringToFront();
      await step(p, 'correct');
    }
    await Promise.all([
      a.page.evaluate(() => {
        document.getElementById('taps').value = '8192';
        return window.app.redesign();
      }),
      b.page.evaluate(() => {
        document.getElementById('taps').value = '16384';
        return window.app.redesign();
      }),
    ]);
    const saved = JSON.parse(fs.readFileSync(path.join(dir, 'design.json'), 'utf8'));
    assert.ok([8192, 16384].includes(saved.settings.taps));
    assert.equal(qp.readWav(path.join(dir, 'correction-1.wav')).channels[0].length, saved.settings.taps);
    assert.equal(qp.loadMeasurement(path.join(dir, 'measurement-1-1')).sampleRate, 48000);
    assert.deepEqual(fs.readdirSync(dir).filter((f) => f.startsWith('.')), []);
    await a.page.close();
    await b.page.close();
  });

  it('the browser closed mid-measurement: the measurement finishes and is saved', T, async () => {
    const { page } = await openApp(browser, app.url);
    await step(page, 'measure');
    await setValue(page, '#seat', 2);
    await page.click('#measureButtons button');
    await page.waitForFunction(() => window.app.progress && window.app.progress.fraction > 0, { timeout: 30000, polling: 200 });
    await page.close();
    const deadline = Date.now() + 60000;
    while (!fs.existsSync(path.join(dir, 'measurement-1-2', 'measurement.json')) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 200));
    assert.equal(qp.loadMeasurement(path.join(dir, 'measurement-1-2')).passes.length, 1);
  });

  it('Abort stops a measurement at once: nothing saved, no error shown', T, async () => {
    const { page } = await openApp(browser, app.url);
    await step(page, 'measure');
    await setValue(page, '#seat', 3);
    await page.click('#measureButtons button');
    await page.waitForFunction(() => window.app.progress && window.app.progress.fraction > 0 && window.app.busy, { timeout: 30000, polling: 100 });
    const t0 = Date.now();
    await page.click('#abort');
    await page.waitForFunction(() => !window.app.busy, { timeout: 10000, polling: 50 });
    assert.ok(Date.now() - t0 < 2000, `stopped after ${Date.now() - t0} ms`);
    assert.match(await page.$eval('#progressText', (e) => e.textContent), /channel 1 at seat 3: aborted/);
    assert.equal(await page.$eval('#error', (e) => e.textContent), '');
    assert.ok(!fs.existsSync(path.join(dir, 'measurement-1-3')));
    await page.close();
  });

  it("a stranger's project: what it says reaches the page as text, never as markup", T, async () => {
    const name = path.join(dir, 'measurement-1-5');
    fs.cpSync(path.join(dir, 'measurement-1-1'), name, { recursive: true });
    const saved = JSON.parse(fs.readFileSync(path.join(name, 'measurement.json'), 'utf8'));
    const hostile = '<img src=x onerror="window.pwned = 1"><script>window.pwned = 2</script>';
    saved.result.warnings = [hostile];
    fs.writeFileSync(path.join(name, 'measurement.json'), JSON.stringify(saved));
    const { page, errors } = await openApp(browser, app.url);
    await step(page, 'measure');
    const cells = await page.$$eval('#measurements tbody tr td:last-child', (tds) => tds.map((td) => td.textContent));
    assert.ok(cells.includes(hostile), cells.join(' | '));
    await step(page, 'look');
    const frame = await (await page.waitForSelector('#report')).contentFrame();
    await frame.waitForFunction(() => window.report && window.report.drawnAt !== null, { timeout: 60000, polling: 100 });
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await frame.evaluate(() => window.pwned), undefined);
    assert.equal(await page.$$eval('img', (imgs) => imgs.length), 0);
    assert.deepEqual(errors, []);
    fs.rmSync(name, { recursive: true });
    await page.close();
  });

  it('two tabs switching the live view at once, or beside a measurement, leave no stream running: the devices come free', T, async () => {
    const call = client(app.url);
    const settle = (p) => p.then(() => 'ok', (e) => e.message);
    await Promise.all([settle(call('POST', '/api/live', { mode: 'transfer' })), settle(call('POST', '/api/live', { mode: 'analyzer' }))]);
    await call('POST', '/api/live', { mode: null });
    assert.equal((await call('GET', '/api/state')).live, null);
    // A measurement waits for a device a stream still holds: it ends only if none does.
    const [live, m] = await Promise.all([settle(call('POST', '/api/live', { mode: 'transfer' })), call('POST', '/api/measure', { channel: 1, seat: 3 })]);
    assert.ok(live === 'ok' || /the devices are busy/.test(live), live);
    assert.equal(m.name, 'measurement-1-3');
    await call('POST', '/api/live', { mode: null });
    const again = await call('POST', '/api/measure', { channel: 1, seat: 3 });
    assert.equal(again.name, 'measurement-1-3');
    assert.equal((await call('GET', '/api/state')).live, null);
  });

  it('the audio service killed mid-measurement: the page says so, and the app goes on', T, async () => {
    const { page } = await openApp(browser, app.url);
    await step(page, 'measure');
    await setValue(page, '#seat', 4);
    await page.click('#measureButtons button');
    await page.waitForFunction(() => window.app.progress && window.app.progress.fraction > 0 && window.app.busy, { timeout: 30000, polling: 200 });
    await killRigServer(rig);
    await page.waitForFunction(() => document.getElementById('error').textContent !== '', { timeout: 60000, polling: 200 });
    const message = await page.$eval('#error', (e) => e.textContent);
    await shot(page, '7-audio-service-killed');
    assert.match(message, /audio|stream|device|PulseAudio|server/i);
    assert.ok(!fs.existsSync(path.join(dir, 'measurement-1-4')));
    await page.waitForFunction(() => !window.app.busy, { timeout: 30000, polling: 200 });
    assert.equal((await page.evaluate(() => fetch('/api/state').then((r) => r.status))), 200);
    await page.close();
  });
});
