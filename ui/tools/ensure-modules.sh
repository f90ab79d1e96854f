#!/usr/bin/env bash
# Installs the pages' npm packages with `npm ci` unless node_modules already matches package-lock.json.
# Pass --locked when the caller already holds ui/.npm.lock.
set -euo pipefail
ui=$(cd "$(dirname "$0")/.." && pwd)
if [[ "${1:-}" != --locked ]]; then
  exec 9>"$ui/.npm.lock"
  flock 9
fi
cd "$ui"
want=$(sha256sum package-lock.json | cut -d' ' -f1)
have=$(cat node_modules/.kv-lock-sha256 2>/dev/null || true)
if [[ "$want" != "$have" ]]; then
  npm ci --no-audit --no-fund --loglevel=error
  echo "$want" > node_modules/.kv-lock-sha256
fi
