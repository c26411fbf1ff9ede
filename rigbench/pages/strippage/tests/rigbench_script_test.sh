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
