#!/usr/bin/env bash
# Window "main" of the real program on a private display (run by with-display.sh): its first size and
# place, window-frame.json as it is resized, moved, maximised and minimised, the cache clean-up before
# the window opens, and a second launch bringing a minimised window back.
#   program_frame_test.sh <kestrelvault binary> <scenario>
# Scenarios: large (1920x1080 screen), remembered, small (run with KV_SCREEN=1024x768x24), scaled (run with
# KV_SCREEN=3840x2160x24 and GDK_SCALE=2), caches, second.
set -euo pipefail
program=$1
scenario=$2
source "$(dirname "$0")/program_launch.sh"
frame="$APPDATA/com.kestrel.vault/window-frame.json"
base="$LOCALAPPDATA/com.kestrel.vault"

start() {
  start_program
}

# Gives the window manager and the program time to act on what just happened, before checking that
# something did NOT happen. Checks that something did happen wait with wait_for instead.
settle() { sleep 0.8; }

# Evaluates a check again and again until it holds, for at most 60 s: on a machine busy with builds and
# other tests the window manager can take many seconds to frame a new window.
wait_for() {
  local deadline=$((SECONDS + 60))
  until eval "$1" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# "W H X Y": the inner size and the frame's top-left corner (the window's outer position).
geometry() {
  local info extents left top
  info=$(xwininfo -id "$window")
  extents=$(xprop -id "$window" _NET_FRAME_EXTENTS)
  # Until the window manager has framed the window there are no extents, and no final place either.
  [[ "$extents" == *=* ]] || return 1
  read -r left _ top _ <<<"$(sed 's/.*= //; s/,//g' <<<"$extents")"
  echo "$(awk '/Width:/ {print $2}' <<<"$info") $(awk '/Height:/ {print $2}' <<<"$info")" \
       "$(( $(awk '/Absolute upper-left X:/ {print $4}' <<<"$info") - left ))" \
       "$(( $(awk '/Absolute upper-left Y:/ {print $4}' <<<"$info") - top ))"
}

# The checks handed to wait_for read the caller's locals (bash scoping), never its "$1".
expect_geometry() {
  local want=$1
  wait_for '[[ "$(geometry)" == "$want" ]]' || fail "expected size and place '$want', found '$(geometry)'"
}

frame_text() { cat "$frame" 2>/dev/null; printf _; }

expect_frame() {
  local expected
  expected=$(printf '{"width":%s,"height":%s}\n_' "$1" "$2")
  wait_for '[[ "$(frame_text)" == "$expected" ]]' ||
    fail "window-frame.json holds '$(frame_text)', expected '${expected%_}'"
}

expect_no_frame() {
  settle
  [[ ! -e "$frame" ]] || fail "window-frame.json was written: $(cat "$frame")"
}

wm_state() { xprop -id "$window" _NET_WM_STATE; }

# Waits until the window's state names (or, with "!", no longer names) a flag such as HIDDEN.
expect_state() {
  if [[ "$1" == "!" ]]; then
    local flag=$2 message=$3
    wait_for '! wm_state | grep -q "$flag"' || fail "$message: $(wm_state)"
  else
    local flag=$1 message=$2
    wait_for 'wm_state | grep -q "$flag"' || fail "$message: $(wm_state)"
  fi
}

case "$scenario" in
  large)
    start
    expect_geometry "1280 800 320 140"
    expect_frame 1280 800  # the first size and place already count as a resize
    xdotool windowsize "$window" 1100 700
    expect_frame 1100 700
    rm "$frame"
    xdotool windowmove "$window" 100 100
    expect_frame 1100 700  # a move rewrites the same size
    rm "$frame"
    wmctrl -ir "$window" -b add,maximized_vert,maximized_horz
    expect_state MAXIMIZED_HORZ "the window did not maximise"
    expect_no_frame
    wmctrl -ir "$window" -b remove,maximized_vert,maximized_horz
    expect_frame 1100 700
    rm "$frame"
    xdotool windowminimize "$window"
    expect_state HIDDEN "the window did not minimise"
    expect_no_frame
    ;;
  scaled)
    # Run with GDK_SCALE=2 on a 3840x2160 screen: logical sizes are half the physical ones.
    start
    expect_geometry "2560 1600 640 280"
    expect_frame 1280 800
    ;;
  remembered)
    mkdir -p "$(dirname "$frame")"
    printf '{"height":2000,"width":3000}\n' >"$frame"
    start
    expect_geometry "1728 972 96 54"  # cut to 0.9 of the monitor, centred
    expect_frame 1728 972
    ;;
  small)
    mkdir -p "$(dirname "$frame")"
    printf '{"width":1000,"height":600}\n' >"$frame"
    start
    expect_state MAXIMIZED_VERT "a window on a small monitor is not maximised"
    expect_state MAXIMIZED_HORZ "a window on a small monitor is not maximised"
    settle
    expect_frame 1000 600  # nothing saved while maximised
    ;;
  caches)
    mkdir -p "$base/EBWebView/Default/Cache/WebKitCache" "$base/EBWebView/Default/localstorage" "$work/elsewhere"
    echo cached >"$base/EBWebView/Default/Cache/WebKitCache/old-entry"
    echo session >"$base/EBWebView/Default/localstorage/kept"
    echo photo >"$work/elsewhere/precious.jpg"
    ln -s "$work/elsewhere" "$base/EBWebView/Cache"
    printf '0.1.6' >"$base/.kestrelvault-ui-version"
    start
    expect_frame 1280 800  # the window is up, so the clean-up has run
    [[ ! -e "$base/EBWebView/Default/Cache/WebKitCache/old-entry" ]] || fail "the old HTTP cache is still there"
    [[ "$(cat "$base/EBWebView/Default/localstorage/kept")" == session ]] || fail "the profile lost its storage"
    [[ -L "$base/EBWebView/Cache" ]] || fail "the linked cache folder was removed"
    [[ "$(cat "$work/elsewhere/precious.jpg")" == photo ]] || fail "the link was followed"
    [[ "$(cat "$base/.kestrelvault-ui-version")" == 0.1.7 ]] || fail "the marker was not updated"
    wait_for '[[ -d "$base/EBWebView/Default/Cache" ]]' ||
      fail "the web view does not keep its cache where the clean-up looks"
    ;;
  second)
    start
    expect_frame 1280 800
    # Caches the second launch must not touch: it ends before any setup.
    mkdir -p "$base/EBWebView/Default/Cache"
    echo cached >"$base/EBWebView/Default/Cache/sentinel"
    printf '0.1.6' >"$base/.kestrelvault-ui-version"
    xdotool windowminimize "$window"
    expect_state HIDDEN "the window did not minimise"
    status=0
    timeout 30 "$program" "$work/some file.jpg" >"$work/second.log" 2>&1 || status=$?
    [[ "$status" -eq 0 ]] || fail "the second launch ended with status $status"
    expect_state ! HIDDEN "the window is still minimised"
    wait_for '[[ "$(xdotool getactivewindow)" == "$window" ]]' || fail "the window did not get the focus"
    count=$(xdotool search --onlyvisible --name '^KestrelVault$' | wc -l)
    [[ "$count" -eq 1 ]] || fail "after a second launch there are $count windows"
    kill -0 "$pid" 2>/dev/null || fail "the first instance ended after the second launch"
    [[ -e "$base/EBWebView/Default/Cache/sentinel" ]] || fail "the second launch removed the caches"
    [[ "$(cat "$base/.kestrelvault-ui-version")" == 0.1.6 ]] || fail "the second launch wrote the marker"
    ;;
  *)
    fail "unknown scenario"
    ;;
esac
echo "$scenario: ok ($(geometry))"
