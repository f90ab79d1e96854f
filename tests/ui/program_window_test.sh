#!/usr/bin/env bash
# The program as a user starts it (run on a private display by with-display.sh): one window titled
# "KestrelVault" shows the home page, and closing it ends the process with status 0.
#   program_window_test.sh <kestrelvault binary>
set -euo pipefail
program=$1
source "$(dirname "$0")/program_launch.sh"

start_program
count=$(xdotool search --onlyvisible --name '^KestrelVault$' | wc -l)
[[ "$count" -eq 1 ]] || fail "expected one window, found $count"

# The page paints the dark background (#0E1A2E) and draws text on it; wait until the window shows both.
background=0
colours=0
for _ in $(seq 150); do
  import -window "$window" "$work/window.png" 2>/dev/null || true
  if [[ -s "$work/window.png" ]]; then
    colours=$(convert "$work/window.png" -format '%k' info:)
    background=$(convert "$work/window.png" -fill black +opaque '#0E1A2E' -fill white -opaque '#0E1A2E' \
      -format '%[fx:int(100*mean)]' info:)
    [[ "$colours" -gt 8 && "$background" -gt 50 ]] && break
  fi
  sleep 0.2
done
[[ "$background" -gt 50 ]] || fail "the window does not show the page's background (${background}% of it)"
[[ "$colours" -gt 8 ]] || fail "the window shows no text ($colours colours)"
import -window root "$work/screen.png"
eval "$(xdotool getwindowgeometry --shell "$window")"
[[ "$WIDTH" -ge 960 && "$HEIGHT" -ge 520 ]] || fail "window is ${WIDTH}x${HEIGHT}"
echo "window $window: ${WIDTH}x${HEIGHT} at $X,$Y; page background on ${background}%, $colours colours"
[[ -n "${KV_SCREENSHOT:-}" ]] && cp "$work/screen.png" "$KV_SCREENSHOT"

# A second launch hands over to the running instance and ends with status 0, opening no window.
second=0
timeout 30 "$program" --from-second-launch >"$work/second.log" 2>&1 || second=$?
[[ "$second" -eq 0 ]] || fail "the second launch ended with status $second"
count=$(xdotool search --onlyvisible --name '^KestrelVault$' | wc -l)
[[ "$count" -eq 1 ]] || fail "after a second launch there are $count windows"
kill -0 "$pid" 2>/dev/null || fail "the first instance ended after the second launch"

wmctrl -ic "$window"
for _ in $(seq 100); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the program still runs after its window closed"
status=0
wait "$pid" || status=$?
[[ "$status" -eq 0 ]] || fail "the program ended with status $status"
echo "closed with status 0"
