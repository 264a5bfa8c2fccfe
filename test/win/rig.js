'use strict';
// Stands in for lib/rig.js under the Windows runner: that one drives
// lib/audio-rig.sh through bash, which a Windows process can't start.
// The loopback server, when a test needs one, is started by
// scripts/wine-test.sh on the Linux side; Wine's PulseAudio driver finds it
// through the PULSE_* variables the Windows process inherits.

function unavailable(name) {
  return () => {
    throw new Error(`${name} is not available under the Windows runner (scripts/wine-test.sh starts the rig)`);
  };
}

// The argument tests only need that no device is reached, which holds
// without a server of their own: they are refused before any device is opened.
function noServerEnv() {
  return {};
}

module.exports = {
  noServerEnv,
  startRig: unavailable('startRig'),
  killRigServer: unavailable('killRigServer'),
  restartRig: unavailable('restartRig'),
  isAlive: unavailable('isAlive'),
};
