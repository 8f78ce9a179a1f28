#!/usr/bin/env bash
# Draws the window icon (window-icon.jpg): a 1920 x 1920 baseline JPEG with full-resolution
# colour (no chroma subsampling), as the window's title bar and task bar scale it down.
# Run it once after changing the picture and commit the result; the build only embeds it.
# Needs ImageMagick (installed by scripts/bootstrap).
set -euo pipefail
cd "$(dirname "$0")"
convert -size 1920x1920 radial-gradient:'#3b4a6b'-'#10131c' \
  -fill none -stroke '#e8c872' -strokewidth 64 \
  -draw 'roundrectangle 360,560 1560,1360 96,96' \
  -fill '#e8c872' -stroke none \
  -draw 'rectangle 520,760 600,1160' -draw 'rectangle 680,760 760,1160' \
  -draw 'rectangle 840,760 920,1160' -draw 'rectangle 1000,760 1080,1160' \
  -draw 'rectangle 1160,760 1240,1160' -draw 'rectangle 1320,760 1400,1160' \
  -sampling-factor 1x1,1x1,1x1 -interlace none -quality 80 \
  -strip -type TrueColor jpeg:window-icon.jpg
