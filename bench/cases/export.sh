# A 60-second 1280x720 export with three picture clips and two sound tracks,
# through the service against the identical FFmpeg command line run directly
# (read from the service's own FFmpeg child), alternating, median of the runs;
# and the service's peak memory growth during exports, for that timeline and
# for one that carries a large rendered overlay.
data="$BENCH_WORK/export-data"; out="$BENCH_WORK/export-direct"
rm -rf "$data" "$out"; mkdir -p "$data" "$out"
ffmpeg_bin=$(command -v ffmpeg)
gen() { "$ffmpeg_bin" -hide_banner -loglevel error -nostdin -y "$@"; }

# seed ID TYPE HASAUDIO PROXY: a catalogue item as the service stores it.
seed() {
  printf '{"id":"%s","name":"%s","type":"%s","size":1,"duration":30,"width":1280,"height":720,"hasAudio":%s,"normalized":true,"proxy":"%s","original":"original","videoCodec":"","audioCodec":"","createdAt":"2025-03-01T14:05:09Z"}' \
    "$1" "$1" "$2" "$3" "$4" >"$data/$1/metadata.json"
}
video=ea000000000000000000000000000001 still=ea000000000000000000000000000002
music=ea000000000000000000000000000003 voice=ea000000000000000000000000000004
mkdir -p "$data/$video" "$data/$still" "$data/$music" "$data/$voice"
gen -f lavfi -i testsrc2=size=1280x720:rate=30:duration=30 -f lavfi -i sine=frequency=330:sample_rate=48000:duration=30 \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest "$data/$video/proxy.mp4"
gen -f lavfi -i testsrc=size=1280x720 -frames:v 1 "$data/$still/proxy.png"
gen -f lavfi -i sine=frequency=220:sample_rate=48000:duration=60 -ac 2 "$data/$music/proxy.wav"
gen -f lavfi -i "sine=frequency=660:sample_rate=48000:duration=20" -ac 2 "$data/$voice/proxy.wav"
seed "$video" video true proxy.mp4; seed "$still" image false proxy.png
seed "$music" audio true proxy.wav; seed "$voice" audio true proxy.wav

body=$(cat <<JSON
{"duration":60,"width":1280,"height":720,"fps":30,"name":"bench","duckMusic":true,"normalizeAudio":true,"tracks":[
 {"clips":[{"mediaId":"$still","start":5,"duration":20,"x":880,"y":40,"w":360,"h":200,"opacity":0.9,"rotation":8}]},
 {"clips":[{"mediaId":"$video","duration":30,"transition":"cross","transitionDuration":1},
           {"mediaId":"$video","start":30,"duration":30,"trimStart":2,"speed":1.25,"transition":"black","transitionDuration":1}]},
 {"type":"narration","clips":[{"mediaId":"$voice","start":10,"duration":20,"fadeIn":0.5,"fadeOut":0.5}]},
 {"type":"music","clips":[{"mediaId":"$music","duration":60,"volume":0.7,"fadeOut":3}]}]}
JSON
)

kovira_start "$BENCH_WORK/stage" "$data"
now() { date +%s%N; }
post() {
  curl -sf -H "X-Kovira-Token: $KOVIRA_TOKEN" -H 'Content-Type: application/json' --data-binary "@$1" \
    "http://127.0.0.1:$KOVIRA_PORT/__studio_export" >/dev/null || echo "export failed" >&2
}
printf '%s' "$body" >"$BENCH_WORK/export-body.json"
rss_idle=$(awk '/VmRSS/ {print $2}' "/proc/$KOVIRA_PID/status")

# The first export is also where the service's FFmpeg command lines are read:
# with normalisation an export runs the loudness measure, the render and the
# check of the file's true peak, and the direct side runs the same three.
post "$BENCH_WORK/export-body.json" &
poster=$!
cmds=() seen=" "
while kill -0 "$poster" 2>/dev/null; do
  for p in $(ps -o pid=,comm= --ppid "$KOVIRA_PID" | awk '$2 == "ffmpeg" {print $1}' || true); do
    case "$seen" in *" $p "*) continue ;; esac
    seen="$seen$p "
    f="$BENCH_WORK/export-cmd-${#cmds[@]}"
    cat "/proc/$p/cmdline" >"$f" 2>/dev/null && cmds+=("$f")
  done
  sleep 0.01
done
wait "$poster"
direct() {
  local f i c a
  for f in "${cmds[@]}"; do
    mapfile -d '' c <"$f"
    a=("${c[@]:1}")
    for i in "${!a[@]}"; do
      case "${a[$i]}" in *.partial.mp4) a[$i]="$out/direct.mp4" ;; esac
    done
    "$ffmpeg_bin" "${a[@]}" >/dev/null 2>&1 || echo "direct run failed" >&2
  done
}

service_runs=() direct_runs=()
for _ in 1 2 3; do
  t0=$(now)
  post "$BENCH_WORK/export-body.json"
  t1=$(now)
  direct
  t2=$(now)
  service_runs+=($(( (t1 - t0) / 1000000 ))); direct_runs+=($(( (t2 - t1) / 1000000 )))
done
peak=$(peak_kib "$KOVIRA_PID")
median() { printf '%s\n' "$@" | sort -n | sed -n 2p; }
figure "export 60 s 1280x720 (ms, median of 3)" "$(median "${service_runs[@]}")" "$(median "${direct_runs[@]}")" "ms" "<= 1.05"
figure "export peak memory growth (KiB)" "$((peak - rss_idle))" 65536 "KiB" "< 1.00 of 64 MiB"
kovira_stop

# A timeline whose one clip is a rendered overlay of about 25 MB: the growth
# beyond the posted document itself.
gen -f lavfi -i "nullsrc=size=3840x2160,geq=random(1)*255:128:128" -frames:v 1 -pix_fmt rgb24 "$BENCH_WORK/export-big.png"
{
  printf '{"duration":2,"width":1280,"height":720,"tracks":[{"clips":[{"duration":2,"renderDataUrl":"data:image/png;base64,'
  base64 -w0 "$BENCH_WORK/export-big.png"
  printf '"}]}]}'
} >"$BENCH_WORK/export-big.json"
doc_kib=$(( $(stat -c %s "$BENCH_WORK/export-big.json") / 1024 ))
kovira_start "$BENCH_WORK/stage" "$data"
rss_idle=$(awk '/VmRSS/ {print $2}' "/proc/$KOVIRA_PID/status")
post "$BENCH_WORK/export-big.json"
peak=$(peak_kib "$KOVIRA_PID")
figure "export with a ${doc_kib} KiB document: growth beyond it (KiB)" "$((peak - rss_idle - doc_kib))" 65536 "KiB" "< 1.00 of 64 MiB"
kovira_stop
rm -rf "$out" "$BENCH_WORK/export-big.png" "$BENCH_WORK/export-big.json" "$BENCH_WORK"/export-cmd-*
