#!/usr/bin/env node
'use strict';
// The demo as a command: `npx quorvex-profiler --help`.
// Failure until main() says otherwise: a run whose work is left waiting on
// nothing (the event loop drained) must not end as a success.
process.exitCode = 1;
require('../demo/cli')
  .main(process.argv.slice(2))
  .then((code) => {
    process.exitCode = code;
  });
