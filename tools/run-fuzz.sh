#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 and runs them all at once, each for the given seconds on
# its seed corpus (one core each). Exits non-zero when any target was not built, got no seeds,
# crashes, times out, leaks or trips a sanitizer; the input that did it is kept in
# build-fuzz/artifacts/<target>/.
set -euo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DKV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${KV_BUILD_JOBS:-8}"

# UndefinedBehaviorSanitizer only reports and carries on unless told to stop.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

# The targets that read through paths rewrite a scratch file for every input, and the catalogue's
# atomic write flushes it to disk: in memory that costs nothing, on a disk it costs most of the run.
scratch_parent=/tmp
[[ -d /dev/shm && -w /dev/shm ]] && scratch_parent=/dev/shm
export TMPDIR
TMPDIR=$(mktemp -d "$scratch_parent/kvfuzz.XXXXXX")
pids=()
stop_targets() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$TMPDIR"
}
trap stop_targets EXIT

# Seeds come from seed_app_corpus for the targets that read the application's files (it exits 3 for
# any other) and from seed_corpus for the proof package targets.
seed() {
  local name=$1 corpus=$2 status=0
  if [[ -x "$build/fuzz/seed_app_corpus" ]]; then
    "$build/fuzz/seed_app_corpus" "$name" "$corpus" || status=$?
    [[ $status -ne 3 ]] && return $status
  fi
  if [[ -x "$build/fuzz/seed_corpus" ]]; then "$build/fuzz/seed_corpus" "$name" "$corpus"; fi
}

shopt -s nullglob
failed=()
names=()
# One target per fuzz/fuzz_*.cpp; a binary left in the build folder by a removed source is not run.
for source in "$root"/fuzz/fuzz_*.cpp; do
  name=$(basename "$source" .cpp)
  target="$build/fuzz/$name"
  if [[ ! -x "$target" ]]; then
    failed+=("$name")
    echo "FAILED: $name was not built" >&2
    continue
  fi
  corpus="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  log="$build/logs/$name.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  if ! seed "$name" "$corpus" || [[ -z "$(ls -A "$corpus")" ]]; then
    failed+=("$name")
    echo "FAILED: $name got no seed corpus" >&2
    continue
  fi
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
echo "fuzzing ${#names[@]} targets for ${seconds}s at once: ${names[*]}"

for i in "${!names[@]}"; do
  name=${names[$i]}
  log="$build/logs/$name.log"
  status=0
  wait "${pids[$i]}" || status=$?
  if [[ $status -ne 0 ]]; then
    failed+=("$name")
    echo "FAILED: $name exited with status $status; log $log, inputs in $build/artifacts/$name" >&2
    tail -n 60 "$log" >&2
  else
    echo "== $name"
    grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || tail -n 3 "$log"
  fi
done
pids=()  # all waited for: nothing left for the exit trap to stop

if [[ ${#names[@]} -eq 0 ]]; then
  echo "no fuzz targets were built" >&2
  exit 1
fi
if [[ ${#failed[@]} -ne 0 ]]; then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing passed: ${#names[@]} targets"
