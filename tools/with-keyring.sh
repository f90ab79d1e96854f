#!/usr/bin/env bash
# Starts an unlocked Secret Service for this D-Bus session (a throw-away keyring in a temp home), then runs "$@".
set -euo pipefail
export HOME_FOR_KEYRING=$(mktemp -d)
trap 'rm -rf "$HOME_FOR_KEYRING"' EXIT
export XDG_DATA_HOME="$HOME_FOR_KEYRING/data" XDG_RUNTIME_DIR="$HOME_FOR_KEYRING/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
if command -v gnome-keyring-daemon >/dev/null; then
  eval "$(echo -n test-password | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
  export KV_KEYRING_AVAILABLE=1
fi
"$@"
