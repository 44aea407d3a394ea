#!/usr/bin/env bash
# murkwire-local.exe under Wine between curl and the Linux murkwire-server, on loopback: every
# method, failover past a dead server, and start-up lines and exit statuses equal to Linux's.
#   tests/e2e/wine_e2e.sh EXE LINUX_LOCAL LINUX_SERVER
# Wine runs in a prefix of its own in a temporary folder, ended (its wineserver too) on exit.
set -euo pipefail
exe=$(realpath "$1") linuxLocal=$(realpath "$2") server=$(realpath "$3")
wine=/usr/lib/wine/wine64 wineserver=/usr/lib/wine/wineserver
tmp=$(mktemp -d /tmp/murkwire-wine.XXXXXX)
export WINEPREFIX="$tmp/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  timeout 30 "$wineserver" -k 2>/dev/null || true
  timeout 30 "$wineserver" -w 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
passed=0 failed=0
pass() { passed=$((passed + 1)); echo "ok: $*"; }
fail() { failed=$((failed + 1)); echo "FAILED: $*"; }

freePort() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
# Waits up to 30 s for something to listen on 127.0.0.1:$1.
waitListening() {
  for _ in $(seq 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# The prefix is made once, before anything is timed.
timeout 120 "$wine" "$exe" -version >/dev/null 2>&1 || true

mkdir -p "$tmp/web" "$tmp/bin" "$tmp/cwd"
head -c 1000000 /dev/urandom >"$tmp/web/blob"
webPort=$(freePort)
python3 -m http.server "$webPort" --bind 127.0.0.1 -d "$tmp/web" >"$tmp/web.log" 2>&1 &
pids+=($!)
waitListening "$webPort"

# Fetches the blob through the SOCKS5 port $1 and compares it; a failure says how it failed.
fetch() {
  local status=0
  curl -sS -m 30 --socks5-hostname "127.0.0.1:$1" "http://127.0.0.1:$webPort/blob" \
    -o "$tmp/got" 2>"$tmp/curl.err" || status=$?
  if [ "$status" != 0 ]; then
    echo "curl status $status: $(cat "$tmp/curl.err")"
    return 1
  fi
  cmp -s "$tmp/got" "$tmp/web/blob" || {
    echo "the fetched blob differs ($(stat -c %s "$tmp/got") bytes)"
    return 1
  }
}

startServer() {  # port method
  "$server" -b 127.0.0.1 -p "$1" -k "wine-test" -m "$2" -allow-private >"$tmp/server-$1.log" 2>&1 &
  pids+=($!)
  serverPid=$!
}
startLocal() {  # arguments of murkwire-local
  (cd "$tmp/cwd" && exec timeout 120 "$wine" "$exe" "$@") >"$tmp/local.log" 2>&1 &
  pids+=($!)
  localPid=$!
}

for method in aes-128-cfb aes-192-cfb aes-256-cfb aes-128-ctr aes-192-ctr aes-256-ctr des-cfb \
  bf-cfb cast5-cfb rc4-md5 rc4-md5-6 chacha20 chacha20-ietf salsa20; do
  sp=$(freePort) lp=$(freePort)
  startServer "$sp" "$method"
  startLocal -s 127.0.0.1 -p "$sp" -k wine-test -m "$method" -b 127.0.0.1 -l "$lp"
  if waitListening "$sp" && waitListening "$lp" && fetch "$lp"; then
    pass "$method through murkwire-local.exe"
    stop "$localPid"
    stop "$serverPid"
  else
    fail "$method through murkwire-local.exe"
    # Stopped first, so that their logs are whole.
    stop "$localPid"
    stop "$serverPid"
    cat "$tmp/local.log" "$tmp/server-$sp.log"
  fi
done

# A client that connects the moment the port opens is served: the listening socket is the one
# that accepts (one closed and opened again would reset it). The prober starts first and tries
# every millisecond.
early() {  # port
  timeout 90 python3 -c '
import socket, sys, time
port, deadline = int(sys.argv[1]), time.time() + 60
while time.time() < deadline:
    s = socket.socket()
    try:
        s.connect(("127.0.0.1", port))
        break
    except OSError:
        s.close()
        time.sleep(0.001)
else:
    sys.exit("the port never opened")
s.settimeout(20)
s.sendall(b"\x05\x01\x00")
reply = s.recv(2)
sys.exit(0 if reply == b"\x05\x00" else "greeting answered %r" % reply)' "$1" 2>&1
}
for build in linux windows; do
  lp=$(freePort)
  early "$lp" >"$tmp/early.out" &
  prober=$!
  if [ $build = linux ]; then
    "$linuxLocal" -s 127.0.0.1 -p 1 -k wine-test -b 127.0.0.1 -l "$lp" >"$tmp/local.log" 2>&1 &
    pids+=($!)
    localPid=$!
  else
    startLocal -s 127.0.0.1 -p 1 -k wine-test -b 127.0.0.1 -l "$lp"
  fi
  if wait "$prober"; then pass "a client at the port's first moment is served ($build)"; else
    fail "a client at the port's first moment is not served ($build)"
    cat "$tmp/early.out" "$tmp/local.log"
  fi
  stop "$localPid"
done

# Failover: the first server refuses every connection, the second serves.
dead=$(freePort) sp=$(freePort) lp=$(freePort)
startServer "$sp" chacha20-ietf
cat >"$tmp/cwd/failover.json" <<EOF
{"local_address": "127.0.0.1", "local_port": $lp,
 "server_password": [["127.0.0.1:$dead", "wine-test", "chacha20-ietf"],
                     ["127.0.0.1:$sp", "wine-test", "chacha20-ietf"]]}
EOF
startLocal -c failover.json
ok=1
waitListening "$sp" && waitListening "$lp" || ok=0
for _ in 1 2 3 4; do [ $ok = 1 ] && { fetch "$lp" || ok=0; }; done
if [ $ok = 1 ]; then pass "failover past a dead server"; else
  fail "failover past a dead server"
  cat "$tmp/local.log"
fi
stop "$localPid"
stop "$serverPid"

# A server that never answers (the local end's time-out ends the client's connection) and one
# that resets the tunnel (passed on to the client as a reset): curl must end the same way
# through either build.
misbehave() {  # mode port
  timeout 60 python3 -c '
import socket, struct, sys, threading, time
mode, port = sys.argv[1], int(sys.argv[2])
ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("127.0.0.1", port)); ls.listen(16)
def serve(c):
    if mode == "reset":
        c.recv(65536)
        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        c.close()
    else:
        time.sleep(30)
while True:
    c, _ = ls.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()' "$1" "$2" &
  pids+=($!)
  helperPid=$!
}
for mode in silent reset; do
  sp=$(freePort)
  misbehave "$mode" "$sp"
  waitListening "$sp"
  statuses=()
  for build in linux windows; do
    lp=$(freePort)
    if [ $build = linux ]; then
      "$linuxLocal" -s 127.0.0.1 -p "$sp" -k wine-test -m aes-256-cfb -b 127.0.0.1 -l "$lp" \
        -t 2 >"$tmp/local.log" 2>&1 &
      pids+=($!)
      localPid=$!
    else
      startLocal -s 127.0.0.1 -p "$sp" -k wine-test -m aes-256-cfb -b 127.0.0.1 -l "$lp" -t 2
    fi
    waitListening "$lp"
    set +e
    curl -s -m 20 --socks5-hostname "127.0.0.1:$lp" "http://127.0.0.1:$webPort/blob" -o /dev/null
    statuses+=($?)
    set -e
    stop "$localPid"
  done
  stop "$helperPid"
  # 28 would be curl's own time-out: the proxy never ended the connection.
  if [ "${statuses[0]}" = "${statuses[1]}" ] && [ "${statuses[0]}" != 28 ]; then
    pass "a $mode server ends curl's connection alike (curl status ${statuses[0]})"
  else
    fail "a $mode server: curl status ${statuses[0]} through Linux, ${statuses[1]} through Windows"
    cat "$tmp/local.log"
  fi
done

# Start-up lines and exit statuses, each program started by its full path from an empty
# folder; the clock and the program's own path are taken out of the lines.
cp "$exe" "$tmp/bin/murkwire-local.exe"
cp "$linuxLocal" "$tmp/bin/murkwire-local"
printf '{"server": "127.0.0.1", "server_port": 1, "password": "x", "local_port": 0' \
  >"$tmp/cwd/truncated.json"
printf '{"server": "127.0.0.1", "server_port": 8388, "password": "x", "local_port": 1080,\n "method": "no-such-method"}' \
  >"$tmp/cwd/badmethod.json"
printf '{"server_password": [["127.0.0.1:1", "x", "aes-256-cfb"]]}' >"$tmp/cwd/noport.json"
mkdir -p "$tmp/cwd/Ünïcödé ✓"
printf '{"local_port": 1080, "server": "", "password": "x"}' >"$tmp/cwd/Ünïcödé ✓/c.json"
normalise() {
  python3 -c '
import re, sys
tmp = sys.argv[1]
s = re.sub(r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", "", sys.stdin.read())
win = "Z:" + tmp.replace("/", "\\")
for path, name in ((win + "\\bin\\murkwire-local.exe", "PROGRAM"),
                   ("Z:" + tmp + "/bin/murkwire-local.exe", "PROGRAM"),
                   (tmp + "/bin/murkwire-local", "PROGRAM"),
                   ("Z:" + tmp + "/bin/", "DIR/"), (tmp + "/bin/", "DIR/")):
    s = s.replace(path, name)
sys.stdout.write(s)' "$tmp"
}
while IFS= read -r line; do
  [ -z "$line" ] && continue
  eval "args=($line)"
  set +e
  (cd "$tmp/cwd" && timeout 20 "$tmp/bin/murkwire-local" "${args[@]}") >"$tmp/linux.out" 2>&1
  linuxStatus=$?
  (cd "$tmp/cwd" && timeout 60 "$wine" "$tmp/bin/murkwire-local.exe" "${args[@]}") \
    >"$tmp/windows.out" 2>&1
  windowsStatus=$?
  set -e
  if [ "$linuxStatus" = "$windowsStatus" ] &&
    diff <(normalise <"$tmp/linux.out") <(normalise <"$tmp/windows.out") >"$tmp/diff"; then
    pass "same start-up, status $linuxStatus: $line"
  else
    fail "start-up differs (Linux $linuxStatus, Windows $windowsStatus): $line"
    cat "$tmp/diff"
  fi
done <<'EOF'
-version
-h
-nosuchflag
-p notanumber
-l
-s 127.0.0.1 -p 8388 -k x
-s 127.0.0.1 -p 8388 -l 1080
-u 'mw://not a uri'
-u 'mw://YWVzLTI1Ni1jZmI6c2VjcmV0QDEyNy4wLjAuMTo4Mzg4'
-c missing.json
-c truncated.json
-c badmethod.json
-c noport.json
-c 'Ünïcödé ✓/c.json'
-c 'Ünïcödé ✓/none.json'
-s 127.0.0.1 -p 8388 -k x -l 1080 -m no-such-method
-s 127.0.0.1 -p 8388 -k x -l 70000
EOF

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
