#!/usr/bin/env bash
# Renders the product mark (lime rounded square, italic serif "M" in near-black) into the
# icon set. Needs ImageMagick (apt-get install imagemagick) and a serif italic font.
set -euo pipefail
cd "$(dirname "$0")"
convert_bin=/usr/bin/convert
font=$(fc-match -f '%{file}' 'Georgia:italic' 2>/dev/null || true)
[ -n "$font" ] || font=$(fc-match -f '%{file}' 'serif:italic')
svg() {
  cat <<SVG
<svg xmlns="http://www.w3.org/2000/svg" width="$1" height="$1" viewBox="0 0 16 16">
<rect width="16" height="16" rx="4" fill="#c5e063"/>
</svg>
SVG
}
render() {  # size output
  local size=$1 out=$2
  svg "$size" | "$convert_bin" -background none -density 384 svg:- -resize "${size}x${size}" \
    \( -density 72 -size "${size}x${size}" xc:none -font "$font" -pointsize "$(echo "$size*11/16" | bc -l)" \
       -fill '#141414' -gravity center -annotate +0+"$(echo "$size*0.9/16" | bc -l)" 'M' \) \
    -composite -define png:color-type=6 "PNG32:$out"
}
render 32 32x32.png
render 128 128x128.png
render 256 128x128@2x.png
render 256 icon-256.png
"$convert_bin" 32x32.png 128x128.png icon-256.png icon.ico
png2icns_bin=$(command -v png2icns || true)
if [ -n "$png2icns_bin" ]; then "$png2icns_bin" icon.icns 128x128.png icon-256.png >/dev/null; else
  "$convert_bin" icon-256.png icon.icns; fi
rm -f icon-256.png
