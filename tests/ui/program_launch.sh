# Sourced by the tests that start the real program on a private display. Expects $program (the
# binary) and, optionally, $scenario (named in failures). Gives a private work folder ($work) with
# the app data folders inside it, fail(), and start_program, which starts the program in the
# background ($pid) and waits until its window ($window) shows. The program and the work folder go
# away when the test ends.
work=$(mktemp -d)
pid=""
# The program may have ended already (a test that closes it): a failed kill must not end the clean-up.
trap '[[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
export APPDATA="$work/roaming" LOCALAPPDATA="$work/local"

fail() { echo "FAIL${scenario:+ ($scenario)}: $*" >&2; cat "$work/program.log" >&2 || true; exit 1; }

start_program() {
  "$program" >"$work/program.log" 2>&1 &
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
