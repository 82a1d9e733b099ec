#!/bin/sh
# Regenerates the bundle icons from icon.svg. Needs rsvg-convert (librsvg2-bin), icotool
# (icoutils) and png2icns (icnsutils); only run by hand, the outputs are kept in the tree.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

render() { rsvg-convert --width "$1" --height "$1" icon.svg --output "$2"; }

render 32 32x32.png
render 128 128x128.png
render 256 128x128@2x.png
render 512 icon.png

for size in 16 24 32 48 64 128 256 512 1024; do
  render "$size" "$tmp/$size.png"
done

# Small sizes as bitmaps, 256 stored as PNG (as the format allows).
icotool --create --output icon.ico \
  "$tmp/16.png" "$tmp/24.png" "$tmp/32.png" "$tmp/48.png" "$tmp/64.png" \
  --raw="$tmp/256.png"

png2icns icon.icns "$tmp/16.png" "$tmp/32.png" "$tmp/48.png" "$tmp/128.png" \
  "$tmp/256.png" "$tmp/512.png" "$tmp/1024.png" >/dev/null
