#!/bin/sh
# make bench: the whole-run figures on the benchmark board, then every
# micro-benchmark executable of the build directory.
#
#   sh bench/run-bench.sh BUILD_DIR
#
# The board (8 nodes of 25 MB of caller log, 50 scan and 50 skip texts,
# 32,766 USERS records, about 5,000 callers) is made once by
# make_bench_board into BUILD_DIR/bench-board and reused while it is there;
# so is a board of 30,000 callers in BUILD_DIR/bench-board-30000 for the
# first pass. The first pass is timed on both against grep, rg (when
# installed) and a bare line split.
set -eu
build="${1:-build}"
board="$build/bench-board"
board30k="$build/bench-board-30000"

if [ ! -f "$board/qor.cfg" ] || [ ! -f "$board/USERS.orig" ]; then
  echo "== making the benchmark board in $board"
  rm -rf "$board"
  start=$(date +%s.%N)
  "$build/make_bench_board" "$board" --nodes=8 --log-bytes=26214400 --users=32766 \
    --callers=5000 --scan=50 --skip=50
  cp "$board/USERS" "$board/USERS.orig"
  echo "board made in $(echo "$(date +%s.%N) - $start" | bc 2>/dev/null || echo '?') s"
fi

if [ ! -f "$board30k/qor.cfg" ]; then
  echo "== making the 30,000-caller board in $board30k"
  rm -rf "$board30k"
  "$build/make_bench_board" "$board30k" --nodes=8 --log-bytes=26214400 --users=32766 \
    --callers=30000 --scan=50 --skip=50
fi

failed=""
echo "== whole run on the benchmark board"
"$build/whole_run_bench" "$board"

echo "== first pass on the benchmark board and on the 30,000-caller board"
command -v rg >/dev/null 2>&1 || echo "(rg not installed: apt-get install ripgrep; its lines are skipped)"
"$build/first_pass_bench" --board="$board" --board="$board30k" || failed=" first_pass_bench"

for b in "$build"/*_bench; do
  [ -x "$b" ] || continue
  case "$(basename "$b")" in whole_run_bench | first_pass_bench) continue ;; esac
  echo "== $(basename "$b")"
  "$b" || failed="$failed $(basename "$b")"
done
if [ -n "$failed" ]; then
  echo "bench: failed:$failed" >&2
  exit 1
fi
