#!/bin/sh
# make bench: the whole-run figures on the benchmark board, then every
# micro-benchmark executable of the build directory.
#
#   sh bench/run-bench.sh BUILD_DIR
#
# The board (8 nodes of 25 MB of caller log, 50 scan and 50 skip texts,
# 32,766 USERS records, about 5,000 callers) is made once by
# make_bench_board into BUILD_DIR/bench-board and reused while it is there.
set -eu
build="${1:-build}"
board="$build/bench-board"

if [ ! -f "$board/qor.cfg" ] || [ ! -f "$board/USERS.orig" ]; then
  echo "== making the benchmark board in $board"
  rm -rf "$board"
  start=$(date +%s.%N)
  "$build/make_bench_board" "$board" --nodes=8 --log-bytes=26214400 --users=32766 \
    --callers=5000 --scan=50 --skip=50
  cp "$board/USERS" "$board/USERS.orig"
  echo "board made in $(echo "$(date +%s.%N) - $start" | bc 2>/dev/null || echo '?') s"
fi

echo "== whole run on the benchmark board"
"$build/whole_run_bench" "$board"

failed=""
for b in "$build"/*_bench; do
  [ -x "$b" ] || continue
  case "$(basename "$b")" in whole_run_bench) continue ;; esac
  echo "== $(basename "$b")"
  "$b" || failed="$failed $(basename "$b")"
done
if [ -n "$failed" ]; then
  echo "bench: failed:$failed" >&2
  exit 1
fi
