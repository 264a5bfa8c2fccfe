#!/usr/bin/env node
'use strict';
// The demo as a command: `npx quorvex-profiler --help`.
require('../demo/cli')
  .main(process.argv.slice(2))
  .then((code) => {
    process.exitCode = code;
  });
