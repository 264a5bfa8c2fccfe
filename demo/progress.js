'use strict';
// The progress bar of a measurement, fed by measure()'s onProgress. On a
// terminal it redraws one line; elsewhere (logs, pipes) it prints a line when
// a pass starts and at each quarter of it.

const BAR = 30;

function startProgress({ label, stream = process.stdout, tty = Boolean(stream.isTTY) }) {
  const started = Date.now();
  const elapsed = () => ((Date.now() - started) / 1000).toFixed(1);
  let last = { pass: -1, quarter: -1 };

  function update({ pass, passes, fraction }) {
    const share = Math.min(1, (pass + fraction) / passes);
    const text = `pass ${pass + 1}/${passes} ${String(Math.round(fraction * 100)).padStart(3)} %`;
    if (tty) {
      const filled = Math.round(share * BAR);
      stream.write(`\r${label} [${'#'.repeat(filled)}${'-'.repeat(BAR - filled)}] ${text}, ${elapsed()} s\x1b[K`);
      return;
    }
    const quarter = Math.floor(fraction * 4);
    if (pass !== last.pass || quarter > last.quarter) stream.write(`${label}: ${text}, ${elapsed()} s\n`);
    last = { pass, quarter };
  }

  return {
    update,
    stop(result) {
      const line = `${label}: ${result} after ${elapsed()} s`;
      stream.write(tty ? `\r${line}\x1b[K\n` : `${line}\n`);
    },
  };
}

module.exports = { startProgress };
