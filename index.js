'use strict';
// Loads the compiled module; all behaviour lives in it.
const path = require('node:path');

const binary = path.join(__dirname, 'build', 'Release', 'QuorvexProfiler.node');
try {
  module.exports = require(binary);
} catch (e) {
  // Only a missing file gets the hint; a file that fails to load keeps its own error.
  if (e && e.code === 'MODULE_NOT_FOUND' && !require('node:fs').existsSync(binary)) {
    throw new Error(`QuorvexProfiler.node is not built: run \`npm install\` (or \`npm run build\`) in ${__dirname}`, {
      cause: e,
    });
  }
  throw e;
}
