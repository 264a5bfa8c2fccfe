#!/usr/bin/env bash
# Long run of the interface fuzzer on the private loopback server.
#
#   scripts/fuzz-long.sh [minutes (10)] [seed (random)]
#
# Prints the seed first; any failure names its case, replayed with
#   node test/tools/fuzz-interface.js --seed SEED --case CASE
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
seed=${2:-$(( (RANDOM << 15 | RANDOM) ))}
echo "fuzz-long: seed $seed for $minutes min"
exec node test/tools/fuzz-interface.js --seed "$seed" --time "$((minutes * 60))"
