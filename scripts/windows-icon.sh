#!/usr/bin/env bash
# Makes agent.exe's icon, cmd/agent/windows/icon.ico, from its drawing
# icon.svg beside it: each size Windows asks for (the taskbar, the window's
# corner, Explorer's views, at 100 to 250 % scaling) drawn from the SVG, and
# 256 px stored as PNG, as Windows Vista and later read it. Run it after
# changing the drawing and commit both files; the build only reads the .ico.
# Needs librsvg2-bin and icoutils.
set -eEuo pipefail
trap 'echo "windows-icon: falló «$BASH_COMMAND» (línea $LINENO, estado $?)" >&2' ERR
cd "$(dirname "$0")/../cmd/agent/windows"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
small=()
for size in 16 20 24 32 40 48 64; do
  rsvg-convert -w "$size" -h "$size" icon.svg -o "$tmp/$size.png"
  small+=("$tmp/$size.png")
done
rsvg-convert -w 256 -h 256 icon.svg -o "$tmp/256.png"
icotool -c -o icon.ico "${small[@]}" -r "$tmp/256.png"
icotool -l icon.ico
