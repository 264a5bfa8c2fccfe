'use strict';
// Loads the module file; all behaviour lives in it. pkg-prebuilds takes the
// local build (build/Release) where there is one, else the binary shipped for
// this platform in prebuilds/ (one Node-API file serves every Node.js and
// Electron version).
const loadBinding = require('pkg-prebuilds');
const { napi_versions } = require('./package.json').binary;

function load(name) {
  try {
    return loadBinding(__dirname, { name, napi_versions });
  } catch (e) {
    // Only a missing file gets the hint; a file that fails to load keeps its own error.
    if (e && /^Failed to find binding/.test(e.message)) {
      throw new Error(
        `${name}.node is not built and no prebuilt binary fits ${process.platform}-${process.arch}: ` +
          `run \`npm install\` (or \`npm run build\`) in ${__dirname}`,
        { cause: e },
      );
    }
    throw e;
  }
}

// measure(), smooth() and roomAcoustics() come from a second file,
// QuorvexMeasure.node, loaded at their first call; QuorvexProfiler.node
// itself keeps its four functions.
let measureFile = null;
const measureBinding = () => measureFile || (measureFile = load('QuorvexMeasure'));
module.exports = {
  ...load('QuorvexProfiler'),
  ...require('./lib/measure')(measureBinding),
  ...require('./lib/acoustics')(measureBinding),
};
