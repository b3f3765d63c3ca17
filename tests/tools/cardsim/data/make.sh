#!/usr/bin/env bash
# Remakes the BMP files the display-dib tests read, with ImageMagick (Debian package imagemagick): one picture
# of 60x40 pixels at 1, 4, 8 and 24 bits, and at 8 bits RLE-compressed. ImageMagick writes no RLE4.
set -euo pipefail
cd "$(dirname "$0")"
convert=/usr/bin/convert
$convert -size 60x40 gradient:yellow-navy -fill red -draw "circle 30,20 30,6" -fill white -draw "rectangle 3,3 15,10" \
  -strip /tmp/display-dib-base.png
$convert /tmp/display-dib-base.png -monochrome BMP3:mono.bmp
$convert /tmp/display-dib-base.png -colors 16 -type Palette -compress None BMP3:colours16.bmp
$convert /tmp/display-dib-base.png -colors 100 -type Palette -compress None BMP3:colours100.bmp
$convert /tmp/display-dib-base.png -colors 100 -type Palette -compress RLE BMP3:colours100-rle8.bmp
$convert /tmp/display-dib-base.png -type TrueColor BMP3:truecolour.bmp
rm /tmp/display-dib-base.png
# The 16 colours of the planar driver in 8x8 squares, which it shows exactly, at 24 bits.
squares=()
colours=(000000 800000 008000 808000 000080 800080 008080 808080 C0C0C0 FF0000 00FF00 FFFF00 0000FF FF00FF 00FFFF FFFFFF)
for i in "${!colours[@]}"; do
  x=$((i % 8 * 8)) y=$((i / 8 * 8))
  squares+=(-fill "#${colours[i]}" -draw "rectangle $x,$y $((x + 7)),$((y + 7))")
done
$convert -size 64x16 xc:black "${squares[@]}" -strip -type TrueColor BMP3:exact16.bmp
