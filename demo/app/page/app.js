'use strict';
// The app's page: asks the server, draws what it answers with uPlot. Every
// name shown (devices, files, messages) goes in as text, never as markup.
// window.app lets a test (or a person at the console) read the state.
(() => {
  const $ = (id) => document.getElementById(id);
  const app = { state: null, design: null, verified: null, exported: null, level: null, drawnAt: null, liveFrames: 0, liveDrawn: 0, errors: [] };
  window.app = app;
  const COLOURS = ['#1f5ab4', '#dc6e14', '#28963c', '#a03cb4', '#c8283c', '#1a9bb4'];
  const WIDTH = () => Math.max(600, Math.min(1100, document.documentElement.clientWidth - 60));

  function showError(message) {
    const box = $('error');
    box.textContent = message;
    box.hidden = !message;
    if (message) app.errors.push(message);
  }

  async function api(method, url, body, type = 'application/json') {
    const init = { method, headers: {} };
    if (body !== undefined) {
      init.body = type === 'application/json' ? JSON.stringify(body) : body;
      init.headers['Content-Type'] = type;
    }
    const res = await fetch(url, init);
    const answer = await res.json().catch(() => ({ error: `${res.status} ${res.statusText}` }));
    if (!res.ok) {
      const e = new Error(answer.error || `${res.status}`);
      e.aborted = Boolean(answer.aborted);
      throw e;
    }
    return answer;
  }
  // A job asked by a button: its failure shown; an abort is no failure.
  const act = (fn) => async (...args) => {
    try {
      showError('');
      return await fn(...args);
    } catch (e) {
      if (!e.aborted) showError(e.message);
      return null;
    }
  };

  // Steps.
  for (const b of document.querySelectorAll('#steps button')) {
    b.addEventListener('click', () => {
      for (const o of document.querySelectorAll('#steps button')) o.classList.toggle('on', o === b);
      for (const s of document.querySelectorAll('section.step')) s.hidden = s.id !== b.dataset.step;
      if (b.dataset.step === 'look') loadLook();
    });
  }

  // Plots: one x grid per plot, each curve interpolated onto it over log f.
  function interpolate(fx, fy, xs) {
    const out = new Array(xs.length).fill(null);
    let j = 0;
    xs.forEach((x, i) => {
      while (j < fx.length - 2 && fx[j + 1] < x) j++;
      if (x < fx[0] || x > fx[fx.length - 1] || fy[j] === null || fy[j + 1] === null) return;
      const u = Math.log(x / fx[j]) / Math.log(fx[j + 1] / fx[j]);
      out[i] = fy[j] + (fy[j + 1] - fy[j]) * Math.min(1, Math.max(0, u));
    });
    return out;
  }
  const plots = {};
  function freqPlot(key, parent, title, curves, { unit = 'dB', extra = {} } = {}) {
    const xs = curves[0].freqs;
    const data = [xs, ...curves.map((c) => (c.freqs === xs ? c.db : interpolate(c.freqs, c.db, xs)))];
    const series = [{ label: 'Hz' }, ...curves.map((c) => ({ label: c.label, stroke: c.colour, width: c.width || 1.5, dash: c.dash, points: { show: false } }))];
    if (plots[key]) {
      plots[key].destroy();
      delete plots[key];
    }
    let box = parent.querySelector(`[data-plot="${key}"]`);
    if (!box) {
      box = document.createElement('div');
      box.dataset.plot = key;
      parent.appendChild(box);
    }
    plots[key] = new uPlot(
      { title, width: WIDTH(), height: 320, scales: { x: { time: false, distr: 3 }, ...(extra.scales || {}) }, axes: [{ label: 'Hz' }, { label: unit }, ...(extra.axes || [])], series: extra.series ? [series[0], ...extra.series(series.slice(1))] : series, ...(extra.hooks ? { hooks: extra.hooks } : {}) },
      data,
      box,
    );
    return plots[key];
  }

  // The server's news.
  let socket = null;
  function connect() {
    socket = new WebSocket(`ws://${location.host}/live`);
    socket.addEventListener('message', (e) => {
      const m = JSON.parse(e.data);
      if (m.type === 'busy' || m.type === 'hello') setBusy(m.busy);
      if (m.type === 'progress') showProgress(m);
      if (m.type === 'frame') showFrame(m.mode, m.frame);
      if (m.type === 'live' || m.type === 'hello') setLive(m.live !== undefined ? m.live : m.mode, m.error);
      if (m.type === 'changed') refresh();
    });
    socket.addEventListener('open', () => (app.connected = true));
    socket.addEventListener('close', () => {
      app.connected = false;
      setTimeout(connect, 1000);
    });
  }
  function setBusy(kind) {
    $('busy').textContent = kind ? `busy: ${kind}` : 'ready';
    $('abort').disabled = !kind;
    app.busy = kind;
  }
  $('abort').addEventListener('click', act(() => api('POST', '/api/abort', {})));

  function showProgress(p) {
    if (p.result) {
      $('progressText').textContent = `${p.label}: ${p.result}`;
      return;
    }
    const share = Math.min(1, (Math.min(p.accepted, p.passes - 1) + p.fraction) / p.passes);
    $('progressBar').style.width = `${(share * 100).toFixed(1)}%`;
    $('progressText').textContent = `${p.label}: pass ${Math.min(p.accepted + 1, p.passes)} of ${p.passes}, ${Math.round(p.fraction * 100)} %${p.lastRejection ? `; rejected: ${p.lastRejection}` : ''}`;
    app.progress = p;
  }

  // The meter, the level check's frames and the live view.
  function showLevel(level, spl) {
    const x = (db) => `${Math.max(0, Math.min(100, ((db + 60) / 60) * 100)).toFixed(1)}%`;
    $('meterRms').style.width = x(level.rmsDbFS);
    $('meterPeak').style.left = x(level.peakDbFS);
    $('meterText').textContent = `peak ${level.peakDbFS.toFixed(1)} dBFS, rms ${level.rmsDbFS.toFixed(1)} dBFS${spl !== null && spl !== undefined ? `, ${spl.toFixed(1)} dB SPL` : ''}${level.clipped ? '  CLIPPED' : ''}`;
  }
  let liveDrawn = 0;
  function showFrame(mode, f) {
    app.liveFrames++;
    // The meter's frames, and the level check's noise, carry channels; live()'s carry input.
    showLevel(f.input || f.channels[0], f.rta && f.rta.unit === 'dB SPL' ? f.rta.level : null);
    if (mode === 'meter' || mode === 'level') return;
    $('liveText').textContent = `${f.rta.level.toFixed(1)} ${f.rta.unit} (${f.rta.weighting}, ${f.rta.timeWeighting}), Leq ${f.rta.leq.toFixed(1)}${f.delaySamples !== null ? `, delay ${f.delaySamples.toFixed(1)} samples` : ''}${f.drops ? `, ${f.drops} frames dropped` : ''}`;
    const now = performance.now();
    // A frame a tenth of a second is all the eye takes.
    if (now - liveDrawn < 90) return;
    liveDrawn = now;
    app.liveDrawn++;
    if (mode === 'analyzer') {
      const data = [f.rta.centersHz, f.rta.levelsDb];
      if (plots.live && plots.live.mode === mode) plots.live.setData(data);
      else freqPlot('live', $('livePlot'), 'Analyzer', [{ freqs: f.rta.centersHz, db: f.rta.levelsDb, label: f.rta.unit, colour: COLOURS[0] }], { unit: f.rta.unit }).mode = mode;
    } else if (f.transfer) {
      const t = f.transfer;
      const data = [t.freqs, t.magnitudeDb, t.coherence];
      if (plots.live && plots.live.mode === mode) plots.live.setData(data);
      else {
        const extra = {
          scales: { c: { range: [0, 1] } },
          axes: [{ scale: 'c', side: 1, label: 'coherence', grid: { show: false } }],
          series: ([mag]) => [mag, { label: 'coherence', stroke: '#999', scale: 'c', points: { show: false } }],
        };
        freqPlot('live', $('livePlot'), 'Transfer function', [
          { freqs: t.freqs, db: t.magnitudeDb, label: 'magnitude', colour: COLOURS[0] },
          { freqs: t.freqs, db: t.coherence, label: 'coherence', colour: '#999' },
        ], { extra }).mode = mode;
      }
    }
  }
  function setLive(mode, error) {
    $('meter').textContent = mode === 'meter' ? 'Stop the meter' : 'Start the meter';
    $('liveMode').value = mode === 'analyzer' || mode === 'transfer' ? mode : '';
    if (error) showError(`the live view stopped: ${error}`);
  }
  $('meter').addEventListener('click', act(() => api('POST', '/api/live', { mode: $('meter').textContent.startsWith('Stop') ? null : 'meter' })));
  $('liveMode').addEventListener('change', act(() => api('POST', '/api/live', { mode: $('liveMode').value || null })));
  $('levelCheck').addEventListener(
    'click',
    act(async () => {
      $('levelVerdict').textContent = 'playing the test signal...';
      const r = await api('POST', '/api/level', { seconds: 2 });
      app.level = r;
      $('levelVerdict').textContent = `channel ${r.channel}: ${r.verdict}: ${r.advice}`;
      $('levelVerdict').className = `figure verdict-${r.verdict === 'good' ? 'good' : 'bad'}`;
    }),
  );

  // Devices and settings.
  function fillDevices(devices, s) {
    for (const [id, key, count] of [['output', 'outputChannels', 'isDefaultOutput'], ['input', 'inputChannels', 'isDefaultInput']]) {
      const select = $(id);
      select.replaceChildren();
      for (const d of devices.filter((x) => x[key] > 0)) {
        const o = document.createElement('option');
        o.value = String(d.id);
        o.textContent = `${d.name} (${d[key]} channels)`;
        if (s[id] === d.id || (s[id] === undefined && d[count])) o.selected = true;
        select.appendChild(o);
      }
    }
  }
  function readSettings() {
    const list = (v) => v.split(',').map((x) => Number(x.trim()));
    const s = {
      output: Number($('output').value),
      input: Number($('input').value),
      channels: list($('channels').value),
      inputChannel: Number($('inputChannel').value),
      timing: $('timing').value.trim() === '' ? null : Number($('timing').value),
      subs: $('subs').value.trim() === '' ? [] : list($('subs').value),
      crossover: Number($('crossover').value),
      slope: Number($('slope').value),
      level: Number($('level').value),
      duration: Number($('duration').value),
      passes: Number($('passes').value),
      sampleRate: Number($('sampleRate').value),
      sensitivityDbFS: $('sensitivity').value.trim() === '' ? null : Number($('sensitivity').value),
    };
    return s;
  }
  function showSettings(s) {
    $('channels').value = s.channels.join(',');
    for (const k of ['inputChannel', 'level', 'duration', 'passes', 'sampleRate']) $(k).value = String(s[k]);
    $('timing').value = s.timing === null ? '' : String(s.timing);
    $('subs').value = s.subs.join(',');
    $('crossover').value = String(s.crossover);
    $('slope').value = String(s.slope);
    $('sensitivity').value = s.sensitivityDbFS === null ? '' : String(s.sensitivityDbFS);
  }
  $('saveSettings').addEventListener('click', act(() => api('POST', '/api/settings', readSettings())));
  const upload = (kind, input) =>
    act(async () => {
      const file = input.files[0];
      if (!file) return;
      const r = await api('POST', `/api/file?kind=${kind}`, await file.text(), 'text/plain');
      if (kind === 'calibration') $('calibrationState').textContent = `calibration: ${r.points} points${r.sensitivityDb !== null ? `, sensitivity ${r.sensitivityDb} dB` : ''}`;
      else {
        $('target').value = 'custom';
        redesign();
      }
    });
  $('calibrationFile').addEventListener('change', upload('calibration', $('calibrationFile')));
  $('targetFile').addEventListener('change', upload('target', $('targetFile')));

  // Measure.
  function measureButtons(s) {
    const box = $('measureButtons');
    // Made again only when the channels change: a button under the pointer stays.
    const every = [...s.channels, ...s.subs];
    if (box.dataset.channels === every.join(',')) return;
    box.dataset.channels = every.join(',');
    box.replaceChildren();
    for (const c of every) {
      const b = document.createElement('button');
      b.textContent = `${s.subs.includes(c) ? 'Subwoofer' : 'Channel'} ${c}`;
      b.dataset.channel = String(c);
      b.addEventListener('click', act(() => measureOne(c)));
      box.appendChild(b);
    }
  }
  async function measureOne(channel) {
    const r = await api('POST', '/api/measure', { channel, seat: Number($('seat').value) });
    app.lastMeasured = r;
    return r;
  }
  $('measureAll').addEventListener(
    'click',
    act(async () => {
      for (const c of [...app.state.settings.channels, ...app.state.settings.subs]) await measureOne(c);
    }),
  );
  function measurementRows(list) {
    const body = $('measurements').tBodies[0];
    body.replaceChildren();
    for (const m of list) {
      const tr = document.createElement('tr');
      const figures = [m.name, m.sampleRate ? `${m.sampleRate} Hz` : '-', `${m.accepted} of ${m.passes}`, Number.isFinite(m.peakToNoiseDb) ? `${m.peakToNoiseDb.toFixed(1)} dB` : '-', m.warnings.join('; ')];
      for (const text of figures) {
        const td = document.createElement('td');
        td.textContent = text;
        tr.appendChild(td);
      }
      body.appendChild(tr);
    }
  }

  // Look: the report's views of every measurement, in their own frame.
  function loadLook() {
    $('report').src = `/report?t=${Date.now()}`;
  }
  $('reloadLook').addEventListener('click', loadLook);

  // The target: a preset, or points edited (bass rise, tilt, dragged).
  const TARGET_FREQS = Array.from({ length: 31 }, (_, i) => Number((20 * 2 ** (i / 3)).toPrecision(4)));
  let dragged = new Array(TARGET_FREQS.length).fill(0);
  const targetPoints = () => {
    const bass = Number($('bass').value);
    const tilt = Number($('tilt').value);
    return TARGET_FREQS.map((f, i) => Number((bass * 0.5 * (1 - Math.tanh(2 * Math.log2(f / 100))) + tilt * Math.log10(f / 1000) + dragged[i]).toFixed(2)));
  };
  function drawTarget() {
    const db = targetPoints();
    const u = freqPlot('target', $('targetPlot'), 'Target (edited)', [{ freqs: TARGET_FREQS, db, label: 'target', colour: '#666' }], {
      extra: { scales: { y: { range: [-15, 15] } }, series: ([t]) => [{ ...t, points: { show: true, size: 9, stroke: '#666', fill: '#ccc' } }] },
    });
    // Dragging a point: the nearest by frequency follows the pointer's level.
    let held = null;
    u.over.addEventListener('mousedown', (e) => {
      held = u.cursor.idx;
      e.preventDefault();
    });
    u.over.addEventListener('mousemove', (e) => {
      if (held === null || held === undefined) return;
      const y = u.posToVal(e.offsetY, 'y');
      dragged[held] += y - u.data[1][held];
      const now = targetPoints();
      u.setData([TARGET_FREQS, now]);
    });
    const drop = () => {
      if (held === null) return;
      held = null;
      $('target').value = 'custom';
      sendTarget().then(redesign);
    };
    u.over.addEventListener('mouseup', drop);
    u.over.addEventListener('mouseleave', drop);
    app.targetPlot = u;
  }
  const sendTarget = act(async () => {
    const text = TARGET_FREQS.map((f, i) => `${f} ${targetPoints()[i]}`).join('\n');
    await api('POST', '/api/file?kind=target', `${text}\n`, 'text/plain');
  });
  app.dragTarget = async (index, db) => {
    dragged[index] += db;
    drawTarget();
    $('target').value = 'custom';
    await sendTarget();
    return redesign();
  };

  function designSettings() {
    return {
      target: $('target').value,
      range: [Number($('rangeLow').value), Number($('rangeHigh').value)],
      maxBoostDb: Number($('maxBoost').value),
      maxCutDb: Number($('maxCut').value),
      phase: $('phase').value,
      taps: Number($('taps').value),
      seats: $('seats').value.trim() === '' ? null : $('seats').value.split(',').map((x) => Number(x.trim())),
    };
  }
  function showDesignSettings(d) {
    $('target').value = d.target;
    $('rangeLow').value = String(d.range[0]);
    $('rangeHigh').value = String(d.range[1]);
    $('maxBoost').value = String(d.maxBoostDb);
    $('maxCut').value = String(d.maxCutDb);
    $('phase').value = d.phase;
    $('taps').value = String(d.taps);
    $('seats').value = d.seats ? d.seats.join(',') : '';
  }
  let asked = 0;
  const redesign = act(async () => {
    const mine = ++asked;
    $('designText').textContent = 'designing...';
    const d = await api('POST', '/api/design', designSettings());
    if (mine !== asked) return null;
    showDesign(d);
    return d;
  });
  app.redesign = redesign;
  for (const id of ['target', 'rangeLow', 'rangeHigh', 'maxBoost', 'maxCut', 'phase', 'taps', 'seats']) $(id).addEventListener('change', () => redesign());
  for (const id of ['bass', 'tilt']) {
    $(id).addEventListener('change', async () => {
      drawTarget();
      $('target').value = 'custom';
      await sendTarget();
      redesign();
    });
  }

  function showDesign(d) {
    app.design = d;
    const rows = $('alignment').tBodies[0];
    rows.replaceChildren();
    d.designs.forEach((x, k) => {
      const curves = [
        { freqs: x.before.freqs, db: x.before.magnitudeDb, label: 'measured', colour: COLOURS[k % COLOURS.length] },
        { freqs: x.target.freqs, db: x.target.magnitudeDb, label: 'target', colour: '#888', dash: [6, 4] },
        { freqs: x.predicted.freqs, db: x.predicted.magnitudeDb, label: 'predicted', colour: '#222', width: 2 },
      ];
      freqPlot(`design-${x.channel}`, $('designPlots'), `${x.sub ? 'Subwoofer' : 'Channel'} ${x.channel}: from ${x.before.residualDb.toFixed(2)} dB rms to ${x.residualDb.toFixed(2)} predicted`, curves);
      if (x.verified) {
        // At the seat verified: as measured, as predicted, as verified (its
        // level brought to the prediction's over 200 Hz - 2 kHz, as the
        // residual is read), and the verified curve's residual from the target.
        const at = x.lastSeat || { before: x.before, predicted: x.predicted };
        const v = x.verified;
        const predictedThere = interpolate(at.predicted.freqs, at.predicted.magnitudeDb, v.freqs);
        const targetThere = interpolate(x.target.freqs, x.target.magnitudeDb, v.freqs);
        let sum = 0;
        let count = 0;
        v.freqs.forEach((f, i) => {
          if (f >= 200 && f <= 2000 && predictedThere[i] !== null && v.magnitudeDb[i] !== null) {
            sum += predictedThere[i] - v.magnitudeDb[i];
            count++;
          }
        });
        const shift = count ? sum / count : 0;
        const verifiedDb = v.magnitudeDb.map((y) => (y === null ? null : y + shift));
        freqPlot(`verify-${x.channel}`, $('verifyPlots'), `Channel ${x.channel} at the seat verified: ${x.verified.residualDb.toFixed(2)} dB rms from the target (predicted ${x.verified.predictedDb.toFixed(2)})`, [
          { freqs: v.freqs, db: verifiedDb, label: 'verified', colour: '#c8283c', width: 2 },
          { freqs: at.before.freqs, db: at.before.magnitudeDb, label: 'before', colour: COLOURS[k % COLOURS.length] },
          { freqs: at.predicted.freqs, db: at.predicted.magnitudeDb, label: 'predicted', colour: '#222', width: 1.5, dash: [4, 3] },
          { freqs: x.target.freqs, db: x.target.magnitudeDb, label: 'target', colour: '#888', dash: [6, 4] },
          { freqs: v.freqs, db: verifiedDb.map((y, i) => (y === null || targetThere[i] === null ? null : y - targetThere[i])), label: 'residual', colour: '#a03cb4' },
        ]);
      }
      const tr = document.createElement('tr');
      const s = x.setting || { delayMs: 0, gainDb: 0, inverted: false };
      for (const text of [String(x.channel), s.delayMs.toFixed(2), s.gainDb.toFixed(1), s.inverted ? 'inverted' : 'as wired', x.residualDb.toFixed(2)]) {
        const td = document.createElement('td');
        td.textContent = text;
        tr.appendChild(td);
      }
      rows.appendChild(tr);
    });
    $('designText').textContent = `preamp ${d.preampDb.toFixed(1)} dB in the filters${d.designs.some((x) => x.warnings.length) ? `\nwarnings: ${d.designs.flatMap((x) => x.warnings).join('\n')}` : ''}`;
    const verified = d.designs.filter((x) => x.verified);
    $('verifyText').textContent = verified.map((x) => `channel ${x.channel}: verified ${x.verified.residualDb.toFixed(2)} dB rms (largest ${x.verified.largestDb.toFixed(2)} dB) from the target, predicted ${x.verified.predictedDb.toFixed(2)} dB rms`).join('\n');
    const sub = d.subwoofer;
    $('subwooferText').textContent = sub
      ? `the subwoofer${d.subs.length > 1 ? 's' : ''} with channel ${d.channels[0]} about the crossover: largest dip ${sub.dipDb.toFixed(2)} dB below the two in phase (their arrivals lined up alone: ${sub.naiveDipDb.toFixed(2)} dB)` +
        (sub.verified ? `\nall playing, verified: ${sub.verified.residualDb.toFixed(2)} dB rms from the target, largest ${sub.verified.largestDb.toFixed(2)} dB, ${sub.verified.range[0].toFixed(0)}-${sub.verified.range[1].toFixed(0)} Hz` : '')
      : '';
    app.drawnAt = performance.now();
  }

  $('verifyButton').addEventListener(
    'click',
    act(async () => {
      $('verifyText').textContent = 'verifying...';
      const d = await api('POST', '/api/verify', designSettings());
      showDesign(d);
      app.verified = d;
    }),
  );
  $('exportButton').addEventListener(
    'click',
    act(async () => {
      const engines = [...document.querySelectorAll('input[name=engine]:checked')].map((e) => e.value);
      const r = await api('POST', '/api/export', { engines });
      app.exported = r;
      $('exportLines').textContent = `Written: ${r.files.join(', ')}\n\n${Object.entries(r.lines).map(([e, line]) => `${e}:\n  ${line}`).join('\n')}`;
    }),
  );

  // The project as saved: shown again whole when the page opens.
  let first = true;
  async function refresh() {
    const s = await api('GET', '/api/state');
    app.state = s;
    $('project').textContent = s.project;
    setBusy(s.busy);
    measureButtons(s.settings);
    measurementRows(s.measurements);
    if (s.calibration) $('calibrationState').textContent = 'calibration: from the project';
    if (first) {
      first = false;
      showSettings(s.settings);
      fillDevices(await api('GET', '/api/devices'), s.settings);
      drawTarget();
      if (s.design) {
        showDesignSettings(s.design.settings);
        showDesign(s.design);
      }
    }
    app.refreshedAt = performance.now();
  }
  app.refresh = refresh;
  act(refresh)().then(() => {
    if (app.drawnAt === null) app.drawnAt = performance.now();
    connect();
  });
})();
