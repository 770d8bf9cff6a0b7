# Dragging a clip on a timeline of 300 clips in Chromium: cost per move
# against the same move with a full rebuild, and frame intervals while dragging.
[ -d "$BENCH_ROOT/tests/browser/node_modules/playwright-core" ] ||
  (cd "$BENCH_ROOT/tests/browser" && npm ci --no-audit --no-fund --loglevel=error)
KOVIRA_EXE="$KOVIRA" KOVIRA_WORKSPACE="$BENCH_ROOT/workspace" node "$BENCH_ROOT/bench/browser/drag.mjs"
