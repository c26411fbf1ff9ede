#!/usr/bin/env bash
# scripts/rigbench as its README section says to start it, with a stand-in
# host that makes a calibration strip run with the page's defaults (the
# default test image, the board's default settings, the plate list the
# script writes): each strip's capture must be the test image outside the
# banner box, as libtiff decodes it (platejob compare), with the banner
# burnt into the box; and nothing of the script is left running.
#   RIGBENCH_TEST_BUILD=DIR rigbench_script_test.sh
set -euo pipefail
top=$(cd "$(dirname "$0")/../../../.." && pwd)
build=${RIGBENCH_TEST_BUILD:?the build folder}
work=$(mktemp -d "${TMPDIR:-/tmp}/rigbench-script-XXXXXX")
[ "${RIGBENCH_TEST_KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
fail() { printf 'rigbench_script_test: FAILED: %s\n' "$*" >&2; exit 1; }

strips=2
out=$work/out.txt
RIGBENCH_BUILD=$build RIGBENCH_WORK=$work/run RIGBENCH_NO_BUILD=1 \
  RIGBENCH_HOST_PROGRAM=$build/tests/strip_host_driver \
  "$top/scripts/rigbench" --speed 10 -- "$strips" >"$out" 2>&1 || {
  cat "$out"
  for log in "$work"/run/board/*.log; do echo "== $log"; tail -n 40 "$log"; done
  fail "the strip run through scripts/rigbench failed"
}
grep -q "^strip run completed" "$out" || { cat "$out"; fail "no completed strip run"; }
box=$(sed -n 's/^banner //p' "$out")
[ -n "$box" ] || fail "the stand-in host printed no banner box"
banner_box=$box
# The banner's text repeats across the image: its rows are left out whole.
IFS=, read -r _ top _ bottom <<<"$box"
box="0,$top,1000000,$bottom"

image="$build/bin/Calibration Jobs/CalStrip_175lscr.TIF"
# The test image as libtiff's own tools see it: a 1-bit page.
tiffinfo "$image" 2>/dev/null | grep -q "Bits/Sample: 1" || fail "the default test image is not a 1-bit TIFF"
for n in $(seq "$strips"); do
  capture=$work/run/board/strip-$n.pbm
  [ -f "$capture" ] || { ls "$work/run/board"; fail "no capture of strip $n"; }
  grep -q '^end=ended$' "$capture.txt" || fail "strip $n did not end on the plate"
  "$build/bin/platejob" compare "$image" "$capture" --except "$box" ||
    fail "strip $n differs from the test image outside the banner's rows ($box)"
  # The banner is burnt into its box: without the box left out it differs.
  if "$build/bin/platejob" compare "$image" "$capture" >/dev/null; then
    fail "strip $n carries no banner"
  fi
  # The default banner holds its whole text: its ink, found where the
  # capture differs from the page as ImageMagick decodes it, lies inside the
  # banner's box and ends short of the box's right edge (a text cut at the
  # box would run into it).
  convert "$image" "$work/page.pbm" || fail "ImageMagick cannot decode the test image"
  python3 - "$work/page.pbm" "$capture" "$capture.txt" "$banner_box" <<'PY' || fail "strip $n: the banner is cut or outside its box"
import sys
def pbm(path):
    data = open(path, 'rb').read()
    fields, pos = [], 0
    while len(fields) < 3:
        while data[pos:pos+1].isspace(): pos += 1
        start = pos
        while not data[pos:pos+1].isspace(): pos += 1
        fields.append(data[start:pos])
    pos += 1
    w, h = int(fields[1]), int(fields[2])
    stride = (w + 7) // 8
    return w, h, [data[pos + r*stride: pos + (r+1)*stride] for r in range(h)]
pw, ph, page = pbm(sys.argv[1])
cw, ch, cap = pbm(sys.argv[2])
rec = dict(l.strip().split('=', 1) for l in open(sys.argv[3]) if '=' in l)
left, top = int(rec['left_margin_bytes']), int(rec['top_margin_lines'])
x0, y0, x1, y1 = (int(v) for v in sys.argv[4].split(','))
rev = bytes(int('{:08b}'.format(b)[::-1], 2) for b in range(256))
inv, bits = rec.get('invert_video') == '1', rec.get('invert_bit_order') == '1'
def sent(b, black):
    # The page's byte as the board puts it: ImageMagick's 1 is black.
    b = b if black else b ^ 0xFF
    if inv: b ^= 0xFF
    return rev[b] if bits else b
def row_ok(r, black):
    c = cap[top + r][left:left + len(page[r])]
    return all(sent(b, black) == c[k] for k, b in enumerate(page[r]) if k < len(c))
outside = [r for r in range(ph) if r < y0 or r >= y1]
black = all(row_ok(r, True) for r in outside[:20])
if not black and not all(row_ok(r, False) for r in outside[:20]):
    sys.exit('the page does not match the capture outside the banner')
cols = []
for r in range(max(y0, 0), min(y1, ph)):
    c = cap[top + r][left:left + len(page[r])]
    cols += [k for k, b in enumerate(page[r]) if k < len(c) and sent(b, black) != c[k]]
if not cols:
    sys.exit('no banner ink')
ink0, ink1 = min(cols) * 8, max(cols) * 8 + 8
print('banner ink from x %d to %d, box %d to %d' % (ink0, ink1, x0, x1))
if ink0 < x0 - 8 or ink1 > x1 + 8:
    sys.exit('ink outside the box')
if ink1 > x1 - 16:
    sys.exit('the text runs into the box\'s right edge: cut')
PY
done
# The host's folder holds the product: no test module of the build, and
# the engine configuration calpage writes its front gap into.
hostdir=$work/run/host
if ls "$hostdir" | grep -E 'test|tagmod' | grep -v '^strip_host_driver$' >/dev/null; then
  ls "$hostdir"
  fail "the host's folder holds test modules"
fi
[ -f "$hostdir/plotter.cfg" ] || fail "the host's folder has no plotter.cfg"
grep -q '^MIN_FRONT_GAP' "$hostdir/plotter.cfg" || fail "plotter.cfg has no MIN_FRONT_GAP"
[ -f "$hostdir/librigbench.so" ] || fail "the host's folder lacks the test base library"
# The host's work folder is the run's, not the user's.
[ -d "$work/run/config" ] || fail "no work folder for the host in the run"
# The board, the operator and their sockets are gone.
socket=$work/run/usb/f618a337-2b7a-4115-aeaf-578a16a66677-0.sock
[ ! -e "$socket" ] || fail "the board's socket is left behind"
if pgrep -f -- "$work/run" >/dev/null; then fail "a program of the run is still running"; fi
echo "rigbench_script_test: $strips strips equal to the test image outside the banner"
