# Workspace files against nginx serving the same install folder: a 1 KiB and a
# 64 KiB asset, a 1 MiB MP4, the page with its token hand-off (nginx serves it
# unchanged), and the service's peak memory over the whole run; each request
# rate is the median of a few runs in turn with nginx's.
root="$BENCH_WORK/assets-root"; data="$BENCH_WORK/assets-data"
stage_root "$root"; rm -rf "$data"; mkdir -p "$data"
ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "testsrc=size=640x360:rate=30:duration=20" \
  -pix_fmt yuv420p -b:v 4M -fs 1048576 "$root/Assets/bench/clip.mp4"
truncate -s 1048576 "$root/Assets/bench/clip.mp4"  # exactly 1 MiB; the bytes past the cut are served as they are

# nginx's workers run as another user: they must be able to reach and read the files.
chmod o+x "$BENCH_WORK"; chmod -R a+rX "$root"

kovira_start "$root" "$data"
nginx_start "$root"
service="http://127.0.0.1:$KOVIRA_PORT"
anchor="http://127.0.0.1:$NGINX_PORT"
# Both must answer every measured path with its whole content, else the figures mean nothing.
for path in Assets/bench/small.js Assets/bench/medium.js Assets/bench/clip.mp4 Kovira.html; do
  curl -sf -o /dev/null "$anchor/$path" || echo "nginx does not serve $path" >&2
  curl -sf -o /dev/null "$service/$path" || echo "the service does not serve $path" >&2
done

# Each figure is the median of BENCH_ROUNDS runs taken in turn with nginx's,
# so that a burst of other work on the machine does not decide a ratio.
rounds=${BENCH_ROUNDS:-3}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# paired SERVICE_URL ANCHOR_URL: sets RPS and RPS_ANCHOR.
paired() {
  local ours=() theirs=()
  for _ in $(seq 1 "$rounds"); do
    ours+=("$(wrk_rps "$1")")
    theirs+=("$(wrk_rps "$2")")
  done
  RPS=$(median "${ours[@]}"); RPS_ANCHOR=$(median "${theirs[@]}")
}

for asset in small.js medium.js clip.mp4; do
  paired "$service/Assets/bench/$asset" "$anchor/Assets/bench/$asset"
  size=$(stat -c %s "$root/Assets/bench/$asset")
  figure "asset $asset, $((size / 1024)) KiB (req/s)" "$RPS" "$RPS_ANCHOR" "req/s" ">= 1.00"
done

paired "$service/" "$anchor/Kovira.html"
page=$RPS; page_nginx=$RPS_ANCHOR
figure "page with the token hand-off (req/s)" "$page" "$page_nginx" "req/s" ">= 0.50"

peak=$(peak_kib "$KOVIRA_PID")
figure "service peak memory during the run (KiB)" "$peak" 65536 "KiB" "< 1.00 of 64 MiB"
nginx_stop
kovira_stop
