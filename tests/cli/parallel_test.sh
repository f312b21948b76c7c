#!/usr/bin/env bash
# The README's GNU parallel recipe over a few files, one of them bad: the
# joblog holds each job's exit code, --resume-failed runs only the failed job
# again once its file is good, and every output equals a single run's, byte
# for byte. Exits 77 (skipped) when GNU parallel is not installed.
#
#   parallel_test.sh SKYLOOM_BATCH
set -uo pipefail

batch=$(realpath "$1")
command -v parallel >/dev/null || { echo "SKIPPED: GNU parallel is not installed" >&2; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }

tmp=$(mktemp -d /tmp/skyloom-parallel.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp" || exit 1
mkdir night out single
for k in 1 2 3 4; do
  w=$((25 + k * 9)) h=$((18 + k * 4))
  { printf 'P6\n%d %d\n255\n' "$w" "$h"; head -c $((w * h * 3)) /dev/urandom; } >"seed$k.ppm"
  "$batch" --color off --curve off "seed$k.ppm" "night/frame$k.fits" 2>/dev/null || fail "cannot make input $k"
done
cp night/frame1.fits good.fits
echo "not an image" >night/frame1.fits
printf 'saturation = on\nsaturation-factor = 1.40\nband = mid-high\n' >night.txt

# The recipe, as the README gives it (with skyloom-batch found on PATH).
export PATH=$(dirname "$batch"):$PATH
recipe() {
  parallel --will-cite --joblog night.log --resume-failed \
    skyloom-batch --settings night.txt --manifest night.jsonl {} out/{/.}.png ::: night/*.fits
}

recipe 2>run1.err
status=$?
[ "$status" -eq 1 ] || { cat run1.err >&2; fail "parallel ended with $status, not 1 (one failed job)"; }
# Exitval is the joblog's seventh column; the command its ninth onwards.
exitval() { awk -F'\t' -v f="night/$1.fits" 'NR > 1 && index($9, " " f " ") { v = $7 } END { print v }' night.log; }
[ "$(exitval frame1)" = 1 ] || { cat night.log >&2; fail "the bad file's job is not logged with exit code 1"; }
for k in 2 3 4; do [ "$(exitval "frame$k")" = 0 ] || fail "frame$k's job is not logged with exit code 0"; done
[ ! -e out/frame1.png ] || fail "the bad file left an output"
[ "$(wc -l <night.jsonl)" -eq 4 ] || fail "the manifest does not hold 4 lines"

# Resume once the bad file is replaced: only that job runs again.
cp good.fits night/frame1.fits
stamp=$(stat -c %y out/frame2.png)
sleep 0.05
recipe 2>run2.err || { cat run2.err >&2; fail "the resumed run failed"; }
[ "$(exitval frame1)" = 0 ] || { cat night.log >&2; fail "the resumed job is not logged with exit code 0"; }
[ "$(grep -c 'night/frame2.fits' night.log)" -eq 1 ] || fail "a job that succeeded ran again"
[ "$(stat -c %y out/frame2.png)" = "$stamp" ] || fail "frame2.png was written again"
[ "$(wc -l <night.jsonl)" -eq 5 ] || fail "the manifest does not hold 5 lines"

for k in 1 2 3 4; do
  "$batch" --settings night.txt "night/frame$k.fits" "single/frame$k.png" 2>/dev/null || fail "single run $k"
  cmp -s "out/frame$k.png" "single/frame$k.png" || fail "frame$k.png differs from a single run"
done
echo "parallel: 4 jobs, one failed and resumed, outputs identical to single runs"
