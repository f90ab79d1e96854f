#!/usr/bin/env bash
# Runs an npm script of the pages (`run-npm.sh test`, `run-npm.sh e2e`) after making sure the packages
# are installed.
set -euo pipefail
ui=$(cd "$(dirname "$0")/.." && pwd)
"$ui/tools/ensure-modules.sh"
cd "$ui"
exec npm run --silent "$@"
