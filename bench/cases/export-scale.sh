# How an export's cost grows with the number of clips: a 60-second 1280x720
# timeline cut from one 60-second item as 1, 60 and 300 clips, side by side
# in one run, with the peak memory and threads of the FFmpeg runs of each
# export taken together; the 1-clip export of the build before the frame-grid
# renderer (commit 47eca5c), a 1920x1080 export, and the machine's cores. Then
# the sound: a 10-minute 640x360 timeline with 300 two-second narration clips
# cut from one 10-minute recording, against the recording as one clip.
data="$BENCH_WORK/scale-data"
rm -rf "$data"; mkdir -p "$data"
gen() { ffmpeg -hide_banner -loglevel error -nostdin -y "$@"; }
clip=ea000000000000000000000000000011
mkdir -p "$data/$clip"
gen -f lavfi -i testsrc2=size=1280x720:rate=30:duration=60 -f lavfi -i sine=frequency=330:sample_rate=48000:duration=60 \
  -c:v libx264 -preset veryfast -pix_fmt yuv420p -force_key_frames 'expr:gte(t,n_forced*1)' -colorspace bt709 \
  -color_primaries bt709 -color_trc bt709 -color_range tv -c:a aac -shortest "$data/$clip/proxy.mp4"
printf '{"id":"%s","name":"clip","type":"video","size":1,"duration":60,"width":1280,"height":720,"hasAudio":true,"normalized":true,"proxy":"proxy.mp4","original":"original","videoCodec":"h264","audioCodec":"aac","createdAt":"2025-03-01T14:05:09Z"}' \
  "$clip" >"$data/$clip/metadata.json"

voice=ea000000000000000000000000000012
mkdir -p "$data/$voice"
gen -f lavfi -i "sine=frequency=220:sample_rate=48000:duration=600" -ac 2 -c:a aac -b:a 192k "$data/$voice/proxy.m4a"
printf '{"id":"%s","name":"voice","type":"audio","size":1,"duration":600,"width":0,"height":0,"hasAudio":true,"normalized":true,"proxy":"proxy.m4a","original":"original","audioCodec":"aac","createdAt":"2025-03-01T14:05:09Z"}' \
  "$voice" >"$data/$voice/metadata.json"

# body N W H: the timeline as N equal clips side by side, each showing its own stretch of the item.
body() {
  python3 - "$1" "$2" "$3" "$clip" <<'PY'
import json, sys
n, w, h, media = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
L = 60 / n
clips = [{"mediaId": media, "start": i * L, "duration": L, "trimStart": i * L} for i in range(n)]
print(json.dumps({"duration": 60, "width": w, "height": h, "fps": 30, "name": "scale", "tracks": [{"clips": clips}]}))
PY
}
for n in 1 60 300; do body "$n" 1280 720 >"$BENCH_WORK/scale-$n.json"; done
body 1 1920 1080 >"$BENCH_WORK/scale-1080.json"
# voices N: N two-second narration clips, one every 600/N seconds, each cut
# from its own place in the recording (the last clips from near its end).
voices() {
  python3 - "$1" "$voice" <<'PY'
import json, sys
n, media = int(sys.argv[1]), sys.argv[2]
step = 600 / n
length = 2 if n > 1 else 600
clips = [{"mediaId": media, "start": i * step, "duration": length, "trimStart": (i * 37 % n) * step} for i in range(n)]
print(json.dumps({"duration": 600, "width": 640, "height": 360, "fps": 30, "name": "voices",
                  "tracks": [{"type": "narration", "clips": clips}]}))
PY
}
for n in 1 300; do voices "$n" >"$BENCH_WORK/scale-s$n.json"; done

# sample PID OUT: until stopped, the largest sums of resident memory (KiB) and
# threads over all ffmpeg children of PID, written to OUT as "kib threads".
sample() {
  local pid=$1 out=$2 kib=0 thr=0
  while :; do
    local k=0 t=0
    for c in $(ps -o pid=,comm= --ppid "$pid" | awk '$2 == "ffmpeg" {print $1}'); do
      read -r ck ct < <(awk '/^VmRSS/ {k=$2} /^Threads/ {t=$2} END {print k+0, t+0}' "/proc/$c/status" 2>/dev/null || echo "0 0")
      k=$((k + ck)); t=$((t + ct))
    done
    [ "$k" -gt "$kib" ] && kib=$k
    [ "$t" -gt "$thr" ] && thr=$t
    echo "$kib $thr" >"$out"
    sleep 0.05
  done
}
now() { date +%s%N; }
# export_once BODY: wall milliseconds; PEAK_KIB and PEAK_THREADS of its FFmpeg runs.
export_once() {
  sample "$KOVIRA_PID" "$BENCH_WORK/scale-peak" &
  local sampler=$! t0 t1
  t0=$(now)
  curl -sf -H "X-Kovira-Token: $KOVIRA_TOKEN" -H 'Content-Type: application/json' --data-binary "@$1" \
    "http://127.0.0.1:$KOVIRA_PORT/__studio_export" >/dev/null || echo "export of $1 failed" >&2
  t1=$(now)
  kill "$sampler"; wait "$sampler" 2>/dev/null || true
  read -r PEAK_KIB PEAK_THREADS <"$BENCH_WORK/scale-peak"
  rm -f "$data"/exports/*.mp4
  EXPORT_MS=$(( (t1 - t0) / 1000000 ))
}

# The build before the change, in a scratch folder.
old_src="$BENCH_WORK/scale-old-src" old_build="$BENCH_WORK/scale-old-build"
rm -rf "$old_src"; mkdir -p "$old_src"
git -C "$BENCH_ROOT" archive 47eca5c | tar -x -C "$old_src"
cmake -S "$old_src" -B "$old_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOVIRA_TESTS=OFF >/dev/null
cmake --build "$old_build" >/dev/null
new_kovira=$KOVIRA

declare -A ms kib thr
for round in 1 2; do
  for n in 1 60 300 1080 s1 s300 old; do
    if [ "$n" = old ]; then KOVIRA="$old_build/server/launcher/kovira"; file="$BENCH_WORK/scale-1.json"; else KOVIRA=$new_kovira; file="$BENCH_WORK/scale-$n.json"; fi
    kovira_start "$BENCH_WORK/stage" "$data"
    export_once "$file"
    kovira_stop
    # The faster of two rounds.
    if [ -z "${ms[$n]:-}" ] || [ "$EXPORT_MS" -lt "${ms[$n]}" ]; then ms[$n]=$EXPORT_MS; fi
    if [ -z "${kib[$n]:-}" ] || [ "$PEAK_KIB" -gt "${kib[$n]}" ]; then kib[$n]=$PEAK_KIB; fi
    if [ -z "${thr[$n]:-}" ] || [ "$PEAK_THREADS" -gt "${thr[$n]}" ]; then thr[$n]=$PEAK_THREADS; fi
  done
done
KOVIRA=$new_kovira

echo "cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"
figure "export-scale 60 clips (ms)" "${ms[60]}" "${ms[1]}" "ms" "<= 1.5"
figure "export-scale 300 clips (ms)" "${ms[300]}" "${ms[1]}" "ms" "<= 2.5"
figure "export-scale 1 clip against the build before (ms)" "${ms[1]}" "${ms[old]}" "ms" "<= 1.00"
figure "export-scale 1920x1080 1 clip (ms)" "${ms[1080]}" "${ms[1]}" "ms" "reported"
figure "export-scale 300 sound clips (ms)" "${ms[s300]}" "${ms[s1]}" "ms" "reported"
for n in 1 60 300 1080 s1 s300; do
  figure "export-scale $n: FFmpeg peak memory (KiB)" "${kib[$n]}" 1048576 "KiB" "<= 1.00 of 1 GiB"
  figure "export-scale $n: FFmpeg peak threads" "${thr[$n]}" 64 "threads" "<= 1.00 of 64"
done
figure "export-scale 1 clip, build before: FFmpeg peak memory (KiB)" "${kib[old]}" 1048576 "KiB" "reported"
rm -rf "$old_src" "$old_build" "$data"
