#!/usr/bin/env bash
# Runs every test of a built tree: the C++ suites (inside a D-Bus session with an unlocked keyring,
# for the credential store), then the fuzz targets for a short while.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
dbus-run-session -- "$root/tools/with-keyring.sh" ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
if [[ "${KV_SKIP_FUZZ:-}" != 1 ]]; then
  ./tools/run-fuzz.sh "${KV_FUZZ_SECONDS:-60}"
fi
