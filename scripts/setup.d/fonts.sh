#!/usr/bin/env bash
# Puts the fonts the application bundles into apps/client/qml/fonts/files: the Outfit and Source
# Sans 3 faces from their npm packages, the Noto colour emoji face, and two static instances (outlined and filled) of the
# variable Material Symbols Rounded font, since this Qt cannot pick a variable font's fill axis.
# The build cuts both to the icons the sources name (apps/client/qml/fonts/subset_icons.py).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
src="$root/apps/client/qml/fonts/node_modules"
out="$root/apps/client/qml/fonts/files"
mkdir -p "$out"

if [ ! -d "$src/@expo-google-fonts/outfit" ]; then
  (cd "$root/apps/client/qml/fonts" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi

copy() { # package-relative path, target name
  if [ ! -f "$out/$2" ] || [ "$src/$1" -nt "$out/$2" ]; then cp "$src/$1" "$out/$2"; fi
}
for w in 400Regular 500Medium 600SemiBold 700Bold; do
  copy "@expo-google-fonts/outfit/$w/Outfit_$w.ttf" "Outfit-$w.ttf"
  copy "@expo-google-fonts/source-sans-3/$w/SourceSans3_$w.ttf" "SourceSans3-$w.ttf"
done

# The colour emoji face the stickers are drawn in, from the system package (scripts/packages/shell.apt).
emoji=/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf
if [ ! -f "$out/NotoColorEmoji.ttf" ] || [ "$emoji" -nt "$out/NotoColorEmoji.ttf" ]; then cp "$emoji" "$out/NotoColorEmoji.ttf"; fi

symbols="$src/material-symbols/material-symbols-rounded.woff2"
instance() { # fill (0 or 1), target name, family name
  [ -f "$out/$2" ] && [ "$out/$2" -nt "$symbols" ] && return 0
  echo "setup: making $2"
  /usr/bin/python3 - "$symbols" "$1" "$out/$2" "$3" <<'PY'
import sys
from fontTools.ttLib import TTFont
from fontTools.varLib import instancer
src, fill, dst, family = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
font = TTFont(src)
static = instancer.instantiateVariableFont(font, {"FILL": fill, "wght": 400, "GRAD": 0, "opsz": 24})
static.flavor = None
name = static["name"]
for rec in list(name.names):
    if rec.nameID in (1, 16):
        name.setName(family, rec.nameID, rec.platformID, rec.platEncID, rec.langID)
    elif rec.nameID in (4,):
        name.setName(family + " Regular", rec.nameID, rec.platformID, rec.platEncID, rec.langID)
    elif rec.nameID == 6:
        name.setName(family.replace(" ", "") + "-Regular", rec.nameID, rec.platformID, rec.platEncID, rec.langID)
static.save(dst)
PY
}
instance 0 MaterialSymbolsRounded.ttf "Material Symbols Rounded"
instance 1 MaterialSymbolsRoundedFilled.ttf "Material Symbols Rounded Filled"
