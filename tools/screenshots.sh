#!/bin/sh
# The README's pictures of KeelstoneDesk, taken from the real program under
# Xvfb in English and Simplified Chinese with the demo datastore and a
# volume of 20,000 small files; also times the copy-out of those files in
# the window and with the command line.
#   tools/screenshots.sh [BUILD-DIR]       (after a build; writes docs/screenshots/)
set -eu
BUILD=${1:-build}
OUT=docs/screenshots
SHOTS=$BUILD/tests/shell/keelstone-shots
mkdir -p "$OUT"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
"$SHOTS" --many-files "$WORK/many-files.img" 20000
for pair in "2 en" "0 zh"; do
  set -- $pair
  xvfb-run -a -s "-screen 0 1600x1000x24" "$SHOTS" "$OUT" "$1" "$2" "$BUILD/demo/demo-datastore.img" "$WORK/many-files.img"
done
mkdir "$WORK/cli-copy"
start=$(date +%s.%N)
"$BUILD/cli/keelstone" cp -r "$WORK/many-files.img" /Root "$WORK/cli-copy" 2>/dev/null
end=$(date +%s.%N)
awk -v a="$start" -v b="$end" 'BEGIN { printf "command-line copy-out of Root: %.2f s\n", b - a }'
