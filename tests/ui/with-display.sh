#!/usr/bin/env bash
# Runs "$@" on a private X display (Xvfb, 1920x1080x24 or $KV_SCREEN, a free display number chosen by the server)
# with a small window manager, inside a D-Bus session of its own. Used by the window tests.
set -euo pipefail
if [[ -z "${KV_IN_DBUS_SESSION:-}" ]]; then
  KV_IN_DBUS_SESSION=1 exec dbus-run-session -- "$0" "$@"
fi
work=$(mktemp -d)
cleanup() {
  [[ -n "${wm_pid:-}" ]] && kill "$wm_pid" 2>/dev/null || true
  [[ -n "${xvfb_pid:-}" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
exec 8>"$work/display"
Xvfb -displayfd 8 -screen 0 "${KV_SCREEN:-1920x1080x24}" -nolisten tcp -auth /dev/null >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [[ -s "$work/display" ]] && break
  sleep 0.05
done
display=$(head -n1 "$work/display" | tr -d '[:space:]')
[[ -n "$display" ]] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$display"
if command -v openbox >/dev/null; then
  openbox --sm-disable >/dev/null 2>&1 &
  wm_pid=$!
  # Windows mapped before the manager runs are placed by nobody: wait until it announces itself.
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.05
  done
fi
"$@"
