#!/usr/bin/env bash
# The program's start-up against a bare WebKitGTK window (bench/bare_webview.c) that loads the same three page files
# from disk, the two started alternately on a virtual display of their own: the time from the process's start to
# the dashboard page's first painted frame (each logs it with the milliseconds since its process started), and the
# resident memory of the UI process at rest, and apart of the web view's processes, on the last round of each.
# Aim: the program's first paint within 1.05 x the bare window's (medians), its UI process at rest within 10 MB of
# the bare window's.
# $1: the build folder that holds VelquarinDesktop.exe and bench/bare_webview (built here when missing).
set -euo pipefail
build=${1:?usage: startup.sh <build folder>}
# Absolute: the bare window makes a file address of the page folder, which only an absolute path gives.
build=$(cd "$build" && pwd)
rounds=${VQ_STARTUP_ROUNDS:-7}
rest_seconds=${VQ_STARTUP_REST:-10}
program="$build/VelquarinDesktop.exe"
bare="$build/bench/bare_webview"
pages="$build/page"
if [ ! -x "$program" ] || [ ! -x "$bare" ]; then
  build_jobs=$("$(dirname "$0")/../scripts/jobs")
  cmake --build "$build" --target velquarin_desktop bare_webview --parallel "$build_jobs" >/dev/null
fi
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "startup: Xvfb is missing; skipped"
  exit 0
fi

work=$(mktemp -d)
fifo="$work/display"
mkfifo "$fifo"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$fifo" >/dev/null 2>&1 &
xvfb_pid=$!
read -r display_number <"$fifo"
program_pid=
cleanup() {
  if [ -n "$program_pid" ]; then kill "$program_pid" 2>/dev/null || true; fi
  kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Sum of a /proc status or smaps_rollup field (kB) over the given processes.
sum_kb() {
  local file=$1 field=$2 total=0 v
  shift 2
  for p in "$@"; do
    v=$(awk -v f="$field:" '$1 == f { print $2 }' "/proc/$p/$file" 2>/dev/null || true)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}

# Every descendant of a process.
descendants() {
  local children
  children=$(ps -o pid= --ppid "$1" 2>/dev/null || true)
  for c in $children; do
    echo "$c"
    descendants "$c"
  done
}

# A desktop session has a session bus; without one the desktop libraries launch their own on the first use, which
# is not what a user's start costs.
launcher=()
if command -v dbus-run-session >/dev/null 2>&1; then launcher=(dbus-run-session --); fi

# run_one KIND ROUND: starts the program or the bare window, waits for its first paint (into $paint), on the last
# round measures it at rest (into $rest_line), then ends it.
run_one() {
  local kind=$1 round=$2 home="$work/$1-$2" pattern
  mkdir -p "$home/xdg"
  chmod 700 "$home/xdg"
  local cmd=("$program") comm=VelquarinDeskto
  pattern='.*the page painted its first frame .*since_start_ms=\([0-9]*\).*'
  if [ "$kind" = bare ]; then
    cmd=("$bare" "$pages")
    comm=bare_webview
    pattern='.*bare: first paint since_start_ms=\([0-9]*\).*'
  fi
  env -i PATH=/usr/bin:/bin HOME="$home" DISPLAY=":$display_number" XDG_RUNTIME_DIR="$home/xdg" NO_AT_BRIDGE=1 \
    APPDATA="$home/roaming" LOCALAPPDATA="$home/local" "${launcher[@]}" "${cmd[@]}" 2>"$home/err" >/dev/null &
  local launcher_pid=$!
  program_pid=$launcher_pid
  paint=
  for _ in $(seq 1 600); do
    paint=$(sed -n "s/$pattern/\1/p" "$home/err" | head -n1)
    [ -n "$paint" ] && break
    sleep 0.05
  done
  if [ -z "$paint" ]; then
    echo "startup: $kind round $round: no first paint within 30 s"
    sed 's/^/  /' "$home/err" | tail -n 5
    exit 1
  fi
  if [ ${#launcher[@]} -gt 0 ]; then
    for p in $(descendants "$launcher_pid"); do
      if [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "$comm" ]; then program_pid=$p; fi
    done
  fi
  rest_line=
  if [ "$round" -eq "$rounds" ]; then
    sleep "$rest_seconds"
    local web own_rss web_rss web_pss names
    # The web view's processes; the worker the program starts is no part of it.
    mapfile -t web < <(for p in $(descendants "$program_pid"); do
      [ "$(cat "/proc/$p/comm" 2>/dev/null)" = velquarin-worke ] || echo "$p"
    done)
    own_rss=$(sum_kb status VmRSS "$program_pid")
    web_rss=$(sum_kb status VmRSS "${web[@]}")
    web_pss=$(sum_kb smaps_rollup Pss "${web[@]}")
    names=$(for p in "${web[@]}"; do cat "/proc/$p/comm" 2>/dev/null; done | sort | uniq -c |
      awk '{printf "%s%s x%s", sep, $2, $1; sep=", "}')
    rest_line="$own_rss $(sum_kb smaps_rollup Pss "$program_pid") $web_rss $web_pss ${names:-none}"
  fi
  kill -TERM "$program_pid"
  wait "$launcher_pid" || true
  program_pid=
}

program_paints=()
bare_paints=()
for round in $(seq 1 "$rounds"); do
  # Alternately first, so that neither always starts on a machine the other just warmed.
  order=(program bare)
  if [ $((round % 2)) -eq 0 ]; then order=(bare program); fi
  for kind in "${order[@]}"; do
    run_one "$kind" "$round"
    if [ "$kind" = program ]; then
      program_paints+=("$paint")
      program_rest=${rest_line:-${program_rest:-}}
    else
      bare_paints+=("$paint")
      bare_rest=${rest_line:-${bare_rest:-}}
    fi
  done
done

# median and spread (smallest to largest) of the numbers given.
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
spread() { printf '%s\n' "$@" | sort -n | awk 'NR==1 {lo=$1} {hi=$1} END {print lo "-" hi}'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
pm=$(median "${program_paints[@]}")
bm=$(median "${bare_paints[@]}")
echo "first paint after the process start, $rounds rounds each, started alternately:"
echo "  the program:     median ${pm} ms, spread $(spread "${program_paints[@]}") ms (${program_paints[*]})"
echo "  the bare window: median ${bm} ms, spread $(spread "${bare_paints[@]}") ms (${bare_paints[*]})"
awk -v p="$pm" -v b="$bm" 'BEGIN { r = b > 0 ? p / b : 0;
  printf "  ratio %.3f; aim: at most 1.05 (%s)\n", r, r <= 1.05 ? "met" : "missed" }'
read -r p_rss p_pss p_web_rss p_web_pss p_names <<<"$program_rest"
read -r b_rss b_pss b_web_rss b_web_pss b_names <<<"$bare_rest"
printf 'resident memory at rest (%ss after the first paint, the last round):\n' "$rest_seconds"
printf '  the program:     UI process RSS %s MiB, PSS %s MiB; web view processes RSS %s MiB, PSS %s MiB (%s)\n' \
  "$(mib "$p_rss")" "$(mib "$p_pss")" "$(mib "$p_web_rss")" "$(mib "$p_web_pss")" "$p_names"
printf '  the bare window: UI process RSS %s MiB, PSS %s MiB; web view processes RSS %s MiB, PSS %s MiB (%s)\n' \
  "$(mib "$b_rss")" "$(mib "$b_pss")" "$(mib "$b_web_rss")" "$(mib "$b_web_pss")" "$b_names"
awk -v p="$p_rss" -v b="$b_rss" 'BEGIN { d = (p - b) / 1024;
  printf "  UI process difference %+.1f MiB; aim: at most 10 MB (%s)\n", d, (p - b) * 1024 <= 10000000 ? "met" : "missed" }'
