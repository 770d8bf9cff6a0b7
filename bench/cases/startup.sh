# Start-up: the time from starting the process to its first successful
# readiness answer (median of the runs, against the start and exit of the same
# executable asked for its help), and the port scan when all eleven ports from
# 47653 are held by a program that never answers (against the 4.4 s that
# eleven 400 ms probes may take).
root="$BENCH_WORK/startup-root"; data="$BENCH_WORK/startup-data"
rm -rf "$root" "$data"; mkdir -p "$root" "$data"
cp "$BENCH_ROOT/workspace/Kovira.html" "$root/"
cp -r "$BENCH_ROOT/workspace/Assets" "$root/" 2>/dev/null || true
quiet=(env -u DISPLAY -u WAYLAND_DISPLAY)
now() { date +%s%N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ms() { awk -v ns="$1" 'BEGIN { printf "%.1f", ns / 1e6 }'; }

ready_runs=() help_runs=()
for _ in $(seq 1 ${BENCH_STARTS:-15}); do
  port=$(bench_port)
  t0=$(now)
  "${quiet[@]}" "$KOVIRA" --root "$root" --data "$data" --port "$port" --no-browser 2>/dev/null &
  pid=$!
  until curl -sf --max-time 1 "http://127.0.0.1:$port/__kovira/installed-app-ready" >/dev/null 2>&1; do
    kill -0 "$pid" 2>/dev/null || break
  done
  t1=$(now)
  ready_runs+=($((t1 - t0)))
  token=$(curl -si "http://127.0.0.1:$port/" | sed -n 's/^Set-Cookie: kovira_session=\([0-9a-f]*\).*/\1/p')
  curl -s -X POST -H "X-Kovira-Token: $token" "http://127.0.0.1:$port/__kovira/quit" >/dev/null || kill "$pid"
  wait "$pid" 2>/dev/null || true

  t0=$(now)
  "$KOVIRA" --help 2>/dev/null
  t1=$(now)
  help_runs+=($((t1 - t0)))
done
ready_ms=$(ms "$(printf '%s\n' "${ready_runs[@]}" | median)")
help_ms=$(ms "$(printf '%s\n' "${help_runs[@]}" | median)")
figure "start to first readiness answer (ms)" "$ready_ms" "$help_ms" "ms" "reported, anchor: process start and exit"

# Eleven silent holders: bound and listening, never accepting.
holders="$BENCH_WORK/startup-holders.py"
cat >"$holders" <<'PY'
import socket, sys, time
held = []
for port in range(47653, 47664):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        print("busy", port, flush=True)
        sys.exit(1)
    s.listen(64)
    held.append(s)
print("held", flush=True)
time.sleep(600)
PY
exec 3< <(python3 "$holders")
holder_pid=$!
read -r state busy <&3
if [ "$state" = held ]; then
  scan_runs=()
  for _ in 1 2 3; do
    t0=$(now)
    "${quiet[@]}" "$KOVIRA" --root "$root" --data "$data" --no-browser 2>"$BENCH_WORK/startup-scan.err" || true
    t1=$(now)
    scan_runs+=($((t1 - t0)))
  done
  grep -q "could not find an available local port" "$BENCH_WORK/startup-scan.err" ||
    echo "unexpected scan outcome: $(cat "$BENCH_WORK/startup-scan.err")"
  scan_ms=$(ms "$(printf '%s\n' "${scan_runs[@]}" | median)")
  figure "scan of eleven silent ports (ms)" "$scan_ms" 4400 "ms" "<= 1.10 (4.84 s)"
else
  echo "port ${busy:-47653-47663} is in use; the scan figure is left out"
fi
kill "$holder_pid" 2>/dev/null; wait "$holder_pid" 2>/dev/null || true
exec 3<&-
