# The cost of following an export as a task: the same 60-second 1280x720
# export through the service with the X-Kovira-Task header (and the task asked
# for four times a second, as the page does) against it without the header,
# alternating, median of the runs; and FFmpeg's own progress reports: the
# service's FFmpeg command line run directly, with its report options against
# the same line without them. Wall time and CPU time both: on a loaded machine
# the CPU time is the steadier measure of what the reports cost.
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

# CPU time in clock ticks: the service with its reaped children, and a direct run.
service_ticks() { awk '{print $14 + $15 + $16 + $17}' "/proc/$KOVIRA_PID/stat"; }
tick_hz=$(getconf CLK_TCK)
TIMEFORMAT='%3U %3S'
direct_ms() {  # runs FFmpeg; prints "wall_ms cpu_ms"
  local t0 t1 cpu
  t0=$(now)
  cpu=$( { time "$ffmpeg_bin" "$@" >/dev/null 2>&1; } 2>&1 )
  t1=$(now)
  awk -v w=$(( (t1 - t0) / 1000000 )) -v c="$cpu" 'BEGIN { split(c, a, " "); printf "%d %d\n", w, (a[1] + a[2]) * 1000 }'
}
service_ms() {  # one export (with a task when $1 is given); prints "wall_ms cpu_ms"
  local t0 t1 c0 c1
  c0=$(service_ticks); t0=$(now)
  post "$1"
  t1=$(now); c1=$(service_ticks)
  echo "$(( (t1 - t0) / 1000000 )) $(( (c1 - c0) * 1000 / tick_hz ))"
}
tasked=() untasked=() tasked_cpu=() untasked_cpu=()
with_reports=() without_reports=() with_cpu=() without_cpu=()
# Each pair in alternating order (A B, B A, ...), so that a change of load weighs on both.
for n in 1 2 3 4; do
  if [ $((n % 2)) = 1 ]; then
    read -r a ac < <(service_ms "bench-$n"); read -r b bc < <(service_ms "")
    read -r c cc < <(direct_ms "${reported[@]}"); read -r d dc < <(direct_ms "${plain[@]}")
  else
    read -r b bc < <(service_ms ""); read -r a ac < <(service_ms "bench-$n")
    read -r d dc < <(direct_ms "${plain[@]}"); read -r c cc < <(direct_ms "${reported[@]}")
  fi
  tasked+=("$a"); untasked+=("$b"); tasked_cpu+=("$ac"); untasked_cpu+=("$bc")
  with_reports+=("$c"); without_reports+=("$d"); with_cpu+=("$cc"); without_cpu+=("$dc")
done
kovira_stop
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {print int((v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2)}'; }
figure "export as a task, polled (ms, median of 4)" "$(median "${tasked[@]}")" "$(median "${untasked[@]}")" "ms" "<= 1.02"
figure "  the same, CPU time (ms)" "$(median "${tasked_cpu[@]}")" "$(median "${untasked_cpu[@]}")" "ms" "<= 1.02"
figure "FFmpeg with progress reports (ms, median of 4)" "$(median "${with_reports[@]}")" "$(median "${without_reports[@]}")" "ms" "<= 1.02"
figure "  the same, CPU time (ms)" "$(median "${with_cpu[@]}")" "$(median "${without_cpu[@]}")" "ms" "<= 1.02"
printf 'load average while measured: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
rm -rf "$out"
