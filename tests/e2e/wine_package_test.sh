#!/usr/bin/env bash
# Packs the Windows zip, checks its SHA-256 and contents, unpacks it and runs the Wine end-to-end
# suite (wine_e2e.sh) on the unpacked murkwire-local.exe against the release preset's programs.
#   tests/e2e/wine_package_test.sh      (from the source tree; builds what it lacks)
set -euo pipefail
cd "$(dirname "$0")/../.."
out=$(mktemp -d /tmp/murkwire-winpkg.XXXXXX)
trap 'rm -rf "$out"' EXIT
bash scripts/package-windows "$out/dist" >/dev/null
[ -x build/release/murkwire-local ] && [ -x build/release/murkwire-server ] ||
  bash scripts/build release
zip=$(ls "$out"/dist/murkwire-local-*-windows-x86_64.zip)
(cd "$out/dist" && sha256sum -c --quiet "$(basename "$zip").sha256")
name=$(basename "$zip" .zip)
listed=$(unzip -Z1 "$zip" | sort | tr '\n' ' ')
want="$name/ $name/README.txt $name/config.example.json $name/murkwire-local.exe "
if [ "$listed" != "$want" ]; then
  echo "FAILED: the zip holds $listed, not $want"
  exit 1
fi
unzip -q "$zip" -d "$out/unpacked"
echo "zip $(stat -c %s "$zip") bytes, murkwire-local.exe $(stat -c %s "$out/unpacked/$name/murkwire-local.exe") bytes"
timeout 900 bash tests/e2e/wine_e2e.sh "$out/unpacked/$name/murkwire-local.exe" \
  build/release/murkwire-local build/release/murkwire-server
