'use strict';
// The report page itself, run in the browser: the embedded measurements
// drawn with uPlot, a switch per measurement, the smoothing selector, wheel
// zoom and shift-drag pan on every plot. window.report lets a test (or a
// person at the console) read the plots.
(() => {
  const { measurements, smoothings } = JSON.parse(document.getElementById('data').textContent);
  const state = { smoothing: 6, shown: measurements.map(() => true) };
  const plots = {};
  const WIDTH = Math.max(600, Math.min(1200, document.documentElement.clientWidth - 60));

  const dash = [null, [8, 4], [2, 3], [10, 3, 2, 3]];
  // The legend's marker for a dash pattern (a CSS border style).
  const dashStyle = (d) => (!d ? 'solid' : d[0] <= 2 ? 'dotted' : 'dashed');
  // A measurement's colour toward white (f > 0) or black (f < 0): the curves
  // of one measurement in one plot are told apart by shade as well as dash.
  const shade = (hex, f) => {
    const c = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
    const to = f > 0 ? 255 : 0;
    return `#${c.map((v) => Math.round(v + (to - v) * Math.abs(f)).toString(16).padStart(2, '0')).join('')}`;
  };
  // Log-frequency ticks: 1-2-5 over wide spans, every digit over narrow ones,
  // evenly spaced ones within a part of an octave; each labelled.
  const logSplits = (u, axis, min, max) => {
    const decades = Math.log10(max / min);
    if (decades < 0.3) {
      const raw = (max - min) / 6;
      const p = 10 ** Math.floor(Math.log10(raw));
      const step = [1, 2, 5, 10].map((m) => m * p).find((s) => s >= raw);
      const out = [];
      for (let v = Math.ceil(min / step) * step; v <= max; v += step) out.push(Number(v.toPrecision(12)));
      return out;
    }
    const steps = decades > 1.2 ? [1, 2, 5] : [1, 2, 3, 4, 5, 6, 7, 8, 9];
    const out = [];
    for (let d = Math.floor(Math.log10(min)); d <= Math.ceil(Math.log10(max)); d++) {
      for (const s of steps) {
        const v = Number((s * 10 ** d).toPrecision(12));
        if (v >= min && v <= max) out.push(v);
      }
    }
    return out;
  };
  const fmt = (v, digits, unit) => (v === null || v === undefined || !Number.isFinite(v) ? '-' : `${v.toFixed(digits)}${unit}`);
  const hz = (v) => (v >= 1000 ? `${Number((v / 1000).toPrecision(4))} kHz` : `${Number(v.toPrecision(4))} Hz`);

  // Impulse responses, and what is read off them: energy-time curve and step response.
  for (const m of measurements) {
    if (!m.ir) continue;
    const bytes = Uint8Array.from(atob(m.ir.samples), (c) => c.charCodeAt(0));
    const h = new Float32Array(bytes.buffer);
    const n = h.length;
    m.ir.t = Array.from({ length: n }, (_, i) => (m.ir.startSec + i / m.ir.sampleRate) * 1000);
    m.ir.h = Array.from(h);
    m.ir.etc = energyTime(h);
    let sum = 0;
    m.ir.step = m.ir.h.map((v) => (sum += v));
  }

  // 20 log10 of the analytic signal's magnitude (Hilbert transform by FFT), re
  // its peak. fft() is the tool's own forward transform (demo/analysis.js),
  // put into the page by report.js; the inverse is conj(fft(conj(x))) / n.
  function energyTime(h) {
    let size = 1;
    while (size < h.length) size *= 2;
    const re = new Float64Array(size);
    const im = new Float64Array(size);
    re.set(h);
    fft(re, im);
    for (let k = 1; k < size / 2; k++) {
      re[k] *= 2;
      im[k] *= 2;
    }
    for (let k = size / 2 + 1; k < size; k++) re[k] = im[k] = 0;
    for (let k = 0; k < size; k++) im[k] = -im[k];
    fft(re, im);
    let peak = 0;
    const mag = Array.from({ length: h.length }, (_, i) => Math.hypot(re[i], im[i]) / size);
    for (const v of mag) peak = Math.max(peak, v);
    return mag.map((v) => (v > 0 ? Math.max(-200, 20 * Math.log10(v / peak)) : -200));
  }

  // Wheel: zoom around the cursor; shift-drag: pan. uPlot's own drag zooms.
  function zoomAndPan() {
    const along = (u) => {
      const log = u.scales.x.distr === 3;
      return { to: (v) => (log ? Math.log10(v) : v), from: (v) => (log ? 10 ** v : v) };
    };
    return {
      hooks: {
        ready: (u) => {
          u.over.addEventListener(
            'wheel',
            (e) => {
              e.preventDefault();
              const { to, from } = along(u);
              const at = to(u.posToVal(u.cursor.left, 'x'));
              const f = e.deltaY < 0 ? 0.8 : 1.25;
              u.setScale('x', { min: from(at - (at - to(u.scales.x.min)) * f), max: from(at + (to(u.scales.x.max) - at) * f) });
            },
            { passive: false },
          );
          let pan = null;
          u.over.addEventListener(
            'mousedown',
            (e) => {
              if (!e.shiftKey) return;
              e.stopImmediatePropagation();
              pan = { x: e.clientX, min: u.scales.x.min, max: u.scales.x.max };
            },
            true,
          );
          window.addEventListener('mousemove', (e) => {
            if (!pan) return;
            const { to, from } = along(u);
            const d = ((to(pan.max) - to(pan.min)) * (e.clientX - pan.x)) / u.over.clientWidth;
            u.setScale('x', { min: from(to(pan.min) - d), max: from(to(pan.max) - d) });
          });
          window.addEventListener('mouseup', () => (pan = null));
        },
      },
    };
  }

  function element(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function section(title, id) {
    const h = document.createElement('h2');
    h.textContent = title;
    const el = document.createElement('div');
    el.className = 'plot';
    el.id = id;
    document.getElementById('plots').append(h, el);
    return el;
  }

  // A y range around the finite values, at least `span` tall and no lower than `floor`.
  const yRange = (span, floor = -Infinity) => (u, min, max) => {
    if (!Number.isFinite(min) || !Number.isFinite(max)) return [-span / 2, span / 2];
    const mid = (min + max) / 2;
    const half = Math.max((max - min) * 0.55, span / 2);
    return [Math.max(floor, mid - half), mid + half];
  };

  // series: [{ m, label, x, y, width, dash, alpha }]
  function plot(name, title, { log, xLabel, xValue, unit, digits = 2, span = 1, floor }, series) {
    if (series.length === 0) return;
    const el = section(title, `plot-${name}`);
    const data = uPlot.join(series.map((s) => [s.x, s.y]));
    const u = new uPlot(
      {
        width: WIDTH,
        height: 320,
        scales: {
          // As given: uPlot's own log range would snap to whole decades.
          x: log ? { distr: 3, log: 10, time: false, range: (u, min, max) => [min, max] } : { time: false, range: (u, min, max) => [min, max] },
          y: { range: yRange(span, floor) },
        },
        axes: [log ? { label: xLabel, splits: logSplits, filter: (u, splits) => splits, values: (u, ticks) => ticks.map((v) => (v === null ? '' : hz(v))) } : { label: xLabel }, { label: unit.trim() || 'level' }],
        series: [
          { label: xLabel, value: (u, v) => (v === null ? '-' : xValue(v)) },
          ...series.map((s) => ({
            label: s.label,
            stroke: `${s.shade ? shade(measurements[s.m].colour, s.shade) : measurements[s.m].colour}${s.alpha || ''}`,
            width: s.width || 1.5,
            dash: s.dash || undefined,
            spanGaps: false,
            points: { show: false },
            value: (u, v) => fmt(v, digits, unit),
          })),
        ],
        cursor: { drag: { x: true, y: false } },
        legend: { live: true, markers: { dash: (u, i) => (i === 0 ? 'solid' : dashStyle(series[i - 1].dash)) } },
        plugins: [zoomAndPan()],
      },
      data,
      el,
    );
    if (log) u.setScale('x', { min: 20, max: 20000 });
    plots[name] = {
      u,
      series,
      build() {
        return uPlot.join(this.series.map((s) => [s.x, s.y]));
      },
    };
  }

  const each = (f) => measurements.flatMap((m, i) => f(m, i) || []);
  const magnitudeSeries = () => each((m, i) => [{ m: i, label: m.name, x: m.freqs, y: m.magnitude[state.smoothing] }]);
  const freqAxis = { log: true, xLabel: 'frequency', xValue: hz };
  const msAxis = { log: false, xLabel: 'time (ms)', xValue: (v) => `${v.toFixed(3)} ms` };

  // Controls: a switch per measurement, the smoothing.
  const controls = document.getElementById('controls');
  measurements.forEach((m, i) => {
    // Names come from folders someone else may have named: text, never markup.
    const label = document.createElement('label');
    const box = element('input');
    box.type = 'checkbox';
    box.checked = true;
    box.dataset.measurement = String(i);
    box.addEventListener('change', (e) => setShown(i, e.target.checked));
    const swatch = element('span', 'swatch');
    swatch.style.background = m.colour;
    label.append(box, swatch, document.createTextNode(m.name));
    controls.append(label);
  });
  const select = document.createElement('select');
  select.id = 'smoothing';
  for (const n of smoothings) select.add(new Option(n === 0 ? 'no smoothing' : `1/${n} octave`, String(n), n === state.smoothing, n === state.smoothing));
  select.addEventListener('change', () => setSmoothing(Number(select.value)));
  const sl = document.createElement('label');
  sl.append('smoothing ', select);
  controls.append(sl);

  plot('magnitude', 'Magnitude', { ...freqAxis, unit: ' dB', span: 20 }, magnitudeSeries());
  plot('phase', 'Phase (latency removed)', { ...freqAxis, unit: '°', digits: 1, span: 90 }, each((m, i) => [{ m: i, label: m.name, x: m.freqs, y: m.phase }]));
  plot('groupdelay', 'Group delay (latency removed)', { ...freqAxis, unit: ' ms', digits: 3, span: 2 }, each((m, i) => [{ m: i, label: m.name, x: m.freqs, y: m.groupDelay }]));
  plot('ir', 'Impulse response', { ...msAxis, unit: '', digits: 4 }, each((m, i) => m.ir && [{ m: i, label: m.name, x: m.ir.t, y: m.ir.h }]));
  plot('etc', 'Energy-time curve', { ...msAxis, unit: ' dB', span: 60, floor: -160 }, each((m, i) => m.ir && [{ m: i, label: m.name, x: m.ir.t, y: m.ir.etc }]));
  plot('step', 'Step response', { ...msAxis, unit: '', digits: 4 }, each((m, i) => m.ir && [{ m: i, label: m.name, x: m.ir.t, y: m.ir.step }]));
  plot(
    'distortion',
    'Harmonic distortion against the fundamental (nothing drawn where nothing could be measured)',
    // Below -160 dB lies only the arithmetic's rounding (a loopback's).
    { ...freqAxis, unit: ' dB', span: 40, floor: -160 },
    each(
      (m, i) =>
        m.distortion && [
          // THD first and wide, so a harmonic that makes up most of it stays visible on top.
          { m: i, label: `${m.name} THD`, x: m.distortion.freqs, y: m.distortion.thd, width: 5, alpha: '55' },
          ...m.distortion.harmonics.map((y, k) => ({ m: i, label: `${m.name} H${k + 2}`, x: m.distortion.freqs, y, dash: dash[k], shade: [0, -0.45, 0.4, -0.7][k] })),
        ],
    ),
  );
  plot(
    'correction',
    'Correction: measured (1/6 octave), the correction filter, the predicted and the verified result',
    { ...freqAxis, unit: ' dB', span: 20 },
    each(
      (m, i) =>
        m.correction && [
          { m: i, label: `${m.name} measured`, x: m.freqs, y: m.magnitude[6], shade: 0.45 },
          { m: i, label: `${m.name} correction`, x: m.freqs, y: m.correction, dash: dash[1], shade: -0.45 },
          { m: i, label: `${m.name} predicted`, x: m.freqs, y: m.predicted, dash: dash[2], width: 2 },
          ...(m.verified ? [{ m: i, label: `${m.name} verified`, x: m.verified.freqs, y: m.verified.db, width: 2.5 }] : []),
        ],
    ),
  );
  plot(
    'decay',
    'Energy decay per octave band (ISO 3382)',
    { ...msAxis, xLabel: 'time (s)', xValue: (v) => `${v.toFixed(3)} s`, unit: ' dB', digits: 1, span: 60, floor: -100 },
    each((m, i) => m.acoustics && m.acoustics.filter((b) => b.band !== 'all' && b.decay.times.length > 1).map((b, k) => ({ m: i, label: `${m.name} ${b.band} Hz`, x: b.decay.times, y: b.decay.levels, dash: dash[k % 4] }))),
  );

  // Room-acoustics tables.
  for (const m of measurements) {
    if (!m.acoustics) continue;
    const el = section(`Room acoustics: ${m.name}`, `table-${measurements.indexOf(m)}`);
    el.className = 'table';
    const cell = (v, digits, valid = true) => {
      const td = element('td', valid ? '' : 'invalid', v === null ? '-' : Number.isFinite(v) ? v.toFixed(digits) : 'inf');
      if (!valid) td.title = 'short of the range it needs above the noise';
      return td;
    };
    const table = element('table', 'room');
    const head = table.insertRow();
    for (const t of ['band', 'EDT s', 'T20 s', 'T30 s', 'C50 dB', 'C80 dB', 'D50', 'Ts ms', 'INR dB']) head.append(element('th', '', t));
    for (const b of m.acoustics) {
      table.insertRow().append(element('td', '', String(b.band)), cell(b.edt, 2, b.valid.edt), cell(b.t20, 2, b.valid.t20), cell(b.t30, 2, b.valid.t30), cell(b.c50, 1), cell(b.c80, 1), cell(b.d50, 2), cell(b.ts, 0), cell(b.inr, 0));
    }
    el.append(table);
    if (m.decays === false) {
      const note = document.createElement('p');
      note.className = 'hint';
      note.textContent = 'No decay to read: a loopback or an electrical path, not a room; no figure is given.';
      el.appendChild(note);
    }
  }

  // Level maps: each picture holds its own title and colour bar.
  const maps = measurements.filter((m) => m.levelMap);
  if (maps.length) {
    const el = section('Level maps', 'maps');
    el.className = 'maps';
    for (const m of maps) {
      const div = document.createElement('div');
      div.className = 'map';
      div.dataset.measurement = String(measurements.indexOf(m));
      const img = element('img');
      img.alt = `level map of ${m.name}`;
      if (/^data:image\/png;base64,[A-Za-z0-9+/=]*$/.test(m.levelMap)) img.src = m.levelMap;
      div.append(element('div', '', m.name), img);
      el.append(div);
    }
  }

  function setShown(i, on) {
    state.shown[i] = on;
    for (const { u, series } of Object.values(plots)) series.forEach((s, k) => s.m === i && u.setSeries(k + 1, { show: on }));
    for (const el of document.querySelectorAll(`.map[data-measurement="${i}"]`)) el.style.display = on ? '' : 'none';
  }

  function setSmoothing(n) {
    state.smoothing = n;
    select.value = String(n);
    const p = plots.magnitude;
    p.series = magnitudeSeries().map((s, k) => ({ ...s, m: p.series[k].m }));
    p.u.setData(p.build(), false);
    p.u.redraw();
  }

  // Puts the cursor of a plot at x and returns what its legend reads there.
  function readAt(name, x) {
    const { u } = plots[name];
    u.setCursor({ left: u.valToPos(x, 'x'), top: 10 });
    const idx = u.cursor.idx;
    const texts = [...u.root.querySelectorAll('.u-legend .u-value')].map((e) => e.textContent);
    return { x: u.data[0][idx], xText: texts[0], series: u.series.slice(1).map((s, k) => ({ label: s.label, value: u.data[k + 1][idx], text: texts[k + 1] })) };
  }

  // The labels of a plot's frequency or time axis as drawn, after zooming to [min, max] where given.
  function ticks(name, min, max) {
    const { u } = plots[name];
    if (min !== undefined) u.setScale('x', { min, max });
    // uPlot draws, and labels, on its next frame.
    return new Promise((resolve) => requestAnimationFrame(() => resolve(u.axes[0]._values.filter((v) => v !== '' && v !== null))));
  }

  window.report = { plots: Object.keys(plots), setShown, setSmoothing, readAt, ticks, drawnAt: null };
  requestAnimationFrame(() => {
    window.report.drawnAt = performance.now();
  });
})();
