# Narration combine of twenty ten-second clips through the service against the
# identical FFmpeg argument list run directly, alternating, median of the runs.
data="$BENCH_WORK/combine-data"; out="$BENCH_WORK/combine-direct"
rm -rf "$data" "$out"; mkdir -p "$data" "$out"
ffmpeg_bin=$(command -v ffmpeg)
formats="mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,aac,mp3,wav,flac,ogg,aiff,image2,png_pipe,jpeg_pipe,webp_pipe,bmp_pipe"
clips="" direct=() graph="" labels=""
for i in $(seq 0 19); do
  mid=$(printf 'cb%030x' "$i")
  mkdir -p "$data/$mid"
  "$ffmpeg_bin" -hide_banner -loglevel error -nostdin -y -f lavfi \
    -i "sine=frequency=$((220 + 20 * i)):sample_rate=48000:duration=10" -ac 2 "$data/$mid/proxy.wav"
  printf '{"id":"%s","name":"clip%d.wav","type":"audio","size":1,"duration":10,"width":0,"height":0,"hasAudio":true,"normalized":true,"proxy":"proxy.wav","original":"original.wav","videoCodec":"","audioCodec":"pcm_s16le","createdAt":"2025-03-01T14:05:09Z"}' \
    "$mid" "$i" >"$data/$mid/metadata.json"
  clips+="${clips:+,}{\"mediaId\":\"$mid\"}"
  direct+=(-protocol_whitelist file,pipe -format_whitelist "$formats" -i "$data/$mid/proxy.wav")
  pad=0.1500; [ "$i" = 19 ] && pad=0.0000
  graph+="[$i:a]aformat=sample_rates=48000:channel_layouts=stereo,apad=pad_dur=$pad[a$i];"
  labels+="[a$i]"
done
graph+="${labels}concat=n=20:v=0:a=1[out]"
body="{\"clips\":[$clips]}"
kovira_start "$BENCH_WORK/stage" "$data"
now() { date +%s%N; }
service_runs=() direct_runs=() checked_runs=()
for _ in 1 2 3 4 5; do
  t0=$(now)
  curl -sf -H "X-Kovira-Token: $KOVIRA_TOKEN" -H 'Content-Type: application/json' --data-binary "$body" \
    "http://127.0.0.1:$KOVIRA_PORT/__studio_combine_audio" >/dev/null || echo "combine failed" >&2
  t1=$(now)
  "$ffmpeg_bin" -hide_banner -loglevel error -nostdin -y -threads 2 -filter_threads 1 -filter_complex_threads 1 \
    "${direct[@]}" -filter_complex "$graph" -map '[out]' -c:a libmp3lame -b:a 192k "$out/direct.mp3"
  t2=$(now)
  # The service also measures its result with FFprobe before it answers.
  ffprobe -v error -protocol_whitelist file,pipe -format_whitelist "$formats" -show_streams -show_format \
    -of json "$out/direct.mp3" >/dev/null
  t3=$(now)
  service_runs+=($(( (t1 - t0) / 1000000 ))); direct_runs+=($(( (t2 - t1) / 1000000 )))
  checked_runs+=($(( (t3 - t1) / 1000000 )))
done
kovira_stop
median() { printf '%s\n' "$@" | sort -n | sed -n 3p; }
figure "combine 20 x 10 s clips (ms, median of 5)" "$(median "${service_runs[@]}")" "$(median "${direct_runs[@]}")" "ms" "<= 1.05"
figure "combine vs FFmpeg plus the same FFprobe check" "$(median "${service_runs[@]}")" "$(median "${checked_runs[@]}")" "ms" "report"
