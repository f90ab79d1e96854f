#!/usr/bin/env bash
# Runs every test of a built tree: the C++ suites and the page tests (inside a D-Bus session with an
# unlocked keyring, for the credential store); then the C++ suites once more, built in a second tree
# under AddressSanitizer and UndefinedBehaviorSanitizer; then the fuzz targets for a short while.
# Every stage runs even when an earlier one failed, and the script fails when any did.
#
# KV_CI=1 (set by .ci/run) also fails the run when any test was skipped or the keyring daemon is
# missing. KV_SKIP_SANITIZE=1 and KV_SKIP_FUZZ=1 leave those stages out (never in CI).
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
sanitize_build=${KV_SANITIZE_BUILD:-build-asan}
jobs=${KV_BUILD_JOBS:-$(nproc)}
failed=()

# ctest counts a test as skipped, not failed: under KV_CI a skipped or unrun test fails the stage.
# Its JUnit report lists them as <skipped/> elements.
run_ctest() {
  local label=$1 tree=$2
  shift 2
  local report="$root/$tree/ctest-report.xml" status=0
  rm -f "$report"
  dbus-run-session -- "$root/tools/with-keyring.sh" ctest --test-dir "$tree" --output-on-failure --output-junit "$report" \
    -j "$(nproc)" "$@" || status=$?
  if [[ $status -ne 0 ]]; then
    failed+=("$label")
  elif [[ "${KV_CI:-}" == 1 ]] && grep -q '<skipped' "$report"; then
    echo "FAILED: $label: KV_CI=1 allows no skipped test, and these were skipped:" >&2
    grep -B1 '<skipped' "$report" | grep -o 'name="[^"]*"' >&2 || true
    failed+=("$label (skips)")
  fi
}

echo "== C++ and page tests ($build)"
run_ctest "tests" "$build"

if [[ "${KV_SKIP_SANITIZE:-}" != 1 ]]; then
  # Leaks at exit are reported, except those of the listed outside libraries; undefined behaviour
  # stops the program at the first report. The build runs the test programs too (to list their
  # tests), so the options hold for it as well.
  export LSAN_OPTIONS="suppressions=$root/tools/sanitizer-suppressions.txt:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
  echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer ($sanitize_build)"
  if cmake -S "$root" -B "$sanitize_build" -G Ninja -DKV_SANITIZE=ON >/dev/null &&
    cmake --build "$sanitize_build" -j "$jobs"; then
    # The window and the pages run once, in the plain tree: they test the shell's behaviour on a
    # screen and the pages in Chromium, not memory use in our code.
    run_ctest "sanitized tests" "$sanitize_build" -LE "window|pages"
  else
    failed+=("sanitized build")
  fi
  unset LSAN_OPTIONS ASAN_OPTIONS UBSAN_OPTIONS
fi

if [[ "${KV_SKIP_FUZZ:-}" != 1 ]]; then
  echo "== fuzz targets"
  KV_BUILD_JOBS=$jobs ./tools/run-fuzz.sh "${KV_FUZZ_SECONDS:-45}" || failed+=("fuzzing")
fi

if [[ ${#failed[@]} -ne 0 ]]; then
  echo "FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "all tests passed"
