'use strict';
// Progress while a measurement runs. The module reports nothing until it
// settles, so the bar is elapsed time against the expected time. On a
// terminal it redraws one line; elsewhere (logs, pipes) it prints a plain
// line each second.

const BAR = 30;

function format(seconds) {
  return `${seconds.toFixed(1)} s`;
}

function startProgress({ label, expectedSec, stream = process.stdout, tty = Boolean(stream.isTTY) }) {
  const started = Date.now();
  const elapsed = () => (Date.now() - started) / 1000;
  let timer;

  if (tty) {
    const draw = () => {
      const t = elapsed();
      const filled = Math.min(BAR, Math.round((t / expectedSec) * BAR));
      const note = t > expectedSec ? ' finishing' : '';
      stream.write(`\r${label} [${'#'.repeat(filled)}${'-'.repeat(BAR - filled)}] ${format(t)} / ${format(expectedSec)}${note}\x1b[K`);
    };
    draw();
    timer = setInterval(draw, 100);
  } else {
    stream.write(`${label}: expected ${format(expectedSec)}\n`);
    timer = setInterval(() => stream.write(`${label}: ${format(elapsed())} of ${format(expectedSec)}\n`), 1000);
  }

  return {
    stop(result) {
      clearInterval(timer);
      const line = `${label}: ${result} after ${format(elapsed())}`;
      stream.write(tty ? `\r${line}\x1b[K\n` : `${line}\n`);
    },
  };
}

module.exports = { startProgress };
