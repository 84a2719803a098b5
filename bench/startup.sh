#!/usr/bin/env bash
# The program's start-up: the time from the process's start to the dashboard page's first painted frame (the
# program logs it with the milliseconds since its process started), and the resident memory at rest of the
# program itself and, apart, of the web view's processes. Runs on a virtual display of its own.
# $1: the build folder that holds VelquarinDesktop.exe (built here when missing).
set -euo pipefail
build=${1:?usage: startup.sh <build folder>}
runs=${VQ_STARTUP_RUNS:-5}
rest_seconds=${VQ_STARTUP_REST:-3}
program="$build/VelquarinDesktop.exe"
if [ ! -x "$program" ]; then
  cmake --build "$build" --target velquarin_desktop --parallel "$(nproc)" >/dev/null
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

paints=()
for run in $(seq 1 "$runs"); do
  home="$work/run-$run"
  mkdir -p "$home/xdg"
  chmod 700 "$home/xdg"
  env -i PATH=/usr/bin:/bin HOME="$home" DISPLAY=":$display_number" XDG_RUNTIME_DIR="$home/xdg" NO_AT_BRIDGE=1 \
    APPDATA="$home/roaming" LOCALAPPDATA="$home/local" "${launcher[@]}" "$program" 2>"$home/err" >/dev/null &
  launcher_pid=$!
  program_pid=$launcher_pid
  paint=
  for _ in $(seq 1 600); do
    paint=$(sed -n 's/.*the page painted its first frame .*since_start_ms=\([0-9]*\).*/\1/p' "$home/err" | head -n1)
    [ -n "$paint" ] && break
    sleep 0.05
  done
  if [ -z "$paint" ]; then
    echo "startup: run $run: no first paint within 30 s"
    sed 's/^/  /' "$home/err" | tail -n 5
    exit 1
  fi
  paints+=("$paint")
  if [ ${#launcher[@]} -gt 0 ]; then
    for p in $(descendants "$launcher_pid"); do
      if [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "VelquarinDeskto" ]; then program_pid=$p; fi
    done
  fi
  if [ "$run" -eq "$runs" ]; then
    sleep "$rest_seconds"
    mapfile -t web < <(descendants "$program_pid")
    own_rss=$(sum_kb status VmRSS "$program_pid")
    own_pss=$(sum_kb smaps_rollup Pss "$program_pid")
    web_rss=$(sum_kb status VmRSS "${web[@]}")
    web_pss=$(sum_kb smaps_rollup Pss "${web[@]}")
    web_names=$(for p in "${web[@]}"; do cat "/proc/$p/comm" 2>/dev/null; done | sort | uniq -c | awk '{printf "%s%s x%s", sep, $2, $1; sep=", "}')
  fi
  kill -TERM "$program_pid"
  wait "$launcher_pid" || true
  program_pid=
done

sorted=$(printf '%s\n' "${paints[@]}" | sort -n)
median=$(echo "$sorted" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
best=$(echo "$sorted" | head -n1)
echo "first paint after the process start: median ${median} ms, best ${best} ms over $runs runs (${paints[*]} ms); aim: under 500 ms"
printf 'resident memory at rest (%ss after the first paint):\n' "$rest_seconds"
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
printf '  the program:            RSS %s MiB, PSS %s MiB\n' "$(mib "$own_rss")" "$(mib "$own_pss")"
printf '  the web view processes: RSS %s MiB, PSS %s MiB (%s)\n' "$(mib "$web_rss")" "$(mib "$web_pss")" \
  "${web_names:-none}"
