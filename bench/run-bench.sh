#!/bin/sh
# make bench: the speed and memory targets of whole runs against their peers
# (targets_bench), the whole run and the first pass on the benchmark board,
# then every micro-benchmark executable of the build directory.
#
#   sh bench/run-bench.sh BUILD_DIR
#
# Environment:
#   BENCH_ROUNDS=N   rounds of the target figures (default 5; each round runs
#                    every contender of a case once, interleaved)
#   BENCH_HUGE=1     also the peak memory of a single 2 GB caller log and of
#                    16 logs of 200 MB (boards made in $TMPDIR or /tmp,
#                    removed afterwards; about 5 GB of disk for a while)
#   BENCH_TODAY=FILE the figures to compare the 30,000-caller-and-user run
#                    with (default bench/before.txt)
#   BENCH_BEFORE=BIN another qor binary (an older build) run beside it in
#                    the same rounds
#
# The boards are made once by make_bench_board into BUILD_DIR/bench-boards/
# and reused while they are there:
#   board      8 nodes of 25 MB of caller log, 50 scan and 50 skip texts,
#              32,766 USERS records, about 5,000 callers
#   c30000     the same with 30,000 callers
#   c30000-u1  30,000 callers and a USERS file of one record
set -eu
build="${1:-build}"
boards="$build/bench-boards"
top="$(cd "$(dirname "$0")/.." && pwd)"
today="${BENCH_TODAY:-$top/bench/before.txt}"

make_board() {
  dir="$boards/$1"
  shift
  [ -f "$dir/qor.cfg" ] && [ -f "$dir/USERS.orig" ] && return 0
  echo "== making the board $dir"
  rm -rf "$dir"
  "$build/make_bench_board" "$dir" --scan=50 --skip=50 "$@"
  cp "$dir/USERS" "$dir/USERS.orig"
}

mkdir -p "$boards"
make_board board --nodes=8 --log-bytes=26214400 --users=32766 --callers=5000
make_board c30000 --nodes=8 --log-bytes=26214400 --users=32766 --callers=30000
make_board c30000-u1 --nodes=8 --log-bytes=26214400 --users=1 --callers=30000

huge=""
huge_dir=""
if [ "${BENCH_HUGE:-0}" = 1 ]; then
  huge_dir="$(mktemp -d "${TMPDIR:-/tmp}/qor-bench-huge-XXXXXX")"
  trap 'rm -rf "$huge_dir"' EXIT INT TERM
  ln -s "$(cd "$boards" && pwd)/board" "$huge_dir/board"
  ln -s "$(cd "$boards" && pwd)/c30000" "$huge_dir/c30000"
  ln -s "$(cd "$boards" && pwd)/c30000-u1" "$huge_dir/c30000-u1"
  boards_arg="$huge_dir"
  echo "== making the huge boards in $huge_dir"
  "$build/make_bench_board" "$huge_dir/huge-1" --scan=50 --skip=50 --nodes=1 \
    --log-bytes=2147483648 --users=32766 --callers=5000
  cp "$huge_dir/huge-1/USERS" "$huge_dir/huge-1/USERS.orig"
  "$build/make_bench_board" "$huge_dir/huge-16" --scan=50 --skip=50 --nodes=16 \
    --log-bytes=209715200 --users=32766 --callers=5000
  cp "$huge_dir/huge-16/USERS" "$huge_dir/huge-16/USERS.orig"
  huge="--huge"
else
  boards_arg="$boards"
fi

failed=""
command -v rg >/dev/null 2>&1 || echo "(rg not installed: apt-get install ripgrep; its figures are skipped)"
echo "== targets: whole runs against their peers"
"$build/targets_bench" --boards="$boards_arg" --rounds="${BENCH_ROUNDS:-5}" --today="$today" \
  --record="$build/bench-figures.txt" ${BENCH_BEFORE:+--before="$BENCH_BEFORE"} $huge ||
  failed=" targets_bench"
if [ -n "$huge_dir" ]; then
  rm -rf "$huge_dir"
  trap - EXIT INT TERM
fi

echo "== whole run on the benchmark board"
"$build/whole_run_bench" "$boards/board" || failed="$failed whole_run_bench"

echo "== first pass on the benchmark board and on the 30,000-caller board"
"$build/first_pass_bench" --board="$boards/board" --board="$boards/c30000" ||
  failed="$failed first_pass_bench"

for b in "$build"/*_bench; do
  [ -x "$b" ] || continue
  case "$(basename "$b")" in targets_bench | whole_run_bench | first_pass_bench) continue ;; esac
  echo "== $(basename "$b")"
  "$b" || failed="$failed $(basename "$b")"
done
if [ -n "$failed" ]; then
  echo "bench: failed:$failed" >&2
  exit 1
fi
