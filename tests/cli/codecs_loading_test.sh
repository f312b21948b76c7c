#!/usr/bin/env bash
# Neither program links OpenCV's raster codecs: a FITS-only batch run never
# loads them (nor GDAL, which Debian's codecs bring), and the window's help
# neither; the first raster output loads them.
# Usage: codecs_loading_test.sh SKYLOOM_BATCH SKYLOOM
set -euo pipefail
batch=$1
window=$2
codecs='libopencv_imgcodecs|libgdal|libskyloom_codecs'
status=0
for exe in "$batch" "$window"; do
  if ldd "$exe" | grep -E "$codecs"; then
    echo "FAIL: $exe links the codecs"
    status=1
  fi
done
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'P2\n5 3\n255\n0 30 60 90 120\n150 180 210 240 255\n1 2 3 4 5\n' >"$dir/in.pgm"
"$batch" "$dir/in.pgm" "$dir/in.fits" 2>/dev/null

# The loader's log goes to files of its own: the tool holds back standard
# error while it works on a file.
loaded() {  # NAME COMMAND...
  local log=$dir/$1
  shift
  LD_DEBUG=files LD_DEBUG_OUTPUT=$log "$@" >/dev/null 2>&1
  cat "$log".* | grep -oE "file=[^ ]*($codecs)[^ ]*" | sort -u || true
}
fits=$(loaded fits "$batch" --desaturate-stars on --saturation on --background on "$dir/in.fits" "$dir/out.fits")
if [ -n "$fits" ] || [ ! -s "$dir/out.fits" ]; then
  echo "FAIL: FITS to FITS loaded: $fits"
  status=1
fi
help=$(loaded help "$window" --help)
if [ -n "$help" ]; then
  echo "FAIL: skyloom --help loaded: $help"
  status=1
fi
png=$(loaded png "$batch" "$dir/in.fits" "$dir/out.png")
if ! grep -q libopencv_imgcodecs <<<"$png" || [ ! -s "$dir/out.png" ]; then
  echo "FAIL: FITS to PNG did not load the codecs: $png"
  status=1
fi
[ $status -eq 0 ] && echo "the codecs load only for rasters"
exit $status
