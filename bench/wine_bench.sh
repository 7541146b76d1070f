#!/usr/bin/env bash
# The Windows program under Wine beside the Linux program, measured alike:
# start to the first answered GET / (curl polling the port) and resident
# memory while idle 3 s later. Needs port 8200 free (run it in a network
# namespace of its own, as ./test runs). Wine's own server process is started
# once beforehand, as it is on a desktop where Wine already runs; its memory
# is shown apart.
#   bench/wine_bench.sh [runs]        (the Linux program of bench/run's build, the Windows one ./test makes)
set -uo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-5}
linux_tool="$top/build/bench/app/qv270k"
windows_tool="$top/build/mingw/bin/qv270k.exe"
export WINEPREFIX="$top/build/mingw/wine"
run="$top/tests/windows/wine-run.sh"

now_ms() { date +%s%3N; }
rss_mib() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$1/status" 2>/dev/null; }

# start_ms PROGRAM...: prints "ms pid" once GET / is answered
measure() {
  local start pid
  start=$(now_ms)
  "$@" --no-gui --no-browser >/dev/null 2>&1 &
  pid=$!
  until [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 http://127.0.0.1:8200/)" = 200 ]; do
    if [ $(($(now_ms) - start)) -gt 60000 ]; then echo "no answer within 60 s" >&2; kill "$pid"; exit 1; fi
    sleep 0.005
  done
  echo "$(($(now_ms) - start)) $pid"
}

report() {  # report LABEL PROGRAM...
  local label=$1 times=() pid=0 ms rss
  shift
  for _ in $(seq "$runs"); do
    read -r ms pid <<<"$(measure "$@")"
    times+=("$ms")
    if [ ${#times[@]} -lt "$runs" ]; then kill "$pid"; wait "$pid" 2>/dev/null; fi
  done
  sleep 3
  rss=$(rss_mib "$pid")
  kill "$pid"; wait "$pid" 2>/dev/null
  sorted=$(printf '%s\n' "${times[@]}" | sort -n | tr '\n' ' ')
  median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}')
  printf '%-8s start to first answered GET /  median %5s ms  (%s)   idle resident memory %s MiB\n' \
    "$label" "$median" "${sorted% }" "$rss"
  # The same as figures for bench/run.
  echo "FIGURE|$label: start to first answered GET / (median)|$median|ms|-|0"
  echo "FIGURE|$label: idle resident memory|$rss|MiB|-|0"
}

# A Wine server left from an earlier run may live in another network
# namespace, where the program would listen out of reach.
wineserver -k >/dev/null 2>&1 || true
"$run" cmd /c exit >/dev/null 2>&1   # the prefix and Wine's server, ready
report Linux "$linux_tool"
report Wine "$run" "$windows_tool"
# This prefix's server: the one working in the folder named after the
# prefix's device and inode.
server_dir=$(printf '/tmp/.wine-%d/server-%x-%x' "$(id -u)" "$(stat -c %d "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")
for pid in $(pgrep -x wineserver); do
  if [ "$(readlink "/proc/$pid/cwd")" = "$server_dir" ]; then
    printf '         Wine server process: %s MiB\n' "$(rss_mib "$pid")"
  fi
done
