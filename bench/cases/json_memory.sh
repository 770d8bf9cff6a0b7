# Memory of decoded JSON bodies: the service's peak resident memory while it
# reads a 20 MiB team-directory POST and a 250 MiB export body of tiny values
# and of tiny nested arrays and objects, against the bar of eight times the
# body plus 64 MiB (anchor: the body size).
# Each body goes to a fresh service, so that each peak is its own.
root="$BENCH_WORK/jsonmem-root"
rm -rf "$root"; mkdir -p "$root"
cp "$BENCH_ROOT/workspace/Kovira.html" "$root/"
cp -r "$BENCH_ROOT/workspace/Assets" "$root/" 2>/dev/null || true

# tiny_body FILE SIZE HEAD ITEM TAIL: HEAD, then ITEM (ending in a comma) repeated, then TAIL, SIZE bytes in all.
tiny_body() {
  python3 - "$@" <<'PY'
import sys
path, size, head, item, tail = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
count = (size - len(head) - len(tail) + 1) // len(item)
body = head + item * count
body = body[:-1] + tail  # no comma after the last item
body += " " * (size - len(body))
with open(path, "w") as f:
    f.write(body)
PY
}

# measure NAME ROUTE FILE: posts FILE to ROUTE on a fresh service and prints the peak against the bar.
measure() {
  local data="$BENCH_WORK/jsonmem-data"
  rm -rf "$data"; mkdir -p "$data"
  kovira_start "$root" "$data"
  local base; base=$(peak_kib "$KOVIRA_PID")
  curl -s -o /dev/null -X POST -H "X-Kovira-Token: $KOVIRA_TOKEN" -H "Content-Type: application/json" \
    --data-binary "@$3" "http://127.0.0.1:$KOVIRA_PORT$2"
  local peak; peak=$(peak_kib "$KOVIRA_PID")
  kovira_stop
  local body_kib=$(( $(stat -c %s "$3") / 1024 ))
  local bar_kib=$(( 8 * body_kib + 65536 ))
  figure "$1 peak (KiB, body $body_kib KiB)" "$peak" "$body_kib" "KiB" "ratio <= $(ratio "$bar_kib" "$body_kib"), i.e. 8x body + 64 MiB; start $base KiB"
  printf '%-44s %12s\n' "$1 peak against its bar" "$(ratio "$peak" "$bar_kib")"
}

body="$BENCH_WORK/jsonmem-body.json"
nested=('[0],' '[[0]],' '[0,0],' '{"":0},' '{"a":"b"},' '{"k":{}},')
for item in '0,' '{},' '"ab",' "${nested[@]}"; do
  tiny_body "$body" 20971520 '{"contacts":[' "$item" ']}'
  measure "directory POST 20 MiB of $item" /__kovira/success-team-directory "$body"
done
for item in '0,' '{},' '"ab",' "${nested[@]}"; do
  tiny_body "$body" $((250 << 20)) '{"pad":[' "$item" ']}'
  measure "export POST 250 MiB of $item" /__studio_export "$body"
done
rm -f "$body"
