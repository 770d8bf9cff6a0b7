# The cost of following an export as a task: the same 60-second 1280x720
# export through the service with the X-Kovira-Task header (and the task asked
# for four times a second, as the page does) against it without the header,
# alternating, median of the runs; and FFmpeg's own progress reports: the
# service's FFmpeg command line run directly, with its report options against
# the same line without them.
data="$BENCH_WORK/tasks-data"; out="$BENCH_WORK/tasks-direct"
rm -rf "$data" "$out"; mkdir -p "$data" "$out"
ffmpeg_bin=$(command -v ffmpeg)
gen() { "$ffmpeg_bin" -hide_banner -loglevel error -nostdin -y "$@"; }

video=eb000000000000000000000000000001 music=eb000000000000000000000000000003
mkdir -p "$data/$video" "$data/$music"
gen -f lavfi -i testsrc2=size=1280x720:rate=30:duration=30 -f lavfi -i sine=frequency=330:sample_rate=48000:duration=30 \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -shortest "$data/$video/proxy.mp4"
gen -f lavfi -i sine=frequency=220:sample_rate=48000:duration=60 -ac 2 "$data/$music/proxy.wav"
seed() {
  printf '{"id":"%s","name":"%s","type":"%s","size":1,"duration":30,"width":1280,"height":720,"hasAudio":true,"normalized":true,"proxy":"%s","original":"original","videoCodec":"","audioCodec":"","createdAt":"2025-03-01T14:05:09Z"}' \
    "$1" "$1" "$2" "$3" >"$data/$1/metadata.json"
}
seed "$video" video proxy.mp4; seed "$music" audio proxy.wav
cat >"$BENCH_WORK/tasks-body.json" <<JSON
{"duration":60,"width":1280,"height":720,"fps":30,"name":"bench","tracks":[
 {"clips":[{"mediaId":"$video","duration":30,"transition":"cross","transitionDuration":1},
           {"mediaId":"$video","start":30,"duration":30,"trimStart":2,"transition":"black","transitionDuration":1}]},
 {"type":"music","clips":[{"mediaId":"$music","duration":60,"volume":0.7,"fadeOut":3}]}]}
JSON

kovira_start "$BENCH_WORK/stage" "$data"
now() { date +%s%N; }
# post [TASK]: one export, with the task header and a poller when TASK is given.
post() {
  local header=()
  [ -z "${1:-}" ] || header=(-H "X-Kovira-Task: $1")
  curl -sf -H "X-Kovira-Token: $KOVIRA_TOKEN" -H 'Content-Type: application/json' "${header[@]}" \
    --data-binary "@$BENCH_WORK/tasks-body.json" "http://127.0.0.1:$KOVIRA_PORT/__studio_export" >/dev/null &
  local poster=$!
  if [ -n "${1:-}" ]; then
    while kill -0 "$poster" 2>/dev/null; do
      curl -s -H "X-Kovira-Token: $KOVIRA_TOKEN" "http://127.0.0.1:$KOVIRA_PORT/__studio_task?id=$1" >/dev/null
      sleep 0.25
    done
  fi
  wait "$poster" || echo "export failed" >&2
}

# The first export is also where the service's FFmpeg command line is read.
post "" &
first=$!
ffpid=""
for _ in $(seq 1 1000); do
  ffpid=$(ps -o pid=,comm= --ppid "$KOVIRA_PID" | awk '$2 == "ffmpeg" {print $1; exit}' || true)
  [ -n "$ffpid" ] && break
  sleep 0.01
done
mapfile -d '' cmdline <"/proc/$ffpid/cmdline"
wait "$first"
reported=("${cmdline[@]:1}")
reported[${#reported[@]}-1]="$out/direct.mp4"
# The same line without "-progress pipe:1 -stats_period X".
plain=()
for ((i = 0; i < ${#reported[@]}; i++)); do
  case "${reported[$i]}" in -progress | -stats_period) i=$((i + 1)) ;; *) plain+=("${reported[$i]}") ;; esac
done

tasked=() untasked=() with_reports=() without_reports=()
for n in 1 2 3; do
  t0=$(now); post "bench-$n"; t1=$(now); post ""; t2=$(now)
  "$ffmpeg_bin" "${reported[@]}" >/dev/null; t3=$(now)
  "$ffmpeg_bin" "${plain[@]}"; t4=$(now)
  tasked+=($(( (t1 - t0) / 1000000 ))); untasked+=($(( (t2 - t1) / 1000000 )))
  with_reports+=($(( (t3 - t2) / 1000000 ))); without_reports+=($(( (t4 - t3) / 1000000 )))
done
kovira_stop
median() { printf '%s\n' "$@" | sort -n | sed -n 2p; }
figure "export as a task, polled (ms, median of 3)" "$(median "${tasked[@]}")" "$(median "${untasked[@]}")" "ms" "<= 1.02"
figure "FFmpeg with progress reports (ms, median of 3)" "$(median "${with_reports[@]}")" "$(median "${without_reports[@]}")" "ms" "<= 1.02"
printf 'load average while measured: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
rm -rf "$out"
