# Shared helpers for benchmark cases: a release build, a staged install
# folder, a running service, nginx on the same files, wrk, and peak memory.
BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_BUILD="$BENCH_ROOT/build/bench"
BENCH_WORK=${BENCH_WORK:-$(mktemp -d /tmp/kovira-bench-XXXXXX)}
# nginx workers run as another user: they must be able to read what they serve.
chmod 755 "$BENCH_WORK"

bench_setup() {
  KOVIRA_SETUP_BROWSER=0 "$BENCH_ROOT/scripts/setup"
  local need=()
  command -v nginx >/dev/null || need+=(nginx)
  command -v wrk >/dev/null || need+=(wrk)
  command -v hyperfine >/dev/null || need+=(hyperfine)
  if [ ${#need[@]} -gt 0 ]; then
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
  fi
  cmake -S "$BENCH_ROOT" -B "$BENCH_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVIRA_TESTS=OFF >/dev/null
  cmake --build "$BENCH_BUILD" >/dev/null
  rm -rf "$BENCH_WORK/stage"
  cmake --install "$BENCH_BUILD" --prefix "$BENCH_WORK/stage" >/dev/null
  KOVIRA="$BENCH_WORK/stage/kovira"
}

# stage_root ROOT: a fresh install folder with the page, its assets, and a
# 1 KiB and a 64 KiB script under Assets/bench.
stage_root() {
  rm -rf "$1"; mkdir -p "$1/Assets/bench"
  cp "$BENCH_ROOT/workspace/Kovira.html" "$1/"
  cp -r "$BENCH_ROOT/workspace/Assets/." "$1/Assets/" 2>/dev/null || true
  head -c 768 /dev/urandom | base64 -w 0 >"$1/Assets/bench/small.js"  # 1,024 characters
  head -c 49152 /dev/urandom | base64 -w 0 >"$1/Assets/bench/medium.js"  # 65,536 characters
}

# A free loopback port.
bench_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

# kovira_start ROOT DATA: starts the service, sets KOVIRA_PID, KOVIRA_PORT, KOVIRA_TOKEN.
kovira_start() {
  KOVIRA_PORT=$(bench_port)
  "$KOVIRA" --root "$1" --data "$2" --port "$KOVIRA_PORT" --no-browser 2>/dev/null &
  KOVIRA_PID=$!
  for _ in $(seq 1 500); do
    curl -sf "http://127.0.0.1:$KOVIRA_PORT/__kovira/installed-app-ready" >/dev/null 2>&1 && break
    sleep 0.01
  done
  KOVIRA_TOKEN=$(curl -si "http://127.0.0.1:$KOVIRA_PORT/" | sed -n 's/^Set-Cookie: kovira_session=\([0-9a-f]*\).*/\1/p')
}

kovira_stop() {
  curl -s -X POST -H "X-Kovira-Token: $KOVIRA_TOKEN" "http://127.0.0.1:$KOVIRA_PORT/__kovira/quit" >/dev/null || true
  wait "$KOVIRA_PID" 2>/dev/null || true
}

# Peak resident memory of a process in KiB (VmHWM).
peak_kib() { awk '/VmHWM/ {print $2}' "/proc/$1/status" 2>/dev/null; }

# nginx_start ROOT: serves ROOT on a free port; sets NGINX_PORT and NGINX_PID.
nginx_start() {
  NGINX_PORT=$(bench_port)
  local conf="$BENCH_WORK/nginx-$NGINX_PORT.conf"
  cat >"$conf" <<NGX
worker_processes 2;
daemon off;
pid $BENCH_WORK/nginx-$NGINX_PORT.pid;
error_log /dev/null;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  types { text/html html; text/javascript js; video/mp4 mp4; application/json json; }
  server { listen 127.0.0.1:$NGINX_PORT; root $1; }
}
NGX
  nginx -c "$conf" &
  NGINX_PID=$!
  sleep 0.3
}
nginx_stop() { kill "$NGINX_PID" 2>/dev/null; wait "$NGINX_PID" 2>/dev/null || true; }

# wrk_rps URL [HEADER...]: requests per second, WRK_THREADS (2) threads, 32 keep-alive connections.
wrk_rps() {
  local url=$1; shift
  local args=()
  for h in "$@"; do args+=(-H "$h"); done
  wrk -t"${WRK_THREADS:-2}" -c32 -d"${BENCH_SECONDS:-5}s" "${args[@]}" "$url" | awk '/Requests\/sec/ {print $2}'
}

# ratio A B: A/B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }

# figure NAME VALUE ANCHOR_VALUE UNIT BAR: one output line.
figure() { printf '%-44s %12s %s  anchor %12s  ratio %s  (bar: %s)\n' "$1" "$2" "$4" "$3" "$(ratio "$2" "$3")" "$5"; }
