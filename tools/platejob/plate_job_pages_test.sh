#!/usr/bin/env bash
# The plate job on pages made by outside tools, on the fast clock with small
# pages: an uncompressed page stored least significant bit first is exposed
# exactly; a Group 4 page whose data end at half its rows, an 8-bit page, a
# page wider than the drum and one longer than the carriage travels fail with
# the imager's error, exit non-zero, leave nothing running and leave the
# engine ready; the last two never expose a line. Needs PLATE_JOB_BUILD (the
# build to use) and libtiff's tools.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bin=${PLATE_JOB_BUILD:?}/bin
work=$(mktemp -d "${TMPDIR:-/tmp}/plate-job-pages-XXXXXX")
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work PLATE_JOB_TIMEOUT=300
failures=0
bad() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Nothing of a job may outlive it: no process runs from its work folder.
left_running() { pgrep -f "$work/plate-job-" >/dev/null 2>&1; }

# The job on $work/NAME.tif fails with a line matching PATTERN, exits
# non-zero and leaves nothing running; each further pattern must match a
# line of the output as well.
expect_failure() {
  local name=$1 pattern=$2 out more
  shift 2
  if out=$(PLATE_JOB_OUT=$work/out-$name "$top/scripts/plate-job" --small "$work/$name.tif" 2>&1); then
    bad "$name: the page was reported good: $out"
  else
    printf '%s\n' "$out" >"$work/out-$name.txt"
    grep -q "$pattern" <<<"$out" || bad "$name: no FAILED line with the imager's text: $out"
    for more in "$@"; do grep -q "$more" <<<"$out" || bad "$name: no line '$more': $out"; done
  fi
  if left_running; then bad "$name: processes left running"; fi
}

# A page the engine cannot expose is refused before its output starts: the
# board's record shows no line exposed.
unexposed='^plate-job: the engine: [0-9][0-9]* spin-ups, [0-9][0-9]* um of carriage travel, 0 lines exposed$'

# A refused page, whether the imager or the engine refuses it, leaves the
# engine ready: the engine's start, begun when the imager loaded its
# personality, runs to its end and no error state follows. A page the
# engine refuses asks for no plate and its states end on ENGINE_READY; when
# the imager refuses the page, the engine's end after its start alone asks
# for whatever plate the drum may hold to be taken off (the operator does).
engine_left_ready() {
  local name=$1 by=$2 last
  grep -q '^  engine state 0 ENGINE_READY$' "$work/out-$name.txt" ||
    bad "$name: the engine's start never ended ready: $(cat "$work/out-$name.txt")"
  if grep -q '^  engine state [0-9]* ERROR_' "$work/out-$name.txt"; then
    bad "$name: the engine was left in error: $(cat "$work/out-$name.txt")"
  fi
  [ "$by" = engine ] || return 0
  if grep -q '^  engine state 25 ' "$work/out-$name.txt"; then
    bad "$name: a plate never laid was asked to be taken off: $(cat "$work/out-$name.txt")"
  fi
  last=$(grep '^  engine state ' "$work/out-$name.txt" | tail -n 1)
  [ "$last" = '  engine state 0 ENGINE_READY' ] ||
    bad "$name: the engine's states end on '$last': $(cat "$work/out-$name.txt")"
}

"$bin/platejob" sample "$work/g4.tif" 1024 600 >/dev/null

echo "== uncompressed, least significant bit first"
tiffcp -c none -f lsb2msb -r 7 "$work/g4.tif" "$work/lsb.tif"
if out=$(PLATE_JOB_OUT=$work/out-lsb "$top/scripts/plate-job" --small "$work/lsb.tif" 2>&1); then
  grep -q '^  capture equal$' <<<"$out" || bad "no 'capture equal': $out"
else
  bad "the job failed: $out"
fi
left_running && bad "processes left running after the good page"

echo "== Group 4, its data ending at half its rows"
python3 - "$work/g4.tif" "$work/cut.tif" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], 'rb').read())
e = '<' if data[:2] == b'II' else '>'
ifd = struct.unpack(e + 'I', data[4:8])[0]
n = struct.unpack(e + 'H', data[ifd:ifd + 2])[0]
counts = None
for i in range(n):
    at = ifd + 2 + 12 * i
    tag, typ, cnt = struct.unpack(e + 'HHI', data[at:at + 8])
    if tag == 279:
        assert cnt == 1, 'one strip expected'
        if typ == 3:
            v = struct.unpack(e + 'H', data[at + 8:at + 10])[0]
            data[at + 8:at + 10] = struct.pack(e + 'H', v // 2)
        else:
            v = struct.unpack(e + 'I', data[at + 8:at + 12])[0]
            data[at + 8:at + 12] = struct.pack(e + 'I', v // 2)
        counts = v
assert counts, 'no strip byte count'
open(sys.argv[2], 'wb').write(data)
PY
expect_failure cut 'plate-job: FAILED: imager error 2042: The image data end at line'
engine_left_ready cut imager

echo "== 8-bit grey"
python3 - "$work/grey.pgm" <<'PY'
import sys
w, h = 64, 16
open(sys.argv[1], 'wb').write(b'P5\n%d %d\n255\n' % (w, h) + bytes((x * 4) & 0xFF for y in range(h) for x in range(w)))
PY
ppm2tiff -R 2540 -c none "$work/grey.pgm" "$work/grey.tif"
expect_failure grey 'plate-job: FAILED: imager error 2003: File is not a bitmap'
engine_left_ready grey imager

echo "== wider than the drum"
python3 - "$work/wide.pbm" <<'PY'
import sys
w, h = 64000, 16
rows = b''.join(bytes([0x0F if (y + x) % 3 else 0xF0 for x in range(w // 8)]) for y in range(h))
open(sys.argv[1], 'wb').write(b'P4\n%d %d\n' % (w, h) + rows)
PY
ppm2tiff -R 2540 -c none "$work/wide.pbm" "$work/wide.tif"
expect_failure wide 'plate-job: FAILED: imager error 130: Image is wider than system/engine is configured to allow' \
  "$unexposed"
engine_left_ready wide engine

echo "== longer than the carriage travels"
python3 - "$work/long.pbm" <<'PY'
import sys
w, h = 64, 70000
open(sys.argv[1], 'wb').write(b'P4\n%d %d\n' % (w, h) + bytes([0x5A]) * (w // 8 * h))
PY
ppm2tiff -R 2540 -c none "$work/long.pbm" "$work/long.tif"
expect_failure long 'plate-job: FAILED: imager error 37409: The total ballscrew travel requested exceeds the maximum' \
  "$unexposed"
engine_left_ready long engine

[ "$failures" = 0 ] || exit 1
echo "all pages as expected"
