#!/usr/bin/env bash
# How murkwire-local.exe ends under Wine when told to stop, beside how the Linux build ends: the
# signals a terminal or kill sends, and each console control event by every route Wine delivers.
#   tests/e2e/wine_console_test.sh      (from the source tree; builds what it lacks)
# Linux's murkwire-local ends by the signal itself (a shell shows 128 + its number); Windows'
# ends as Windows ends a console program that Ctrl-C stopped, with STATUS_CONTROL_C_EXIT
# (0xC000013A, of which Wine hands a Linux parent the low byte, 58). Each case holds a client
# connection open while the event arrives, and must end within 10 s.
# Wine runs in a prefix of its own in a temporary folder, ended (its wineserver too) on exit.
set -euo pipefail
cd "$(dirname "$0")/../.."
. tests/e2e/wine_build.sh
buildWindowsTarget console_events "the console events' helper"
[ -x build/release/murkwire-local ] || JOBS="${JOBS:-$(nproc)}" bash scripts/build release >/dev/null
wine=/usr/lib/wine/wine64 wineserver=/usr/lib/wine/wineserver
tmp=$(mktemp -d /tmp/murkwire-wineconsole.XXXXXX)
export WINEPREFIX="$tmp/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  timeout 30 "$wineserver" -k 2>/dev/null || true
  timeout 30 "$wineserver" -w 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/bin"
cp build/windows/murkwire-local.exe build/windows/tests/console_events.exe "$tmp/bin/"
linuxLocal=$(realpath build/release/murkwire-local)
passed=0 failed=0 skipped=0
pass() { passed=$((passed + 1)); echo "ok: $*"; }
fail() { failed=$((failed + 1)); echo "FAILED: $*"; }

freePort() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
# Waits up to 30 s for something to listen on 127.0.0.1:$1, and holds a connection to it on
# descriptor 4.
connectWithin30s() {
  for _ in $(seq 300); do
    { exec 4<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# Waits up to 10 s for process $1 to end, and sets ended to its status ("" when it did not).
endWithin10s() {
  ended=""
  for _ in $(seq 100); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$1" 2>/dev/null; then
    kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
    return
  fi
  set +e
  wait "$1"
  ended=$?
  set -e
}
localArgs() { echo -s 127.0.0.1 -p 9 -k console-test -b 127.0.0.1 -l "$1"; }

# The prefix is made once, before anything is timed.
timeout 120 "$wine" "$tmp/bin/murkwire-local.exe" -version >/dev/null 2>&1 || true

# The signals a terminal (Ctrl-C: INT; closed: HUP) or kill (TERM) sends. Wine turns INT into
# Ctrl-C's console event for the program's handlers; HUP and TERM end a Wine process as they end
# a Linux one.
for case in "INT 130 58" "HUP 129 129" "TERM 143 143"; do
  read -r sig linuxWant windowsWant <<<"$case"
  statuses=()
  for build in linux windows; do
    port=$(freePort)
    if [ $build = linux ]; then
      # shellcheck disable=SC2046
      (cd "$tmp" && exec "$linuxLocal" $(localArgs "$port")) >"$tmp/local.log" 2>&1 &
    else
      # shellcheck disable=SC2046
      (cd "$tmp" && exec "$wine" "$tmp/bin/murkwire-local.exe" $(localArgs "$port")) \
        >"$tmp/local.log" 2>&1 &
    fi
    pid=$!
    pids+=("$pid")
    if ! connectWithin30s "$port"; then
      statuses+=("never-listened")
      cat "$tmp/local.log"
      continue
    fi
    kill -"$sig" "$pid"
    endWithin10s "$pid" 2>/dev/null  # without the shell's word on how it ended
    exec 4>&-
    statuses+=("${ended:-still-running}")
  done
  if [ "${statuses[0]}" = "$linuxWant" ] && [ "${statuses[1]}" = "$windowsWant" ]; then
    pass "SIG$sig ends murkwire-local at once: status ${statuses[0]} on Linux, ${statuses[1]} under Wine"
  else
    fail "SIG$sig: status ${statuses[0]} on Linux (want $linuxWant), ${statuses[1]} under Wine (want $windowsWant)"
    cat "$tmp/local.log"
  fi
done

# Each console control event, by each route; a route that cannot deliver an event here says so.
for case in "c console" "break console" "c handlers" "break handlers" "close handlers" \
  "logoff handlers" "shutdown handlers"; do
  read -r event route <<<"$case"
  port=$(freePort)
  set +e
  # shellcheck disable=SC2046
  (cd "$tmp/bin" && timeout 60 "$wine" console_events.exe "$event" "$route" "$port" \
    "murkwire-local.exe $(localArgs "$port")") >"$tmp/events.log" 2>&1
  status=$?
  set -e
  said=$(tr -d '\r' <"$tmp/events.log" | grep -v '^[0-9]\{4\}/' | tail -n 1)
  if [ "$status" = 77 ]; then
    skipped=$((skipped + 1))
    echo "skipped: the $event event by the $route route: $said"
  elif [ "$status" = 0 ] && [[ "$said" == "ended with 0xC000013A after "* ]]; then
    pass "the $event event by the $route route ends murkwire-local.exe with 0xC000013A"
  else
    fail "the $event event by the $route route (helper status $status)"
    tr -d '\r' <"$tmp/events.log"
  fi
done

echo "$passed passed, $failed failed, $skipped not deliverable under this Wine"
[ "$failed" -eq 0 ]
