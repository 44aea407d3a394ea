#!/usr/bin/env bash
# Checks the built manual pages: groff renders them without one warning, each page documents
# every option of its program's usage text, and names the version the program prints.
# Usage: manpages.sh DIR-OF-PAGES MURKWIRE-LOCAL MURKWIRE-SERVER. Exit 77: groff is missing.
set -uo pipefail
dir="$1"
shift
command -v groff >/dev/null || { echo "groff is not installed (scripts/bootstrap installs it)"; exit 77; }
status=0
for bin in "$@"; do
  name="$(basename "$bin")"
  page="$dir/$name.1"
  if [ ! -f "$page" ]; then
    echo "$page: missing"
    status=1
    continue
  fi
  warnings="$(groff -man -ww -z "$page" 2>&1)"
  if [ -n "$warnings" ]; then
    echo "$page: groff warns:"
    echo "$warnings"
    status=1
  fi
  # Usage entries look like "  -name string"; the page's items, each a ".TP" line followed by
  # ".B \-name" or ".BI \-name ...", are the options it documents.
  options="$("$bin" -h 2>&1 | sed -n 's/^  -\([a-z][a-z-]*\).*/\1/p')"
  documented="$(sed -n '/^\.TP$/{n;s/^\.B[IR]\{0,1\} \\-\([a-z][a-z-]*\).*/\1/p;}' "$page")"
  [ -n "$options" ] || { echo "$name -h listed no options"; status=1; }
  for opt in $options; do
    if ! grep -qx -- "$opt" <<<"$documented"; then
      echo "$page: option -$opt of the usage text is not documented"
      status=1
    fi
  done
  version="$("$bin" -version | sed -n 's/^murkwire version //p')"
  if ! grep -q "^\.TH .*\"murkwire $version\"" "$page"; then
    echo "$page: .TH does not name version $version, which $name -version prints"
    status=1
  fi
done
exit "$status"
