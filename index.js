'use strict';
// Loads the compiled module; all behaviour lives in it.
module.exports = require('./build/Release/QuorvexProfiler.node');
