'use strict';
// Runs npm with the given arguments and returns its standard output. Under
// npm, npm_execpath is npm's own CLI script: it is run with this node, so no
// shell is involved on any platform.

const { execFileSync } = require('node:child_process');

module.exports = function npm(args, cwd) {
  const cli = process.env.npm_execpath;
  if (cli && /\.c?js$/.test(cli)) {
    return execFileSync(process.execPath, [cli, ...args], { cwd, encoding: 'utf8' });
  }
  return execFileSync(process.platform === 'win32' ? 'npm.cmd' : 'npm', args, {
    cwd,
    encoding: 'utf8',
    shell: process.platform === 'win32',
  });
};
