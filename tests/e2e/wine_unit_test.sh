#!/usr/bin/env bash
# The unit tests of murkwire-local.exe's parts, cross-built with the windows preset, run under
# Wine: a line per test suite when all pass, the whole output when one fails.
#   tests/e2e/wine_unit_test.sh      (from the source tree; builds what it lacks)
# Wine runs in a prefix of its own in a temporary folder, ended (its wineserver too) on exit. The
# tests Windows cannot run are named, with their reasons, in tests/CMakeLists.txt.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/e2e/wine_build.sh
buildWindowsTarget unit_tests "the Windows unit tests"
exe=$(realpath build/windows/tests/unit_tests.exe)
skipped=$(cat build/windows/tests/unit_tests.skipped)
wine=/usr/lib/wine/wine64 wineserver=/usr/lib/wine/wineserver
tmp=$(mktemp -d /tmp/murkwire-wineunit.XXXXXX)
export WINEPREFIX="$tmp/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
cleanup() {
  timeout 30 "$wineserver" -k 2>/dev/null || true
  timeout 30 "$wineserver" -w 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# The prefix is made first, so that the tests' own time limit is theirs alone.
timeout 120 "$wine" "$exe" --gtest_list_tests >/dev/null 2>&1 || true
set +e
(cd "$tmp" && timeout 300 "$wine" "$exe" --gtest_filter="$skipped") >"$tmp/raw" 2>&1
status=$?
tr -d '\r' <"$tmp/raw" >"$tmp/out"  # GoogleTest's lines end in CRLF on Windows
set -e
if [ "$status" -ne 0 ] || ! grep -q '^\[  PASSED  \]' "$tmp/out" || grep -q '^\[  FAILED  \]' "$tmp/out"; then
  cat "$tmp/out"
  [ "$status" -eq 124 ] && echo "FAILED: the unit tests under Wine did not end within 300 s"
  echo "FAILED: the unit tests under Wine (status $status)"
  exit 1
fi
# GoogleTest closes each suite with "[----------] N tests from Suite (T ms total)".
sed -n 's/^\[----------\] \([0-9]*\) tests\? from \([^ ]*\) (\([0-9]*\) ms total)$/ok: \2 (\1) under Wine/p' \
  "$tmp/out"
echo "$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\.$/\1/p' "$tmp/out") unit tests passed under Wine;" \
  "left out on Windows (tests/CMakeLists.txt says why): ${skipped#-}"
