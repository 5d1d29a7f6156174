#!/bin/sh
# Writes seed inputs for the fuzz targets from real boards: the sample board
# (examples/), small boards of the benchmark generator and the board shapes
# the tests use (a partial last USERS record, single-log naming, no USERS
# file, an existing table). The committed corpora (fuzz/corpus/<target>.tar.gz) were
# made from these seeds and minimised (run-fuzz.sh --merge); this script is
# kept so that they can be made again.
#
#   sh fuzz/make-seeds.sh BUILD_DIR OUT_DIR
#
# BUILD_DIR holds the make_users and make_bench_board tools (an ordinary
# build); OUT_DIR/<target>/ receives the seeds.
set -eu

cd "$(dirname "$0")/.."
build="$1"
out="$2"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out/whole_run" "$out/log_line" "$out/config" "$out/search"

sep() { printf '\n@@@@\n'; }

# The lines of a CR LF file after its fifth line.
entries_of() { awk 'NR > 5' "$1"; }
line_of() { sed -n "$2p" "$1" | tr -d '\r'; }

# A 38-byte activity row: name (padded to 25), TOTLMSGS, CRMSGS, UNCRMSGS
# (small values, little-endian 32 bits) and FLAG.
row() {
  printf '%-25.25s' "$1"
  for v in "$2" "$3" "$4"; do
    printf "\\$(printf '%03o' "$v")\\000\\000\\000"
  done
  printf '%s' "$5"
}

# whole_run input: options byte, line 2, line 3, entries, USERS, rows, logs.
whole_run() {
  options="$1" cfg="$2" users="$3" rows="$4"
  shift 4
  printf "\\$(printf '%03o' "$options")"
  sep; line_of "$cfg" 2 | tr -d '\n'
  sep; line_of "$cfg" 3 | tr -d '\n'
  sep; entries_of "$cfg"
  sep; [ -n "$users" ] && cat "$users"
  sep; [ -n "$rows" ] && cat "$rows"
  for log in "$@"; do sep; cat "$log"; done
}

# log_line input: scan texts (TAB-separated), skip texts, then the log lines
# with LF ends; "\001N" lines switch to node N.
log_line() {
  cfg="$1"
  shift
  entries_of "$cfg" | tr -d '\r' | sed -n 's/^[Oo],//p' | paste -s -d '\t' -
  entries_of "$cfg" | tr -d '\r' | sed -n 's/^[Xx],//p' | paste -s -d '\t' -
  node=1
  for log in "$@"; do
    printf '\001%s\n' "$node"
    tr -d '\r' <"$log"
    node=$((node + 1))
  done
}

# The sample board.
"$build/make_users" examples/users.txt "$tmp/USERS"
{ row "ANN LEE" 5 0 5 " "; row "ZED GONE" 9 3 6 "*"; row "bob stone" 2 0 2 " "; } >"$tmp/rows"
whole_run 4 examples/qor.cfg "$tmp/USERS" "" examples/CALLER1 examples/CALLER2 examples/CALLER3 \
  >"$out/whole_run/sample_board"
whole_run 4 examples/qor.cfg "$tmp/USERS" "$tmp/rows" examples/CALLER1 examples/CALLER2 \
  >"$out/whole_run/sample_board_with_table"
whole_run 8 examples/qor.cfg "$tmp/USERS" "" examples/CALLER2 >"$out/whole_run/sample_report_blank"
whole_run 3 examples/qor.cfg "" "" examples/CALLER1 >"$out/whole_run/sample_no_users"
# A partial last record: 1,400 bytes (record 4 is walked and grows) and
# 1,000 bytes (the last 200 bytes are left alone).
head -c 1400 "$tmp/USERS" >"$tmp/USERS1400"
head -c 1000 "$tmp/USERS" >"$tmp/USERS1000"
whole_run 20 examples/qor.cfg "$tmp/USERS1400" "" examples/CALLER1 >"$out/whole_run/partial_record_grows"
whole_run 0 examples/qor.cfg "$tmp/USERS1000" "" examples/CALLER1 >"$out/whole_run/partial_record_ignored"
# Single-log naming: line 2 is exactly "1".
{
  printf '\004'; sep; printf '1'; sep; printf '2'; sep; entries_of examples/qor.cfg
  sep; cat "$tmp/USERS"; sep; sep; cat examples/CALLER1
} >"$out/whole_run/single_log"
log_line examples/qor.cfg examples/CALLER1 examples/CALLER2 examples/CALLER3 >"$out/log_line/sample_board"
cp examples/qor.cfg "$out/config/sample_board.cfg"
cat examples/CALLER1 >"$out/search/sample_log"

# Small boards of the benchmark generator.
for seed in 1 2 3; do
  b="$tmp/bench$seed"
  "$build/make_bench_board" "$b" --nodes=$((seed)) --log-bytes=$((1200 * seed)) \
    --users=$((6 + 4 * seed)) --callers=$((3 + 2 * seed)) --scan=$((2 + seed)) \
    --skip="$seed" --seed="$seed" --per-credit="$seed" >/dev/null
  logs=""
  for n in "" 1 2 3; do [ -f "$b/CALLER$n" ] && logs="$logs $b/CALLER$n"; done
  # shellcheck disable=SC2086
  whole_run $((seed * 4 & 12)) "$b/qor.cfg" "$b/USERS" "" $logs >"$out/whole_run/bench_board_$seed"
  # shellcheck disable=SC2086
  log_line "$b/qor.cfg" $logs >"$out/log_line/bench_board_$seed"
  cp "$b/qor.cfg" "$out/config/bench_board_$seed.cfg"
done
