# Readiness and engine-status answers against nginx serving files of the same bytes.
root="$BENCH_WORK/spine-root"; data="$BENCH_WORK/spine-data"; static="$BENCH_WORK/spine-static"
rm -rf "$root" "$data" "$static"; mkdir -p "$root" "$data" "$static"
cp "$BENCH_ROOT/workspace/Kovira.html" "$root/"
cp -r "$BENCH_ROOT/workspace/Assets" "$root/" 2>/dev/null || true
kovira_start "$root" "$data"
base="http://127.0.0.1:$KOVIRA_PORT"
curl -s "$base/__kovira/installed-app-ready" >"$static/ready.txt"
curl -s -H "X-Kovira-Token: $KOVIRA_TOKEN" "$base/__studio_engine_status" >"$static/status.json"
nginx_start "$static"
ready=$(wrk_rps "$base/__kovira/installed-app-ready")
ready_nginx=$(wrk_rps "http://127.0.0.1:$NGINX_PORT/ready.txt")
figure "readiness route (req/s)" "$ready" "$ready_nginx" "req/s" ">= 0.80"
status=$(wrk_rps "$base/__studio_engine_status" "X-Kovira-Token: $KOVIRA_TOKEN")
status_nginx=$(wrk_rps "http://127.0.0.1:$NGINX_PORT/status.json")
figure "engine status route (req/s)" "$status" "$status_nginx" "req/s" ">= 0.80"
nginx_stop
kovira_stop
