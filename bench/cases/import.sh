# Import of a 400 MiB WAV upload against cp of the same file plus the same
# FFprobe, FFmpeg and FFprobe commands run directly; the service's peak memory
# during that upload; start-up with 10,000 catalogue items; and the media list
# of those items against nginx serving the same answer as a file.
root="$BENCH_WORK/import-root"; data="$BENCH_WORK/import-data"; work="$BENCH_WORK/import-work"
rm -rf "$root" "$data" "$work"; mkdir -p "$root" "$data" "$work"
cp "$BENCH_ROOT/workspace/Kovira.html" "$root/"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a < b ? a : b) }'; }

# 400 MiB of 48 kHz stereo 16-bit sound behind a WAV header, written out in
# full (a sparse file would make the anchor's cp unfairly cheap).
wav="$work/big.wav"
python3 - "$wav" <<'PY'
import struct, sys
total = 400 * 1048576
data = total - 44
with open(sys.argv[1], "wb") as f:
    f.write(b"RIFF" + struct.pack("<I", data + 36) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 2, 48000, 192000, 4, 16) + b"data" + struct.pack("<I", data))
    block = bytes(range(256)) * 4096
    left = data
    while left > 0:
        f.write(block[:min(left, len(block))])
        left -= len(block)
PY
formats="mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,aac,mp3,wav,flac,ogg,aiff,image2,png_pipe,jpeg_pipe,webp_pipe,bmp_pipe"
probe() { ffprobe -v error -protocol_whitelist file,pipe -format_whitelist "$formats" -show_streams -show_format -of json "$1" >/dev/null; }
anchor_once() {
  local dir="$work/anchor"; rm -rf "$dir"; mkdir -p "$dir"
  local t0; t0=$(now)
  cp "$wav" "$dir/original.wav"
  probe "$dir/original.wav"
  ffmpeg -hide_banner -loglevel error -nostdin -y -threads 2 -filter_threads 1 -filter_complex_threads 1 \
    -protocol_whitelist file,pipe -format_whitelist "$formats" -i "$dir/original.wav" \
    -vn -ar 48000 -ac 2 "$dir/proxy.wav"
  probe "$dir/proxy.wav"
  elapsed "$t0" "$(now)"
  rm -rf "$dir"
}

cat "$wav" >/dev/null  # both sides read it from the page cache
kovira_start "$root" "$data"
service="http://127.0.0.1:$KOVIRA_PORT"
import_once() {
  local t0 answer; t0=$(now)
  answer=$(curl -s -H "X-Kovira-Token: $KOVIRA_TOKEN" -F "file=@$wav;filename=big.wav" "$service/__studio_import")
  local t1; t1=$(now)
  case "$answer" in *'"type":"audio"'*) ;; *) echo "import failed: $answer" >&2 ;; esac
  elapsed "$t0" "$t1"
}
best_anchor=999999; best_import=999999
for _ in 1 2 3; do
  best_anchor=$(min "$best_anchor" "$(anchor_once)")
  best_import=$(min "$best_import" "$(import_once)")
done
figure "import of a 400 MiB WAV upload (s)" "$best_import" "$best_anchor" "s" "<= 1.30"
peak=$(peak_kib "$KOVIRA_PID")
figure "service peak memory during the upload (KiB)" "$peak" 49152 "KiB" "< 1.00 of 48 MiB"
kovira_stop
rm -rf "$data"; mkdir -p "$data"

# 10,000 catalogue items, each a folder with its metadata.json.
python3 - "$data" <<'PY'
import os, secrets, sys
data = sys.argv[1]
for i in range(10000):
    mid = secrets.token_hex(16)
    os.mkdir(os.path.join(data, mid), 0o700)
    with open(os.path.join(data, mid, "metadata.json"), "w") as f:
        f.write('{"id":"%s","name":"clip %d.mp4","type":"video","size":%d,"duration":12.5,"width":1920,'
                '"height":1080,"hasAudio":true,"normalized":true,"proxy":"proxy.mp4","original":"original.mp4",'
                '"videoCodec":"h264","audioCodec":"aac","createdAt":"2025-03-01T14:05:09Z"}' % (mid, i, 1000000 + i))
PY
sync
startup_once() {
  local port t0; port=$(bench_port); t0=$(now)
  "$KOVIRA" --root "$root" --data "$data" --port "$port" --no-browser 2>/dev/null &
  local pid=$!
  until curl -sf "http://127.0.0.1:$port/__kovira/installed-app-ready" >/dev/null 2>&1; do sleep 0.005; done
  elapsed "$t0" "$(now)"
  kill "$pid"; wait "$pid" 2>/dev/null || true
}
best_start=999999
for _ in 1 2 3; do best_start=$(min "$best_start" "$(startup_once)"); done
figure "start-up with 10,000 catalogue items (s)" "$best_start" 1 "s" "< 1.00 of 1 s"

kovira_start "$root" "$data"
service="http://127.0.0.1:$KOVIRA_PORT"
mkdir -p "$work/list"
curl -s -H "X-Kovira-Token: $KOVIRA_TOKEN" "$service/__studio_media_list" >"$work/list/list.json"
items=$(grep -o '"id":' "$work/list/list.json" | wc -l)
[ "$items" = 20000 ] || echo "media list holds $((items / 2)) items, not 10000" >&2
nginx_start "$work/list"
rps=$(wrk_rps "$service/__studio_media_list" "X-Kovira-Token: $KOVIRA_TOKEN")
rps_nginx=$(wrk_rps "http://127.0.0.1:$NGINX_PORT/list.json")
figure "media list of 10,000 items (req/s)" "$rps" "$rps_nginx" "req/s" "report: nginx serving the same answer"
nginx_stop
kovira_stop
rm -rf "$work" "$data"
