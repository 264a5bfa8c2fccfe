'use strict';
// The demo's two figures, drawn into an RGBA buffer and encoded with pngjs:
// pure JavaScript, so installing the package builds nothing beyond the module.

const { PNG } = require('pngjs');
const font = require('./font');

const WHITE = [255, 255, 255];
const BLACK = [0, 0, 0];
const GRID = [225, 225, 225];
const GRID_MAJOR = [190, 190, 190];
const TEXT = [30, 30, 30];

class Canvas {
  constructor(width, height, background = WHITE) {
    this.width = width;
    this.height = height;
    this.data = Buffer.alloc(width * height * 4);
    for (let i = 0; i < width * height; i++) {
      this.data[i * 4] = background[0];
      this.data[i * 4 + 1] = background[1];
      this.data[i * 4 + 2] = background[2];
      this.data[i * 4 + 3] = 255;
    }
  }

  blend(x, y, color, alpha = 1) {
    if (x < 0 || y < 0 || x >= this.width || y >= this.height || alpha <= 0) return;
    const i = (y * this.width + x) * 4;
    const a = Math.min(1, alpha);
    for (let c = 0; c < 3; c++) this.data[i + c] = Math.round(this.data[i + c] * (1 - a) + color[c] * a);
  }

  fillRect(x, y, w, h, color) {
    for (let yy = Math.max(0, y); yy < Math.min(this.height, y + h); yy++) {
      for (let xx = Math.max(0, x); xx < Math.min(this.width, x + w); xx++) this.blend(xx, yy, color);
    }
  }

  // Anti-aliased segment of the given width: coverage from the distance to it.
  line(x0, y0, x1, y1, color, width = 1) {
    const half = width / 2;
    const dx = x1 - x0;
    const dy = y1 - y0;
    const len2 = dx * dx + dy * dy;
    const minX = Math.floor(Math.min(x0, x1) - half - 1);
    const maxX = Math.ceil(Math.max(x0, x1) + half + 1);
    const minY = Math.floor(Math.min(y0, y1) - half - 1);
    const maxY = Math.ceil(Math.max(y0, y1) + half + 1);
    for (let y = minY; y <= maxY; y++) {
      for (let x = minX; x <= maxX; x++) {
        const px = x + 0.5;
        const py = y + 0.5;
        const t = len2 > 0 ? Math.max(0, Math.min(1, ((px - x0) * dx + (py - y0) * dy) / len2)) : 0;
        const d = Math.hypot(px - (x0 + t * dx), py - (y0 + t * dy));
        this.blend(x, y, color, half + 0.5 - d);
      }
    }
  }

  polyline(points, color, width) {
    for (let i = 1; i < points.length; i++) {
      this.line(points[i - 1][0], points[i - 1][1], points[i][0], points[i][1], color, width);
    }
  }

  // Text in the bitmap font, `scale` pixels per font pixel. (x, y) is the
  // anchor: align left/center/right, y at the top of the capitals; with
  // `vertical` the text reads bottom to top and (x, y) is its left end.
  text(str, x, y, { scale = 2, color = TEXT, align = 'left', vertical = false } = {}) {
    const width = textWidth(str, scale);
    let start = align === 'center' ? -width / 2 : align === 'right' ? -width : 0;
    start = Math.round(start);
    for (let k = 0; k < str.length; k++) {
      const rows = font.glyph(str[k]);
      const ox = start + k * font.ADVANCE * scale;
      rows.forEach((row, gy) => {
        for (let gx = 0; gx < row.length; gx++) {
          if (row[gx] !== '#') continue;
          for (let sy = 0; sy < scale; sy++) {
            for (let sx = 0; sx < scale; sx++) {
              const u = ox + gx * scale + sx;
              const v = gy * scale + sy;
              if (vertical) this.blend(Math.round(x) + v, Math.round(y) - u, color);
              else this.blend(Math.round(x) + u, Math.round(y) + v, color);
            }
          }
        }
      });
    }
  }

  toPNG() {
    const png = new PNG({ width: this.width, height: this.height });
    this.data.copy(png.data);
    return PNG.sync.write(png);
  }
}

function textWidth(str, scale) {
  return str.length > 0 ? (str.length * font.ADVANCE - 1) * scale : 0;
}

function formatHz(f) {
  return f >= 1000 ? `${f / 1000}k` : String(f);
}

// Frequencies for log-axis grid lines: every 1..9 x 10^n in range, with the
// 1, 2, 5 steps labelled.
function logTicks(fMin, fMax) {
  const ticks = [];
  for (let decade = 10 ** Math.floor(Math.log10(fMin)); decade <= fMax; decade *= 10) {
    for (let m = 1; m <= 9; m++) {
      const f = m * decade;
      if (f >= fMin * 0.999 && f <= fMax * 1.001) ticks.push({ f, label: [1, 2, 5].includes(m) });
    }
  }
  return ticks;
}

function frame(c, box) {
  const { left, top, width, height } = box;
  c.line(left, top, left + width, top, BLACK, 1);
  c.line(left, top + height, left + width, top + height, BLACK, 1);
  c.line(left, top, left, top + height, BLACK, 1);
  c.line(left + width, top, left + width, top + height, BLACK, 1);
}

// Frequency ticks and labels below a plot box whose x axis is log f.
function logFrequencyAxis(c, box, fMin, fMax, { gridDown = true } = {}) {
  const x = (f) => box.left + (Math.log(f / fMin) / Math.log(fMax / fMin)) * box.width;
  for (const t of logTicks(fMin, fMax)) {
    const px = Math.round(x(t.f)) + 0.5;
    if (gridDown) c.line(px, box.top, px, box.top + box.height, t.label ? GRID_MAJOR : GRID, 1);
    c.line(px, box.top + box.height, px, box.top + box.height + (t.label ? 6 : 3), BLACK, 1);
    if (t.label) c.text(formatHz(t.f), px, box.top + box.height + 12, { align: 'center' });
  }
  return x;
}

/**
 * Level curves over a logarithmic frequency axis.
 * curves: [{ freqs, db, color, width, label }]
 */
function magnitudePlot({ curves, title, fMin = 20, fMax = 20000, dbMin, dbMax, width = 1000, height = 600 }) {
  const c = new Canvas(width, height);
  const box = { left: 90, top: 60, width: width - 90 - 30, height: height - 60 - 80 };
  const y = (db) => box.top + ((dbMax - Math.max(dbMin, Math.min(dbMax, db))) / (dbMax - dbMin)) * box.height;

  const step = dbMax - dbMin > 60 ? 20 : 10;
  for (let db = Math.ceil(dbMin / step) * step; db <= dbMax; db += step) {
    const py = Math.round(y(db)) + 0.5;
    c.line(box.left, py, box.left + box.width, py, GRID_MAJOR, 1);
    c.line(box.left - 6, py, box.left, py, BLACK, 1);
    c.text(String(db), box.left - 10, py - 7, { align: 'right' });
  }
  const x = logFrequencyAxis(c, box, fMin, fMax);
  frame(c, box);

  const traces = curves.map((curve) => {
    const points = [];
    for (let i = 0; i < curve.freqs.length; i++) {
      const f = curve.freqs[i];
      if (f < fMin || f > fMax || !Number.isFinite(curve.db[i])) continue;
      points.push([x(f), y(curve.db[i])]);
    }
    return points;
  });
  // The first curve is the main one: drawn last, on top.
  for (let k = curves.length - 1; k >= 0; k--) c.polyline(traces[k], curves[k].color, curves[k].width || 2);

  c.text(title, width / 2, 18, { scale: 3, align: 'center' });
  c.text('frequency (Hz)', box.left + box.width / 2, height - 32, { align: 'center' });
  c.text('level (dB)', 24, box.top + box.height / 2 + textWidth('level (dB)', 2) / 2, { vertical: true });

  // Legend in the corner of the box that hides the fewest curve points.
  const lw = Math.max(...curves.map((cv) => textWidth(cv.label, 2))) + 60;
  const lh = 26 * curves.length + 8;
  const corners = [
    [box.left + 10, box.top + box.height - 10 - lh],
    [box.left + 10, box.top + 10],
    [box.left + box.width - 10 - lw, box.top + box.height - 10 - lh],
    [box.left + box.width - 10 - lw, box.top + 10],
  ];
  const hidden = ([lx, ly]) =>
    traces.flat().filter(([px, py]) => px >= lx - 4 && px <= lx + lw + 4 && py >= ly - 4 && py <= ly + lh + 4).length;
  const [lx, ly] = corners.reduce((best, corner) => (hidden(corner) < hidden(best) ? corner : best));
  c.fillRect(lx, ly, lw, lh, WHITE);
  curves.forEach((curve, k) => {
    const ty = ly + 8 + 26 * k;
    c.line(lx + 10, ty + 7, lx + 40, ty + 7, curve.color, 3);
    c.text(curve.label, lx + 48, ty);
  });
  return c.toPNG();
}

// A perceptual dark-to-bright ramp (close to "inferno"), t in 0..1.
const RAMP = [
  [0.0, [0, 0, 4]],
  [0.15, [31, 12, 72]],
  [0.3, [85, 15, 109]],
  [0.45, [136, 34, 106]],
  [0.6, [186, 54, 85]],
  [0.75, [227, 89, 51]],
  [0.87, [249, 140, 10]],
  [1.0, [252, 255, 164]],
];

function rampColor(t) {
  const v = Math.max(0, Math.min(1, t));
  for (let k = 1; k < RAMP.length; k++) {
    const [t1, c1] = RAMP[k];
    const [t0, c0] = RAMP[k - 1];
    if (v <= t1) {
      const u = (v - t0) / (t1 - t0);
      return c0.map((a, i) => Math.round(a + (c1[i] - a) * u));
    }
  }
  return RAMP[RAMP.length - 1][1];
}

/**
 * Heat map of a level map: x time in seconds, y frequency on a log axis.
 * map: { z, times, freqs, numFreqs, numTimes } as computeWavelet gives it.
 */
function heatMap({ map, title, dbMin = -60, dbMax = 0, width = 1000, height = 600 }) {
  const c = new Canvas(width, height);
  const box = { left: 90, top: 60, width: width - 90 - 130, height: height - 60 - 80 };
  const { z, times, freqs, numFreqs, numTimes } = map;
  const fMin = freqs[0];
  const fMax = freqs[numFreqs - 1];
  // The last column covers one step past its instant.
  const tMax = numTimes > 1 ? times[numTimes - 1] + (times[1] - times[0]) : 1;

  // Each pixel takes the nearest cell: rows are log-spaced, so y maps to a
  // row index linearly.
  for (let py = 0; py < box.height; py++) {
    const row = Math.round((1 - (py + 0.5) / box.height) * (numFreqs - 1));
    for (let px = 0; px < box.width; px++) {
      const col = Math.min(numTimes - 1, Math.floor(((px + 0.5) / box.width) * numTimes));
      const level = z[row * numTimes + col];
      c.blend(box.left + px, box.top + py, rampColor((level - dbMin) / (dbMax - dbMin)));
    }
  }

  const y = (f) => box.top + box.height - (Math.log(f / fMin) / Math.log(fMax / fMin)) * box.height;
  for (const t of logTicks(fMin, fMax)) {
    const py = Math.round(y(t.f)) + 0.5;
    c.line(box.left - (t.label ? 6 : 3), py, box.left, py, BLACK, 1);
    if (t.label) c.text(formatHz(t.f), box.left - 10, py - 7, { align: 'right' });
  }
  const timeStep = tMax > 2 ? 0.5 : tMax > 0.6 ? 0.2 : 0.1;
  for (let k = 0; k * timeStep <= tMax + 1e-9; k++) {
    const t = k * timeStep;
    const px = Math.round(box.left + (t / tMax) * box.width) + 0.5;
    c.line(px, box.top + box.height, px, box.top + box.height + 6, BLACK, 1);
    c.text(t.toFixed(1), px, box.top + box.height + 12, { align: 'center' });
  }
  frame(c, box);

  // Colour bar with its dB scale.
  const bar = { left: box.left + box.width + 25, top: box.top, width: 22, height: box.height };
  for (let py = 0; py < bar.height; py++) {
    const color = rampColor(1 - py / (bar.height - 1));
    c.fillRect(bar.left, bar.top + py, bar.width, 1, color);
  }
  frame(c, bar);
  for (let db = Math.ceil(dbMin / 10) * 10; db <= dbMax; db += 10) {
    const py = Math.round(bar.top + ((dbMax - db) / (dbMax - dbMin)) * bar.height) + 0.5;
    c.line(bar.left + bar.width, py, bar.left + bar.width + 5, py, BLACK, 1);
    c.text(String(db), bar.left + bar.width + 9, py - 7);
  }
  c.text('dB', bar.left + bar.width / 2, bar.top - 22, { align: 'center' });

  c.text(title, width / 2, 18, { scale: 3, align: 'center' });
  c.text('time (s)', box.left + box.width / 2, height - 32, { align: 'center' });
  c.text('frequency (Hz)', 24, box.top + box.height / 2 + textWidth('frequency (Hz)', 2) / 2, { vertical: true });
  return c.toPNG();
}

module.exports = { Canvas, magnitudePlot, heatMap, rampColor, logTicks };
