#!/usr/bin/env bash
# The control window under Xvfb and Wine, in a Wine prefix of its own with a
# virtual desktop (so that Wine draws the title bar) and a stand-in browser:
# the window's title, fixed size, content and centring; the browser asked for
# once about 1500 ms after the window appeared and again on every press of
# "Open in Browser"; "Stop && Exit" ending the tool with port 8200 free again
# while the browsers it started still run; with port 8200 taken, the status
# line telling why nothing is served. The screenshots stay in OUT.
#   window_test.sh WINDOWS_BIN OUT      (run inside xvfb-run)
set -uo pipefail
bin=$1
out=$2
run="$(dirname "$0")/wine-run.sh"
mkdir -p "$out"
export WINEPREFIX="$out/wine"
passed=0
failed=0
check() {  # check NAME COMMAND...
  if "${@:2}"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $1" >&2; fi
}
winpath() { echo "Z:${1//\//\\}"; }

urls="$out/urls.txt"
rm -f "$urls" "$out/control_window.png"
export QV_URL_LOG
QV_URL_LOG=$(winpath "$urls")
"$run" reg add 'HKLM\Software\Classes\http\shell\open\command' /ve /f \
  /d "\"$(winpath "$bin/url_standin.exe")\" \"%1\"" >/dev/null 2>&1
"$run" reg delete 'HKLM\Software\Classes\http\shell\open\ddeexec' /f >/dev/null 2>&1
"$run" reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
"$run" reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1280x1024 /f >/dev/null 2>&1
# The desktop comes with the prefix's server: a fresh one takes the settings.
wineserver -k >/dev/null 2>&1
wineserver -w >/dev/null 2>&1

"$run" "$bin/qv270k.exe" &
tool=$!
appeared=$("$run" "$bin/window_probe.exe" wait | awk '/^appeared/ {print $2}' | tr -d '\r')
check "the window appears" test -n "$appeared"
if [ -z "$appeared" ]; then
  kill "$tool"
  echo "$passed passed, $failed failed"
  exit 1
fi

lines() { [ -f "$urls" ] && wc -l < "$urls" || echo 0; }
wait_lines() {  # wait_lines N SECONDS
  local end=$((SECONDS + $2))
  while [ "$(lines)" -lt "$1" ] && [ $SECONDS -lt $end ]; do sleep 0.1; done
}
wait_lines 1 30
sleep 3  # time for a second, wrong request to show
check "the browser is asked for once by itself" test "$(lines)" -eq 1
first=$(awk 'NR == 1 {print $1}' "$urls")
delay=$((first - appeared))
echo "browser asked for ${delay} ms after the window appeared"
check "the browser is asked for about 1500 ms after the window appeared" \
  test "$delay" -ge 1300 -a "$delay" -le 8000
check "the browser is given the page's address" test "$(awk 'NR == 1 {print $2}' "$urls" | tr -d '\r')" = "http://localhost:8200"

describe=$("$run" "$bin/window_probe.exe" describe | tr -d '\r')
echo "$describe" > "$out/window.txt"
field() { echo "$describe" | awk -v k="$1" '$1 == k {$1 = ""; sub(/^ /, ""); print; exit}'; }
check "the title" test "$(field title)" = "QV-270-K Tool"
check "no sizing border" test "$(field sizable)" = 0
check "no maximize box" test "$(field maximizable)" = 0
for control in "Static|QV-270-K Tool" "Static|Server running on port 8200" "Button|Open in Browser" "Button|Stop && Exit"; do
  check "shows $control" grep -qF "control $control|" <<<"$describe"
done
read -r x y w h <<<"$(field outer)"
read -r sw sh <<<"$(field screen)"
check "centred by floor(W/2) - floor(w/2)" test "$x" -eq $((sw / 2 - w / 2)) -a "$y" -eq $((sh / 2 - h / 2))
import -window root "$out/control_window.png" 2>/dev/null
check "a screenshot is kept" test -s "$out/control_window.png"

check "the page is served meanwhile" test "$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 http://127.0.0.1:8200/)" = 200
"$run" "$bin/window_probe.exe" press "Open in Browser" >/dev/null
wait_lines 2 30
"$run" "$bin/window_probe.exe" press "Open in Browser" >/dev/null
wait_lines 3 30
check "each press opens the page again" test "$(lines)" -eq 3

"$run" "$bin/window_probe.exe" press "Stop && Exit" >/dev/null
end=$((SECONDS + 30))
while kill -0 "$tool" 2>/dev/null && [ $SECONDS -lt $end ]; do sleep 0.1; done
check "Stop && Exit ends the tool" test -n "$(kill -0 "$tool" 2>/dev/null || echo ended)"
# The stand-in browsers still run: had they inherited the listening socket,
# the port would still take connections.
curl -s -o /dev/null --max-time 5 http://127.0.0.1:8200/
check "port 8200 is free again" test $? -eq 7

kill "$tool" 2>/dev/null

# A tool that cannot serve keeps its window, whose status line says why in
# place of "Server running on port 8200"; Stop && Exit still ends it.
#   not_serving NAME EXPECTED_STATUS
not_serving() {
  "$run" "$bin/qv270k.exe" &
  tool=$!
  "$run" "$bin/window_probe.exe" wait >/dev/null
  local end=$((SECONDS + 30)) status=""
  while [ -z "$status" ] && [ $SECONDS -lt $end ]; do
    status=$("$run" "$bin/window_probe.exe" describe | tr -d '\r' | grep -F "control Static|Server not running: ")
    [ -n "$status" ] || sleep 0.2
  done
  echo "$status" > "$out/window_$1.txt"
  check "$1: the status line says so" grep -qF "control Static|Server not running: $2|" <<<"$status"
  import -window root "$out/control_window_$1.png" 2>/dev/null
  "$run" "$bin/window_probe.exe" press "Stop && Exit" >/dev/null
  end=$((SECONDS + 30))
  while kill -0 "$tool" 2>/dev/null && [ $SECONDS -lt $end ]; do sleep 0.1; done
  check "$1: Stop && Exit ends the tool" test -n "$(kill -0 "$tool" 2>/dev/null || echo ended)"
  kill "$tool" 2>/dev/null
}

# Port 8200 taken by another program.
node -e "require('net').createServer().listen(8200, '0.0.0.0')" &
holder=$!
end=$((SECONDS + 30))
until curl -s -o /dev/null --max-time 1 http://127.0.0.1:8200/; [ $? -ne 7 ] || [ $SECONDS -ge $end ]; do sleep 0.1; done
not_serving port_taken "cannot listen on 0.0.0.0:8200: the port is in use by another program (is the tool running already?)"
kill "$holder" 2>/dev/null

# MQTT asked for by the settings file, in a build without it.
settings="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/QV270K"
mkdir -p "$settings"
echo '{"url": "mqtt://localhost/plant"}' > "$settings/mqtt.json"
not_serving no_mqtt "MQTT is not available in this build"
rm -r "$settings"

wineserver -k >/dev/null 2>&1
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
