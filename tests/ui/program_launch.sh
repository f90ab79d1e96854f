# Sourced by the tests that start the real program on a private display. Expects $program (the
# binary) and, optionally, $scenario (named in failures). Gives a private work folder ($work) with
# the app data folders inside it, fail(), and start_program, which starts the program in the
# background ($pid) and waits until its window ($window) shows. The program and the work folder go
# away when the test ends.
work=$(mktemp -d)
pid=""

# Whether a process of group $1 still lives (zombies left for a late reaper do not count).
group_lives() {
  local member state
  for member in $(pgrep -g "$1"); do
    state=$(sed 's/.*) //' "/proc/$member/stat" 2>/dev/null | cut -d' ' -f1)
    [[ -n "$state" && "$state" != Z ]] && return 0
  done
  return 1
}

# The program runs in a process group of its own together with the web view's helper processes, which
# go on writing their caches into $work for a moment after the program is killed: the whole group is
# ended and waited for before $work is removed. It may have ended already (a test that closes it).
stop_program() {
  [[ -n "$pid" ]] || return 0
  kill -- "-$pid" 2>/dev/null || true
  for _ in $(seq 200); do
    group_lives "$pid" || return 0
    sleep 0.05
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
  for _ in $(seq 100); do
    group_lives "$pid" || return 0
    sleep 0.05
  done
}
trap 'stop_program; rm -rf "$work"' EXIT
export APPDATA="$work/roaming" LOCALAPPDATA="$work/local"

fail() { echo "FAIL${scenario:+ ($scenario)}: $*" >&2; cat "$work/program.log" >&2 || true; exit 1; }

start_program() {
  setsid "$program" >"$work/program.log" 2>&1 &
  pid=$!
  window=""
  for _ in $(seq 200); do
    window=$(xdotool search --onlyvisible --name '^KestrelVault$' 2>/dev/null | head -n1 || true)
    [[ -n "$window" ]] && break
    kill -0 "$pid" 2>/dev/null || fail "the program ended before showing its window"
    sleep 0.1
  done
  [[ -n "$window" ]] || fail "no window titled KestrelVault appeared"
}
