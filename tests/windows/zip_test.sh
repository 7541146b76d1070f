#!/usr/bin/env bash
# The zip a Windows user unpacks: every program, the page with its vendor
# copies and the README, and the unpacked programs start under Wine on their
# own (nothing they need is left outside the zip).
#   zip_test.sh ZIP OUT      (WINEPREFIX set)
set -uo pipefail
zip=$1
out=$2
run="$(dirname "$0")/wine-run.sh"
rm -rf "$out" && mkdir -p "$out"
failed=0
listing=$(unzip -l "$zip")
for entry in qv270k.exe qv270k-sim.exe "QV-270-K Tool (demo).exe" README.txt static/index.html static/js/main.js \
             static/vendor/uPlot.iife.min.js static/vendor/uPlot.min.css; do
  grep -qF "QV-270-K Tool/$entry" <<<"$listing" || { echo "FAILED: $entry is not in the zip" >&2; failed=1; }
done
unzip -q "$zip" -d "$out" || { echo "FAILED: the zip does not unpack" >&2; exit 1; }
folder="$out/QV-270-K Tool"
"$run" "$folder/qv270k-sim.exe" --help > "$out/sim.txt" 2>&1 ||
  { echo "FAILED: the unpacked qv270k-sim.exe --help" >&2; cat "$out/sim.txt" >&2; failed=1; }
grep -q "^usage: qv270k-sim" "$out/sim.txt" || { echo "FAILED: no usage from qv270k-sim.exe" >&2; failed=1; }
# The tool finds its page in the folder beside it.
"$run" "$folder/qv270k.exe" --no-gui --no-browser --demo > "$out/tool.txt" 2>&1 &
tool=$!
end=$((SECONDS + 120))
until [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:8200/)" = 200 ] || [ $SECONDS -gt $end ]; do
  sleep 0.2
done
curl -s --max-time 10 http://127.0.0.1:8200/ | grep -q "<title>" ||
  { echo "FAILED: the unpacked qv270k.exe serves no page" >&2; cat "$out/tool.txt" >&2; failed=1; }
kill "$tool" 2>/dev/null
wait "$tool" 2>/dev/null
[ "$failed" -eq 0 ] && echo "the zip holds the tool, the simulator, the launcher and the page"
exit "$failed"
