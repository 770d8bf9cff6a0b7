# Connections: the service before this change (built from 47eca5c into a
# scratch folder) against the current one, side by side in one run: requests
# per second of a 64-connection mixed load, and the threads, memory and
# readiness latency with 5,000 idle kept-alive connections.
old_commit=${BENCH_OLD_COMMIT:-47eca5c}
old_build=${BENCH_OLD_BUILD:-$BENCH_WORK/old-build}
if [ ! -x "$old_build/server/launcher/kovira" ]; then
  rm -rf "$BENCH_WORK/old-src"; mkdir -p "$BENCH_WORK/old-src"
  git -C "$BENCH_ROOT" archive "$old_commit" | tar -x -C "$BENCH_WORK/old-src"
  cmake -S "$BENCH_WORK/old-src" -B "$old_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVIRA_TESTS=OFF >/dev/null
  cmake --build "$old_build" >/dev/null
fi
old_kovira="$old_build/server/launcher/kovira"
new_kovira="$KOVIRA"
ulimit -n "$(ulimit -Hn)"

root="$BENCH_WORK/connections-root"; data="$BENCH_WORK/connections-data"
stage_root "$root"; rm -rf "$data"; mkdir -p "$data"

# The mixed load: readiness, engine status, the page and two assets in turn.
cat >"$BENCH_WORK/mixed.lua" <<'LUA'
local token = os.getenv("KOVIRA_TOKEN")
local paths = {"/__kovira/installed-app-ready", "/__studio_engine_status", "/Assets/bench/small.js", "/",
               "/Assets/bench/medium.js"}
local i = 0
request = function()
  i = i % #paths + 1
  return wrk.format("GET", paths[i], {["X-Kovira-Token"] = token})
end
LUA
mixed_rps() {
  KOVIRA_TOKEN=$KOVIRA_TOKEN wrk -t4 -c64 -d"${BENCH_SECONDS:-5}s" -s "$BENCH_WORK/mixed.lua" \
    "http://127.0.0.1:$KOVIRA_PORT" | awk '/Requests\/sec/ {print $2}'
}

# Holds N idle kept-alive connections, each after one readiness answer; says
# "held" once all are, and lets go when its input ends.
cat >"$BENCH_WORK/idle.py" <<'PY'
import socket, sys
port, count = int(sys.argv[1]), int(sys.argv[2])
ask = b"GET /__kovira/installed-app-ready HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port
conns = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(ask)
    conns.append(s)
for s in conns:
    got = b""
    while b"kovira-desktop" not in got:
        part = s.recv(4096)
        if not part:
            sys.exit("a connection was closed")
        got += part
print("held", flush=True)
sys.stdin.read()
PY

# idle_figures: threads, resident KiB and the slowest of 20 readiness answers (ms)
# of the running service while 5,000 idle connections are held.
idle_figures() {
  local fifo="$BENCH_WORK/idle-$KOVIRA_PORT"
  rm -f "$fifo"; mkfifo "$fifo"
  python3 "$BENCH_WORK/idle.py" "$KOVIRA_PORT" 5000 <"$fifo" >"$fifo.out" &
  local holder=$!
  exec 9>"$fifo"
  for _ in $(seq 1 600); do grep -q held "$fifo.out" 2>/dev/null && break; sleep 0.1; done
  local threads rss slowest=0 t
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$KOVIRA_PID/status")
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$KOVIRA_PID/status")
  for _ in $(seq 1 20); do
    t=$(curl -s -o /dev/null -w '%{time_total}' "http://127.0.0.1:$KOVIRA_PORT/__kovira/installed-app-ready")
    slowest=$(awk -v a="$slowest" -v b="$t" 'BEGIN { b *= 1000; print (b > a ? b : a) }')
  done
  grep -q held "$fifo.out" || threads="n/a"
  exec 9>&-
  wait "$holder" 2>/dev/null || true
  rm -f "$fifo" "$fifo.out"
  echo "$threads $rss $slowest"
}

run_with() {
  KOVIRA=$1 kovira_start "$root" "$data"
}

# Mixed load, old and new in turn, twice; the mean of each.
old_sum=0; new_sum=0
for _ in 1 2; do
  run_with "$old_kovira"; r=$(mixed_rps); kovira_stop; old_sum=$(awk -v a="$old_sum" -v b="$r" 'BEGIN {print a + b}')
  run_with "$new_kovira"; r=$(mixed_rps); kovira_stop; new_sum=$(awk -v a="$new_sum" -v b="$r" 'BEGIN {print a + b}')
done
figure "64-connection mixed load, new vs old (req/s)" "$(awk -v s="$new_sum" 'BEGIN {print s / 2}')" \
  "$(awk -v s="$old_sum" 'BEGIN {print s / 2}')" "req/s" ">= 0.95"

run_with "$old_kovira"; read -r old_threads old_rss old_ms < <(idle_figures); kovira_stop
run_with "$new_kovira"; read -r threads rss ms < <(idle_figures); kovira_stop
echo "before this change, 5,000 idle connections: $old_threads threads, $old_rss KiB, readiness $old_ms ms at most"
figure "threads with 5,000 idle connections" "$threads" 300 "threads" "<= 1.00 of 300"
figure "memory with 5,000 idle connections (KiB)" "$rss" 131072 "KiB" "<= 1.00 of 128 MiB"
figure "slowest readiness answer meanwhile (ms)" "$ms" 100 "ms" "<= 1.00 of 100 ms"
echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg)"
