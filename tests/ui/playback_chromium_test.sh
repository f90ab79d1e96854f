#!/usr/bin/env bash
# Runs the player's Chromium test (node --test) once the pages' npm packages, which hold
# playwright-core, are installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/../../ui/tools/ensure-modules.sh"
exec node --test "$here/playback_chromium.test.mjs"
