#!/usr/bin/env bash
# The program's start-up against a bare WebKitGTK window (bench/bare_webview.c) with the program's own web view
# settings that loads the same three page files from the page folder as built, the two started alternately on a
# virtual display of their own: the time from the process's start to the dashboard page's first painted frame
# (each logs it with the milliseconds since its process started), and the resident memory of the UI process, and
# apart of the web view's processes, at rest (VQ_STARTUP_REST seconds after the first paint), in every round.
# Figures are medians of all rounds with their smallest and largest, each beside the bare window's of the same
# run, with the machine's load at the start and the end.
# The program launches its web engine's process with its shell, so that the launch runs beside the start's steps
# before its window; the bare window has no steps before its window, and the launch begins with its page's load.
# Aim: the program's first paint within 1.1 x the bare window's (medians), its UI process at rest within 10 MB of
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

# run_one KIND ROUND: starts the program or the bare window, waits for its first paint (into $paint), measures it
# at rest (into $rest_line: UI RSS, UI PSS, web RSS, web PSS in kB, the web processes' names), then ends it.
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
  if [ "$rest_seconds" -gt 0 ]; then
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

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
program_paints=()
bare_paints=()
program_rests=()
bare_rests=()
for round in $(seq 1 "$rounds"); do
  # Alternately first, so that neither always starts on a machine the other just warmed.
  order=(program bare)
  if [ $((round % 2)) -eq 0 ]; then order=(bare program); fi
  for kind in "${order[@]}"; do
    run_one "$kind" "$round"
    if [ "$kind" = program ]; then
      program_paints+=("$paint")
      program_rests+=("$rest_line")
    else
      bare_paints+=("$paint")
      bare_rests+=("$rest_line")
    fi
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# median and spread (smallest to largest) of the numbers given.
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
spread() { printf '%s\n' "$@" | sort -n | awk 'NR==1 {lo=$1} {hi=$1} END {print lo "-" hi}'; }
# Field N (1-based) of every rest line, in MiB with one decimal.
field_mib() {
  local n=$1
  shift
  for line in "$@"; do awk -v n="$n" '{ printf "%.1f\n", $n / 1024 }' <<<"$line"; done
}
# "median (min-max)" of the numbers given.
figure() { echo "$(median "$@") ($(spread "$@"))"; }
# The per-round ratios or differences of two equally long lists: "ratio a b" prints a[i]/b[i] for each i.
pairwise() {
  local op=$1
  shift
  local half=$(($# / 2)) i
  local -a all=("$@")
  for ((i = 0; i < half; i++)); do
    awk -v a="${all[$i]}" -v b="${all[$((i + half))]}" -v op="$op" \
      'BEGIN { if (op == "ratio") printf "%.3f\n", (b > 0 ? a / b : 0); else printf "%.1f\n", a - b }'
  done
}

echo "load average (1, 5, 15 min): $load_before at the start, $load_after at the end ($(nproc) cores)"
pm=$(median "${program_paints[@]}")
bm=$(median "${bare_paints[@]}")
echo "first paint after the process start in ms, $rounds rounds each, started alternately: median (min-max)"
echo "  the program:     $(figure "${program_paints[@]}") (${program_paints[*]})"
echo "  the bare window: $(figure "${bare_paints[@]}") (${bare_paints[*]})"
mapfile -t paint_ratios < <(pairwise ratio "${program_paints[@]}" "${bare_paints[@]}")
awk -v p="$pm" -v b="$bm" -v rounds="$(figure "${paint_ratios[@]}")" 'BEGIN { r = b > 0 ? p / b : 0;
  printf "  ratio of the medians %.3f; per round %s; aim: at most 1.1 (%s)\n", r, rounds, r <= 1.1 ? "met" : "missed" }'
if [ "$rest_seconds" -gt 0 ]; then
  mapfile -t p_rss < <(field_mib 1 "${program_rests[@]}")
  mapfile -t b_rss < <(field_mib 1 "${bare_rests[@]}")
  mapfile -t p_pss < <(field_mib 2 "${program_rests[@]}")
  mapfile -t b_pss < <(field_mib 2 "${bare_rests[@]}")
  mapfile -t p_web < <(field_mib 3 "${program_rests[@]}")
  mapfile -t b_web < <(field_mib 3 "${bare_rests[@]}")
  printf 'resident memory in MiB at rest (%ss after the first paint), every round: median (min-max)\n' "$rest_seconds"
  echo "  the program:     UI process RSS $(figure "${p_rss[@]}"), PSS $(figure "${p_pss[@]}"); web view processes RSS $(figure "${p_web[@]}") ($(cut -d' ' -f5- <<<"${program_rests[0]}"))"
  echo "  the bare window: UI process RSS $(figure "${b_rss[@]}"), PSS $(figure "${b_pss[@]}"); web view processes RSS $(figure "${b_web[@]}") ($(cut -d' ' -f5- <<<"${bare_rests[0]}"))"
  mapfile -t rss_diffs < <(pairwise diff "${p_rss[@]}" "${b_rss[@]}")
  d=$(awk -v p="$(median "${p_rss[@]}")" -v b="$(median "${b_rss[@]}")" 'BEGIN { printf "%+.1f", p - b }')
  awk -v d="$d" -v rounds="$(figure "${rss_diffs[@]}")" 'BEGIN {
    printf "  UI process difference of the medians %s MiB; per round %s MiB; aim: at most 10 MB (%s)\n", d, rounds,
      d * 1048576 <= 10000000 ? "met" : "missed" }'
fi
