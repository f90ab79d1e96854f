#!/usr/bin/env bash
# Runs "$@" with an unlocked Secret Service on the session bus: a throw-away gnome-keyring whose
# default collection ("login") is unlocked and writable. Exports KV_KEYRING_AVAILABLE=1 once a probe
# entry was stored, read back and removed; fails loudly when the daemon is there but unusable, and
# under KV_CI=1 also when it is not installed.
# Outside a D-Bus session it starts one first (dbus-run-session).
set -euo pipefail

if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  exec dbus-run-session -- "$0" "$@"
fi

if ! command -v gnome-keyring-daemon >/dev/null; then
  # In CI a missing daemon would turn every test of the real credential store into a skip.
  if [[ "${KV_CI:-}" == 1 ]]; then
    echo "with-keyring: gnome-keyring-daemon is not installed, and KV_CI=1 allows no skipped test" >&2
    exit 1
  fi
  echo "with-keyring: gnome-keyring-daemon is not installed; tests of the real credential store will skip" >&2
  exec "$@"
fi

keyring_home=$(mktemp -d)
daemon_pid=""
cleanup() {
  if [[ -n "$daemon_pid" ]]; then
    kill "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  rm -rf "$keyring_home"
}
trap cleanup EXIT

# The keyring files and the daemon's control socket live in the throw-away folder. The bus learns the
# same folders, so a daemon it activates on demand joins this one instead of starting a second keyring.
export XDG_DATA_HOME="$keyring_home/data" XDG_RUNTIME_DIR="$keyring_home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$keyring_home" "$XDG_RUNTIME_DIR"
dbus-update-activation-environment XDG_DATA_HOME XDG_RUNTIME_DIR

# --unlock with a password on stdin creates the "login" collection, makes it the default and unlocks it.
printf '%s' "throw-away-test-keyring" |
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$keyring_home/daemon.log" 2>&1 &
daemon_pid=$!

name_owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"
}
for _ in $(seq 1 100); do
  name_owned && break
  kill -0 "$daemon_pid" 2>/dev/null || break
  sleep 0.05
done
if ! name_owned; then
  echo "with-keyring: the keyring daemon did not come up:" >&2
  cat "$keyring_home/daemon.log" >&2
  exit 1
fi

probe="probe-$$-$RANDOM"
if ! printf '%s' "$probe" | secret-tool store --label="with-keyring probe" kv-with-keyring-probe "$probe" ||
  [[ "$(secret-tool lookup kv-with-keyring-probe "$probe")" != "$probe" ]] ||
  ! secret-tool clear kv-with-keyring-probe "$probe"; then
  echo "with-keyring: the default collection is not writable" >&2
  exit 1
fi
export KV_KEYRING_AVAILABLE=1

"$@"
