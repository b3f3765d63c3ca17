#!/usr/bin/env bash
# cardsim planar-dib on BMP files a standard image tool writes (1, 4, 8 and 24 bits, RLE8): every file of the
# 16 colours shows exactly, and every file saved back, uncompressed or RLE4, from the screen or the bitmap,
# reads back in the same tool to the pixels on the screen. The RLE4 files it saved show the same again.
set -euo pipefail
cardsim=$(realpath "$1")
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"

colours=(000000 800000 008000 808000 000080 800080 008080 808080 C0C0C0 FF0000 00FF00 FFFF00 0000FF FF00FF 00FFFF FFFFFF)
RANDOM=7
draw=(-size 203x61 xc:black)
for ((x = 0; x < 203; x += w)); do
  w=$((RANDOM % 9 + 1))
  for ((y = 0; y < 61; y += h)); do
    h=$((RANDOM % 20 + 1))
    draw+=(-fill "#${colours[RANDOM % 16]}" -draw "rectangle $x,$y $((x + w - 1)),$((y + h - 1))")
  done
done
convert "${draw[@]}" image.png
convert image.png -type truecolor -compress none BMP3:p24.bmp
convert image.png -type palette -compress none BMP3:p8.bmp
convert image.png -type palette -colors 16 -compress none BMP3:p4.bmp
convert image.png -monochrome -compress none BMP3:p1.bmp
convert image.png -type palette -compress RLE BMP3:r8.bmp

differ() { compare -metric AE "$1" "$2" null: 2>&1 || true; }
for f in p24 p8 p4 p1 r8; do
  "$cardsim" planar-dib "$f.bmp" --out screen.png > log || { cat log; exit 1; }
  convert screen.png -crop 203x61+0+0 +repage shown.png
  n=$(differ shown.png "$f.bmp")
  [ "$n" = 0 ] || { echo "$f.bmp: $n pixels shown differ from the file"; exit 1; }
  for via in screen bitmap; do
    for rle in "" --rle; do
      "$cardsim" planar-dib "$f.bmp" --out screen.png --via "$via" --save back.bmp $rle > log || { cat log; exit 1; }
      n=$(differ shown.png back.bmp)
      [ "$n" = 0 ] || { echo "$f.bmp via $via $rle: $n pixels saved differ from the screen"; exit 1; }
      if [ -n "$rle" ]; then
        "$cardsim" planar-dib back.bmp --out again.png > log || { cat log; exit 1; }
        convert again.png -crop 203x61+0+0 +repage again-shown.png
        n=$(differ shown.png again-shown.png)
        [ "$n" = 0 ] || { echo "$f.bmp via $via: the saved RLE4 file shows $n pixels differently"; exit 1; }
      fi
    done
  done
done
echo "planar-dib: 5 files shown, 20 saved and read back"
