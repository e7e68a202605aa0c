#!/usr/bin/env bash
# Builds everything, then runs the launcher from build/Launcher.app as a user would:
#   1. a scan-button press starts the scanning application in push-scan mode;
#   2. a second press brings that running instance's window to the front and starts nothing
#      (with what pushscan-explain says of it beforehand);
#   3. a run with no event starts a UI-mode instance.
# Without a DISPLAY the demo starts a private X display (Xvfb) with openbox as its window manager.
# Each step checks what it claims and says in one line what that proved; a claim that does not
# hold fails the demo. Everything the demo started ends with it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh x11
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" >/dev/null

launcher="$PWD/build/Launcher.app/Contents/MacOS/Launcher"
orlavo=$(realpath build/Launcher.app/Contents/Resources/Orlavo.app/Contents/MacOS/Orlavo)
# The stand-in ends by itself after a minute, so the demo leaves nothing running for long.
export ORLAVO_TIMEOUT=60
scratch=$(mktemp -d /tmp/pushscan-demo.XXXXXX)
# A user temporary folder of the demo's own, so that instances left by other runs do not count.
export XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -m 0700 "$XDG_RUNTIME_DIR"

started=()  # processes the demo started itself
events=()
failed=0

# The stand-ins of this demo: this build's program, run with this demo's runtime folder.
stand_ins() {
  local pid
  for pid in $(pgrep -x Orlavo); do
    [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == "$orlavo" ]] || continue
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR" &&
      echo "$pid"
  done
  return 0
}
cleanup() {
  local pids=($(stand_ins) "${started[@]}") pid tries
  ((${#pids[@]})) && kill "${pids[@]}" 2>/dev/null
  for pid in "${pids[@]}"; do
    for ((tries = 40; tries > 0; tries--)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -f "${events[@]}"
  rm -rf "$scratch"
}
trap cleanup EXIT

# Runs a check every 50 ms until it holds, for at most $1 seconds.
wait_until() {
  local tries=$(($1 * 20))
  shift
  until "$@"; do
    ((tries-- > 0)) || return 1
    sleep 0.05
  done
}
# The values of a window's property (WHERE: -root or a window id) as xprop hands them across,
# comma-separated; nothing when the window has none. FORMAT: 32x for windows, 32c for numbers.
prop() {
  local where=(-root) out
  [[ $1 == -root ]] || where=(-id "$1")
  out=$(xprop "${where[@]}" -notype -f "$2" "$3" '=$0+\n' "$2" 2>/dev/null) || return 0
  [[ $out == "$2="* ]] && echo "${out#"$2="}"
  return 0
}
# The process-info file: two 32-bit ids in host byte order, the UI-mode instance's first.
slots() {
  local info=("$XDG_RUNTIME_DIR"/*/"process info")
  [[ -f ${info[0]} ]] && od -An -v -t d4 -N 8 "${info[0]}" || echo "0 0"
}
# A recorded id is only a claim: it counts when it names a running stand-in of this demo.
is_stand_in() { [[ $1 != 0 ]] && stand_ins | grep -qx "$1"; }
# The managed window of a process, by the _NET_WM_PID its client set.
window_of() {
  local w
  for w in $(prop -root _NET_CLIENT_LIST 32x | tr ',' ' '); do
    [[ $(prop "$w" _NET_WM_PID 32c) == "$1" ]] && echo "$w" && return 0
  done
  return 1
}
top_window() { prop -root _NET_CLIENT_LIST_STACKING 32x | tr ',' '\n' | tail -n 1 | tr -d ' '; }
active_is() { [[ $(prop -root _NET_ACTIVE_WINDOW 32x) == "$1" ]]; }
proved() { echo "   proved: $*"; }
not_shown() { echo "   NOT SHOWN: $*"; failed=1; }

# Runs the launcher with the stand-in's report going to $1 (what it was given, for the check).
run_launcher() {
  local start status=0
  start=$(date +%s%N)
  # The stand-in inherits the launcher's error output: kept, to say why a window did not come.
  ORLAVO_REPORT="$1" "$launcher" >/dev/null 2>>"$scratch/stand-in.err" || status=$?
  printf '   launcher: exit status %d after %d ms; stand-ins running: %d\n' \
    "$status" $((($(date +%s%N) - start) / 1000000)) "$(stand_ins | wc -l)"
  if [[ -f $1 ]]; then
    echo "   the stand-in was given:"
    sed -n '2,$s/^arg /     /p' "$1"
  fi
}

# Done waiting once Xvfb has ended (it lost the display number) or the display is ours: its lock
# names our Xvfb and it answers.
xvfb_settled() {
  kill -0 "$xvfb" 2>/dev/null || return 0
  [[ $(tr -d ' \n' 2>/dev/null <"/tmp/.X$n-lock") == "$xvfb" ]] && xprop -display ":$n" -root >/dev/null 2>&1
}
wm_is_ours() { [[ $(prop -root _OPENBOX_PID 32c) == "$wm" && -n $(prop -root _NET_SUPPORTING_WM_CHECK 32x) ]]; }

if [[ -z ${DISPLAY:-} ]]; then
  # The first display number free of both a socket and a lock; Xvfb refuses one taken meanwhile.
  for ((n = 90; n < 190; n++)); do
    [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] && continue
    Xvfb ":$n" -nolisten tcp -screen 0 1024x768x24 >"$scratch/xvfb.log" 2>&1 &
    xvfb=$!
    started+=("$xvfb")
    wait_until 10 xvfb_settled && kill -0 "$xvfb" 2>/dev/null && break
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
    unset "started[-1]"
    xvfb=""
  done
  [[ -n ${xvfb:-} ]] || { echo "demo: Xvfb could not serve a display: $(cat "$scratch/xvfb.log")" >&2; exit 1; }
  export DISPLAY=":$n"
  # openbox's settings and log go to the scratch folder, not into the user's home.
  XDG_CONFIG_HOME="$scratch/wm" XDG_CACHE_HOME="$scratch/wm" openbox --sm-disable \
    >"$scratch/wm.log" 2>&1 &
  wm=$!
  started+=("$wm")
  wait_until 10 wm_is_ours || { echo "demo: openbox did not come up: $(cat "$scratch/wm.log")" >&2; exit 1; }
  # openbox names itself before it manages windows, and a window mapped in between is never
  # managed (seen on a fresh machine, where it first builds the font cache): ready once a probe
  # window of ours shows in its client list, a new probe every 2 s.
  managing() { [[ -n $(prop -root _NET_CLIENT_LIST 32x) ]]; }
  for _ in $(seq 15); do
    xmessage -geometry 10x10+0+0 probe >/dev/null 2>&1 &
    probe=$!
    started+=("$probe")
    wait_until 2 managing && ready=1 || ready=0
    kill "$probe" 2>/dev/null || true
    wait "$probe" 2>/dev/null || true
    unset "started[-1]"
    ((ready)) && break
  done
  ((ready)) || { echo "demo: openbox manages no window: $(cat "$scratch/wm.log")" >&2; exit 1; }
  wait_until 10 eval '! managing'
  echo "A private X display $DISPLAY (Xvfb, process $xvfb) with openbox (process $wm) as window manager"
else
  echo "On the display $DISPLAY"
fi
echo

echo "== 1. Scan button pressed on KV-200 (scan type 2, ADF 1): a new instance starts"
events+=("$(build/pushscan-event --device KV-200 --scan-type 2 --adf-type 1)")
echo "   event file: ${events[-1]}"
run_launcher "$scratch/report1"
read -r ui push < <(slots)
if is_stand_in "$push" && grep -qxF "arg kolt:${events[-1]}" "$scratch/report1" &&
  grep -qx 'arg scantype:2' "$scratch/report1" && grep -qx 'arg adftype:1' "$scratch/report1"; then
  proved "a new push-scan instance (process $push, as the process-info file records) started with the request's arguments"
else
  not_shown "no push-scan instance with the request's arguments (process-info file: UI $ui, push-scan $push)"
fi

echo
echo "== 2. Pressed again: the running push-scan instance is brought to the front"
window=""
# On a fresh machine the first windows wait for the font caches to be built (several seconds).
wait_until 30 window_of "$push" >/dev/null && window=$(window_of "$push")
# Another program's window over the stand-in's, active, as after the user turned elsewhere.
xmessage -geometry 500x300+0+0 "Another program's window, in front of the stand-in's" \
  >"$scratch/cover.log" 2>&1 &
started+=("$!")
cover=""
covered() { cover=$(prop -root _NET_ACTIVE_WINDOW 32x); [[ -n $cover && $cover != "$window" && $(top_window) == "$cover" ]]; }
if [[ -n $window ]] && wait_until 30 covered; then
  echo "   another program's window $cover is now above the stand-in's $window and is the active one"
else
  not_shown "the stand-in's window (${window:-none}) could not be covered by another one"
  # What the display held, and what the stand-in said, for whoever reads why.
  for w in $(prop -root _NET_CLIENT_LIST 32x | tr ',' ' '); do
    echo "     window $w: _NET_WM_PID $(prop "$w" _NET_WM_PID 32c), WM_NAME $(prop "$w" WM_NAME 8s)"
  done
  [[ -s $scratch/stand-in.err ]] && sed 's/^/     stand-in: /' "$scratch/stand-in.err"
fi
events+=("$(build/pushscan-event --device KV-200 --scan-type 2 --adf-type 1)")
echo "   what pushscan-explain says the launcher will do, and why:"
build/pushscan-explain | sed -n -e 's/^\(Action\|Verdict\): /     \1: /p'
before=$(stand_ins | wc -l)
run_launcher "$scratch/report2"
read -r ui2 push2 < <(slots)
if [[ -n $window ]] && wait_until 3 active_is "$window" && [[ $(top_window) == "$window" ]] &&
  [[ $(prop "$window" _NET_WM_PID 32c) == "$push" && $push2 == "$push" && $ui2 == 0 ]] &&
  [[ $(stand_ins | wc -l) == "$before" && ! -e $scratch/report2 ]]; then
  proved "the root's _NET_ACTIVE_WINDOW is now $window, whose _NET_WM_PID $push is the stand-in's, and it tops _NET_CLIENT_LIST_STACKING; nothing new started"
else
  not_shown "the active window is $(prop -root _NET_ACTIVE_WINDOW 32x), the stand-in's is ${window:-none}; stand-ins: $before before, $(stand_ins | wc -l) after"
fi

echo
echo "== 3. Launcher started with no event (after the last one is 5 s old): UI mode"
sleep 5
run_launcher "$scratch/report3"
read -r ui3 push3 < <(slots)
if is_stand_in "$ui3" && [[ $push3 == "$push" ]] && grep -qx 'arg uimode' "$scratch/report3"; then
  proved "a UI-mode instance (process $ui3) started with the one argument uimode, beside the push-scan one"
else
  not_shown "no UI-mode instance (process-info file: UI $ui3, push-scan $push3)"
fi
exit "$failed"
