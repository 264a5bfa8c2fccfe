#!/usr/bin/env bash
# Runs the JavaScript suite against a build of the module with
# AddressSanitizer and UndefinedBehaviorSanitizer (RtAudio included).
#
#   scripts/sanitize-js.sh [test files...]
#
# Default: every test/js/*.test.js but pack.test.js, which packs and installs
# a fresh, uninstrumented build of its own. The module is built into
# build-asan-node/ and the suite runs from a copy of the source tree
# (build-asan-node/tree) whose build/Release holds that module, so the tests
# load it exactly as they load the normal one. Node itself is not
# instrumented: the sanitizer runtime is preloaded into every node process.
# Sanitizer reports go to build-asan-node/logs/ and are printed at the end;
# any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-asan-node
tree=$out/tree
logs=$out/logs
wrap=$out/uninstrumented
jobs=$(nproc)

mkdir -p "$out"
node scripts/fetch-rtaudio.js
# GCC leaves float-cast-overflow out of -fsanitize=undefined; ask for it.
node node_modules/cmake-js/bin/cmake-js compile -O "$out" -B RelWithDebInfo --CDQUORVEX_SANITIZE=ON \
  "--CDCMAKE_CXX_FLAGS=-fsanitize=float-cast-overflow -fno-sanitize-recover=float-cast-overflow" \
  -p "$jobs" >"$out/build.log" 2>&1 || { tail -40 "$out/build.log"; exit 1; }
module=$out/RelWithDebInfo/QuorvexProfiler.node

# The runtime the module was linked against, so node and module agree.
libasan=$(ldd "$module" | awk '/libasan\.so/ { print $3 }')
[[ -n $libasan && -f $libasan ]] || { echo "sanitize-js: $module does not link libasan" >&2; exit 1; }

rm -rf "$tree" "$logs" "$wrap"
mkdir -p "$tree/build/Release" "$wrap" "$logs"
# Every file of the checkout that is neither generated nor ignored.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z -co --exclude-standard |
    while IFS= read -r -d '' f; do if [[ -e $f ]]; then printf '%s\0' "$f"; fi; done |
    xargs -0 cp --parents -t "$tree"
else
  tar --exclude=./node_modules --exclude='./build*' --exclude=./third_party --exclude=./.git -cf - . |
    tar -xf - -C "$tree"
fi
ln -s "$root/node_modules" "$tree/node_modules"
cp "$module" "$out/RelWithDebInfo/QuorvexMeasure.node" "$tree/build/Release/"

# Tools the tests start run without the runtime: their own leaks at exit are
# not ours, and the rig's PulseAudio server should behave as it always does.
printf '%s\n' '#!/bin/bash' 'unset LD_PRELOAD' "PATH=\${PATH#\"$wrap:\"}" 'exec "${0##*/}" "$@"' >"$wrap/.run"
chmod +x "$wrap/.run"
for tool in bash sh pactl pulseaudio nm cc gcc aplay arecord; do
  ln -s .run "$wrap/$tool"
done

# Node's own leaks, not the module's:
printf '%s\n' \
  "# The persistent handle behind a promise's deferred is freed only when the" \
  "# promise is settled. A worker thread terminated while a call is in flight" \
  "# completes that call during its teardown, when settling is no longer" \
  "# possible, so Node-API keeps those 8 bytes." \
  'leak:napi_create_promise' \
  "# A measure() handle (an External) not yet collected when the process ends:" \
  "# its finalizer, which frees node-addon-api's record and the job, is not" \
  "# run at exit." \
  'leak:New<quorvex::addon::measure*lambda(Napi::Env, std::shared_ptr<quorvex::addon::MeasureJob>*' \
  "# V8's own heap bookkeeping (pages, slot and remembered sets, the work lists" \
  "# of sweeper and scavenger), left in place when a process ends through" \
  "# process.exit() and its heap is not torn down. The module allocates none" \
  "# of it: its memory comes from operator new in its own frames and from" \
  "# ArrayBuffer backing stores." \
  'leak:v8::internal::MemoryChunk::' \
  'leak:v8::internal::Page::' \
  'leak:v8::internal::Heap_CombinedGenerationalAndSharedBarrierSlow' \
  'leak:v8::internal::Heap::InsertIntoRememberedSetFromCode' \
  'leak:v8::internal::Sweeper::' \
  'leak:v8::internal::Scavenger::' >"$out/lsan.supp"

if (($# == 0)); then
  mapfile -t files < <(cd "$tree" && ls test/js/*.test.js | grep -v '/pack\.test\.js$' | sort)
  set -- "${files[@]}"
fi

status=0
(
  cd "$tree"
  export PATH="$wrap:$PATH"
  export LD_PRELOAD="$libasan"
  export ASAN_OPTIONS="detect_leaks=1:log_path=$logs/asan:halt_on_error=1:detect_stack_use_after_return=0:allocator_may_return_null=0"
  export LSAN_OPTIONS="suppressions=$out/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"
  # A throwing operator new cannot throw under ASan: the runtime reports the
  # failed allocation and stops, so the "memory exhaustion" test is left out.
  # (Node 20 matches the pattern against the root test, named <root>, too.)
  exec node --test --test-concurrency=1 --test-name-pattern='^(?!memory exhaustion|<root>$)' "$@"
) || status=$?
echo "sanitize-js: suite took $SECONDS s, exit status $status"

if compgen -G "$logs/*" >/dev/null; then
  echo "sanitize-js: sanitizer reports:" >&2
  for f in "$logs"/*; do
    echo "--- $f" >&2
    cat "$f" >&2
  done
  status=1
fi
exit "$status"
