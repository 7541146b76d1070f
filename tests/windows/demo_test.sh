#!/usr/bin/env bash
# qv270k.exe --no-gui --no-browser --demo under Wine: its banner, the page,
# and one exchange each with the simulated analyzer's text line (streamed and
# logged into the profile's Documents\QV270K_Logs), Modbus slave and HART
# device.   demo_test.sh WINDOWS_BIN OUT      (WINEPREFIX set)
set -uo pipefail
bin=$1
out=$2
run="$(dirname "$0")/wine-run.sh"
mkdir -p "$out"
passed=0
failed=0
check() {  # check NAME COMMAND...
  if "${@:2}"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $1" >&2; fi
}
api() { curl -s --max-time 30 -X "$1" "http://127.0.0.1:8200$2"; }
has() { grep -qF "$1" <<<"$2" || { echo "  got: $2" >&2; false; }; }

"$run" "$bin/qv270k.exe" --no-gui --no-browser --demo > "$out/stdout.txt" 2>&1 &
tool=$!
end=$((SECONDS + 120))
until [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:8200/)" = 200 ] || [ $SECONDS -gt $end ]; do
  sleep 0.2
done
check "the banner" grep -q "^QV-270-K Tool starting at http://localhost:8200" "$out/stdout.txt"
check "the page" test "$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 http://127.0.0.1:8200/)" = 200

check "text: connect" has '"success":true' "$(api POST '/api/connect?port=demo:text&mode=usb')"
check "text: logging starts" has '"is_logging":true' "$(api POST /api/log/start)"
api POST '/api/stream/start?interval=1' >/dev/null
end=$((SECONDS + 60))
until has '"record_count":' "$(api GET /api/log/status)" 2>/dev/null &&
      ! has '"record_count":0' "$(api GET /api/log/status)" 2>/dev/null || [ $SECONDS -gt $end ]; do
  sleep 0.5
done
api POST /api/stream/stop >/dev/null
status=$(api POST /api/log/stop)
check "text: a measurement is logged" test -n "$(grep -o '"record_count":[1-9]' <<<"$status")"
# The file this run wrote, by the name the logger reports: the prefix outlives
# the run, so the folder may hold older logs.
reported=$(grep -o '"file_path":"[^"]*"' <<<"$status")
name=${reported%\"}
name=${name##*\\}
check "text: the logger names its file" has '\\Documents\\QV270K_Logs\\qv270k_log_' "$reported"
csv=
case "$name" in
  qv270k_log_*.csv) csv=$(ls "$WINEPREFIX"/drive_c/users/*/Documents/QV270K_Logs/"$name" 2>/dev/null | head -1) ;;
esac
check "text: the log is in the profile's Documents folder" test -n "$csv"
check "text: its lines end in CR LF" test "$(head -c 200 "$csv" | grep -c $'\r$')" -ge 1
api POST /api/disconnect >/dev/null

check "modbus: connect" has '"success":true' "$(api POST '/api/connect?port=demo:modbus&mode=modbus')"
modbus=$(api POST /api/modbus/read)
check "modbus: a measurement is read" has '"water_cut_pct"' "$modbus"
api POST /api/disconnect >/dev/null

check "hart: connect" has '"success":true' "$(api POST '/api/hart/connect?port=demo:hart')"
hart=$(api POST /api/hart/cmd/0)
check "hart: command 0 is answered" test -z "$(grep -o '"error":"[^"]' <<<"$hart")" -a -n "$hart"
api POST /api/hart/disconnect >/dev/null

kill "$tool" 2>/dev/null
wait "$tool" 2>/dev/null
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
