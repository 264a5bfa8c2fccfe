'use strict';
// The demo's figures as SVG text, rasterised to PNG by resvg (@resvg/resvg-js,
// prebuilt binaries, real TrueType text). The level map's cells are one
// pixel each in a PNG made by pngjs and placed in the SVG as an image.

const { Resvg } = require('@resvg/resvg-js');
const { PNG } = require('pngjs');

const WIDTH = 1000;
const HEIGHT = 600;
const MARGIN = { left: 80, right: 30, top: 50, bottom: 70 };
const FONT = 'DejaVu Sans, Liberation Sans, Arial, sans-serif';

const escape = (s) => String(s).replace(/[&<>"]/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' })[c]);

function render(svg) {
  const resvg = new Resvg(svg, { font: { loadSystemFonts: true, defaultFontFamily: 'DejaVu Sans' }, background: 'white' });
  return resvg.render().asPng();
}

function hzLabel(f) {
  return f >= 1000 ? `${f / 1000}k` : String(f);
}

// Axes with a log frequency scale; returns the SVG parts and the mappings.
function frame({ title, yLabel, yMin, yMax, yStep, fMin = 20, fMax = 20000, xLabel = 'frequency (Hz)' }) {
  const w = WIDTH - MARGIN.left - MARGIN.right;
  const h = HEIGHT - MARGIN.top - MARGIN.bottom;
  const x = (f) => MARGIN.left + (w * Math.log10(f / fMin)) / Math.log10(fMax / fMin);
  const y = (v) => MARGIN.top + (h * (yMax - v)) / (yMax - yMin);
  const parts = [`<rect x="${MARGIN.left}" y="${MARGIN.top}" width="${w}" height="${h}" fill="white" stroke="#444"/>`];
  for (let decade = 10; decade <= fMax; decade *= 10) {
    for (let m = 1; m < 10; m++) {
      const f = decade * m;
      if (f < fMin || f > fMax) continue;
      const major = m === 1 || m === 2 || m === 5;
      parts.push(`<line x1="${x(f)}" y1="${MARGIN.top}" x2="${x(f)}" y2="${MARGIN.top + h}" stroke="${major ? '#bbb' : '#e4e4e4'}"/>`);
      if (major) parts.push(`<text x="${x(f)}" y="${MARGIN.top + h + 20}" text-anchor="middle">${hzLabel(f)}</text>`);
    }
  }
  for (let v = Math.ceil(yMin / yStep) * yStep; v <= yMax + 1e-9; v += yStep) {
    parts.push(`<line x1="${MARGIN.left}" y1="${y(v)}" x2="${MARGIN.left + w}" y2="${y(v)}" stroke="#ddd"/>`);
    parts.push(`<text x="${MARGIN.left - 8}" y="${y(v) + 5}" text-anchor="end">${Number(v.toFixed(6))}</text>`);
  }
  parts.push(`<text x="${WIDTH / 2}" y="30" text-anchor="middle" font-size="20">${escape(title)}</text>`);
  parts.push(`<text x="${MARGIN.left + w / 2}" y="${HEIGHT - 20}" text-anchor="middle">${escape(xLabel)}</text>`);
  parts.push(`<text transform="translate(22 ${MARGIN.top + h / 2}) rotate(-90)" text-anchor="middle">${escape(yLabel)}</text>`);
  return { parts, x, y, w, h, fMin, fMax, yMin, yMax };
}

// Polyline of the finite points inside the frequency range, clipped to the box.
function curvePath(fr, freqs, values) {
  let d = '';
  let pen = false;
  freqs.forEach((f, i) => {
    const v = values[i];
    if (!(f >= fr.fMin && f <= fr.fMax) || !Number.isFinite(v)) {
      pen = false;
      return;
    }
    const clamped = Math.min(fr.yMax, Math.max(fr.yMin, v));
    d += `${pen ? 'L' : 'M'}${fr.x(f).toFixed(2)} ${fr.y(clamped).toFixed(2)}`;
    pen = true;
  });
  return d;
}

function document(parts) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${WIDTH}" height="${HEIGHT}" font-family="${FONT}" font-size="14" fill="#222">\n${parts.join('\n')}\n</svg>\n`;
}

function legend(curves) {
  return curves.map((c, i) => {
    const y = MARGIN.top + 20 + i * 22;
    const x = WIDTH - MARGIN.right - 260;
    return `<line x1="${x}" y1="${y - 5}" x2="${x + 30}" y2="${y - 5}" stroke="${c.color}" stroke-width="${c.width || 2}"${c.dash ? ` stroke-dasharray="${c.dash}"` : ''}/><text x="${x + 38}" y="${y}">${escape(c.label)}</text>`;
  });
}

// curves: [{ freqs, values, color, width, label, dash }]; note: a text in the middle
function frequencyPlot({ title, yLabel, yMin, yMax, yStep, curves, note }) {
  const fr = frame({ title, yLabel, yMin, yMax, yStep });
  const parts = [...fr.parts];
  if (note) parts.push(`<text x="${fr.x(Math.sqrt(fr.fMin * fr.fMax))}" y="${fr.y((yMin + yMax) / 2)}" text-anchor="middle" font-size="18" fill="#777">${escape(note)}</text>`);
  for (const c of curves) {
    parts.push(`<path d="${curvePath(fr, c.freqs, c.values)}" fill="none" stroke="${c.color}" stroke-width="${c.width || 2}" stroke-linejoin="round"${c.dash ? ` stroke-dasharray="${c.dash}"` : ''}/>`);
  }
  parts.push(...legend(curves));
  return { svg: document(parts), png: () => render(document(parts)) };
}

// curves: [{ times, values, color, width, label }] over a linear time axis from 0 to tMax s.
function timePlot({ title, yLabel, yMin, yMax, yStep, tMax, curves }) {
  const w = WIDTH - MARGIN.left - MARGIN.right;
  const h = HEIGHT - MARGIN.top - MARGIN.bottom;
  const x = (t) => MARGIN.left + (w * t) / tMax;
  const y = (v) => MARGIN.top + (h * (yMax - v)) / (yMax - yMin);
  const parts = [`<rect x="${MARGIN.left}" y="${MARGIN.top}" width="${w}" height="${h}" fill="white" stroke="#444"/>`];
  const tStep = [0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10].find((s) => tMax / s <= 10) || 10;
  for (let t = 0; t <= tMax + 1e-9; t += tStep) {
    parts.push(`<line x1="${x(t)}" y1="${MARGIN.top}" x2="${x(t)}" y2="${MARGIN.top + h}" stroke="#ddd"/>`);
    parts.push(`<text x="${x(t)}" y="${MARGIN.top + h + 20}" text-anchor="middle">${Number(t.toFixed(3))}</text>`);
  }
  for (let v = Math.ceil(yMin / yStep) * yStep; v <= yMax + 1e-9; v += yStep) {
    parts.push(`<line x1="${MARGIN.left}" y1="${y(v)}" x2="${MARGIN.left + w}" y2="${y(v)}" stroke="#ddd"/>`);
    parts.push(`<text x="${MARGIN.left - 8}" y="${y(v) + 5}" text-anchor="end">${Number(v.toFixed(6))}</text>`);
  }
  for (const c of curves) {
    let d = '';
    let pen = false;
    c.times.forEach((t, i) => {
      const v = c.values[i];
      if (!(t <= tMax) || !Number.isFinite(v) || v < yMin) {
        pen = false;
        return;
      }
      d += `${pen ? 'L' : 'M'}${x(t).toFixed(2)} ${y(Math.min(yMax, v)).toFixed(2)}`;
      pen = true;
    });
    parts.push(`<path d="${d}" fill="none" stroke="${c.color}" stroke-width="${c.width || 2}" stroke-linejoin="round"/>`);
  }
  parts.push(`<text x="${WIDTH / 2}" y="30" text-anchor="middle" font-size="20">${escape(title)}</text>`);
  parts.push(`<text x="${MARGIN.left + w / 2}" y="${HEIGHT - 20}" text-anchor="middle">time (s)</text>`);
  parts.push(`<text transform="translate(22 ${MARGIN.top + h / 2}) rotate(-90)" text-anchor="middle">${escape(yLabel)}</text>`);
  parts.push(...legend(curves));
  return { svg: document(parts), png: () => render(document(parts)) };
}

// Colour of a level from -60 (dark blue) to 0 dB (yellow).
function heat(db) {
  const t = Math.min(1, Math.max(0, (db + 60) / 60));
  const stops = [
    [0, [10, 10, 60]],
    [0.35, [40, 60, 200]],
    [0.6, [30, 170, 160]],
    [0.8, [140, 210, 60]],
    [1, [250, 235, 40]],
  ];
  let i = 1;
  while (i < stops.length - 1 && t > stops[i][0]) i++;
  const [t0, c0] = stops[i - 1];
  const [t1, c1] = stops[i];
  const u = (t - t0) / (t1 - t0);
  return c0.map((v, k) => Math.round(v + (c1[k] - v) * u));
}

// A computeWavelet map: time across, frequency (log, rows ascending) up.
// Columns beyond the picture's width are pooled by their maximum: scaled
// down by dropping columns, a treble row (a kernel narrower than a column)
// would lose the one column that holds its peak.
const MAP_COLUMNS = 800;

function levelMap({ map, title }) {
  const pool = Math.max(1, Math.ceil(map.numTimes / MAP_COLUMNS));
  const columns = Math.ceil(map.numTimes / pool);
  const png = new PNG({ width: columns, height: map.numFreqs });
  for (let i = 0; i < map.numFreqs; i++) {
    const row = map.numFreqs - 1 - i;
    for (let c = 0; c < columns; c++) {
      let level = -Infinity;
      for (let j = c * pool; j < Math.min(map.numTimes, (c + 1) * pool); j++) level = Math.max(level, map.z[i * map.numTimes + j]);
      const [r, g, b] = heat(level);
      const at = (row * columns + c) * 4;
      png.data[at] = r;
      png.data[at + 1] = g;
      png.data[at + 2] = b;
      png.data[at + 3] = 255;
    }
  }
  const raster = PNG.sync.write(png).toString('base64');
  const fMin = map.freqs[0];
  const fMax = map.freqs[map.numFreqs - 1];
  const tMax = map.times[map.numTimes - 1];
  // The map, and a colour bar of its levels at the right.
  const bar = { width: 18, gap: 24, labels: 44 };
  const w = WIDTH - MARGIN.left - MARGIN.right - bar.gap - bar.width - bar.labels;
  const h = HEIGHT - MARGIN.top - MARGIN.bottom;
  const parts = [`<rect x="${MARGIN.left}" y="${MARGIN.top}" width="${w}" height="${h}" fill="white" stroke="#444"/>`];
  const barX = MARGIN.left + w + bar.gap;
  const stops = [0, 0.2, 0.35, 0.5, 0.6, 0.7, 0.8, 0.9, 1]
    .map((t) => `<stop offset="${t}" stop-color="rgb(${heat(-60 + 60 * t).join(',')})"/>`)
    .join('');
  parts.push(`<defs><linearGradient id="levels" x1="0" y1="1" x2="0" y2="0">${stops}</linearGradient></defs>`);
  parts.push(`<rect x="${barX}" y="${MARGIN.top}" width="${bar.width}" height="${h}" fill="url(#levels)" stroke="#444"/>`);
  for (let db = -60; db <= 0; db += 10) {
    const y = MARGIN.top + (h * -db) / 60;
    parts.push(`<text x="${barX + bar.width + 5}" y="${y + 5}">${db}</text>`);
  }
  parts.push(`<text x="${barX + bar.width / 2}" y="${MARGIN.top - 8}" text-anchor="middle">dB</text>`);
  parts.push(`<image x="${MARGIN.left}" y="${MARGIN.top}" width="${w}" height="${h}" preserveAspectRatio="none" image-rendering="optimizeSpeed" href="data:image/png;base64,${raster}"/>`);
  for (const f of [50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000]) {
    if (f < fMin || f > fMax) continue;
    const y = MARGIN.top + h * (1 - Math.log(f / fMin) / Math.log(fMax / fMin));
    parts.push(`<text x="${MARGIN.left - 8}" y="${y + 5}" text-anchor="end">${hzLabel(f)}</text>`);
  }
  for (let k = 0; k <= 5; k++) {
    const t = (tMax * k) / 5;
    parts.push(`<text x="${MARGIN.left + (w * k) / 5}" y="${MARGIN.top + h + 20}" text-anchor="middle">${t.toFixed(2)}</text>`);
  }
  parts.push(`<text x="${MARGIN.left + w / 2}" y="30" text-anchor="middle" font-size="20">${escape(title)}</text>`);
  parts.push(`<text x="${MARGIN.left + w / 2}" y="${HEIGHT - 20}" text-anchor="middle">time (s)</text>`);
  parts.push(`<text transform="translate(22 ${MARGIN.top + h / 2}) rotate(-90)" text-anchor="middle">frequency (Hz)</text>`);
  return { svg: document(parts), png: () => render(document(parts)) };
}

module.exports = { frequencyPlot, timePlot, levelMap, WIDTH, HEIGHT };
