'use strict';
// The progress bar of a measurement, fed by measure()'s onProgress: one line
// redrawn on standard error when that is a terminal, nothing elsewhere (a
// pipe or a log gets the summary alone). It counts the passes asked for, and
// says when one is being made again and why.

const BAR = 30;

function startProgress({ label, requested, stream = process.stderr }) {
  if (!stream.isTTY) return { update() {}, stop() {} };
  const started = Date.now();
  const elapsed = () => ((Date.now() - started) / 1000).toFixed(1);

  function update({ pass, fraction, accepted, lastRejection }) {
    const current = Math.min(accepted + 1, requested);
    // More attempts than passes accepted plus this one: it replaces a rejected pass.
    const again = pass + 1 > accepted + 1 && lastRejection ? ` again (${lastRejection})` : '';
    const share = Math.min(1, (current - 1 + fraction) / requested);
    const filled = Math.round(share * BAR);
    const text = `pass ${current}/${requested} ${String(Math.round(fraction * 100)).padStart(3)} %${again}`;
    stream.write(`\r${label} [${'#'.repeat(filled)}${'-'.repeat(BAR - filled)}] ${text}, ${elapsed()} s\x1b[K`);
  }

  return {
    update,
    stop(result) {
      stream.write(`\r${label}: ${result} after ${elapsed()} s\x1b[K\n`);
    },
  };
}

module.exports = { startProgress };
