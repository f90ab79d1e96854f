#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 and runs each for the given seconds on a seed corpus.
# Exits non-zero when any target crashes, times out, leaks or trips a sanitizer; the input that did
# it is kept in build-fuzz/artifacts/<target>/.
set -euo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DKV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${KV_BUILD_JOBS:-8}"

# UndefinedBehaviorSanitizer only reports and carries on unless told to stop.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

shopt -s nullglob
failed=()
ran=0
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
  if [[ -x "$build/fuzz/seed_corpus" ]]; then "$build/fuzz/seed_corpus" "$name" "$corpus"; fi
  echo "fuzzing $name for ${seconds}s"
  ran=$((ran + 1))
  status=0
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || status=$?
  if [[ $status -ne 0 ]]; then
    failed+=("$name")
    echo "FAILED: $name exited with status $status; log $log, inputs in $artifacts" >&2
    tail -n 60 "$log" >&2
  else
    tail -n 12 "$log"
  fi
done

if [[ $ran -eq 0 ]]; then
  echo "no fuzz targets were built" >&2
  exit 1
fi
if [[ ${#failed[@]} -ne 0 ]]; then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing passed: $ran targets"
