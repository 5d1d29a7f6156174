#!/usr/bin/env bash
# Differential check of two builds of qor: runs both on identical copies of
# many random boards (tools/make_compare_board.cpp), three rounds each (the
# later rounds bring new caller logs to the same board), and compares what a
# completed run leaves: every file of the board byte for byte, table QOR of
# msgact.ism as the sqlite3 shell reads it (rows by rowid, and its schema),
# the final screen and the exit status. An "upgrade" leg also runs the new
# build's second round on the table and USERS file the old build left.
#
#   tools/compare_runs.sh OLD_QOR NEW_QOR GENERATOR [FIRST_SEED] [COUNT] [WORK]
#
# GENERATOR is the built make_compare_board. Differences are written under
# WORK (default /tmp/qor-compare), one directory per seed and round that
# differed; the summary line counts them. Exit status 1 when any differed.
# Standard input of each run is a file of keys, one per possible missing
# log, so that no pause after a missing log waits its five seconds.
set -u

old=$(realpath "$1") new=$(realpath "$2") gen=$(realpath "$3") first=${4:-1} count=${5:-100} work=${6:-/tmp/qor-compare}
rounds=${ROUNDS:-3}
mkdir -p "$work"
keys="$work/keys"
printf 'xxxxxxxxxxxxxxxx' >"$keys"

# The table's rows and schema as the sqlite3 shell shows them.
table_view() {
  local db=$1/msgact.ism
  if [ -f "$db" ]; then
    sqlite3 "$db" 'SELECT * FROM QOR ORDER BY rowid' 2>&1
    echo "-- schema"
    sqlite3 "$db" '.schema QOR' 2>&1
  else
    echo "(no msgact.ism)"
  fi
}

# One run of a build in a board directory; leaves screen, status, table view.
run_one() {
  local bin=$1 dir=$2 out=$3
  (cd "$dir" && timeout 600 "$bin" <"$keys" >"$out.screen" 2>"$out.stderr")
  echo $? >"$out.status"
  table_view "$dir" >"$out.table"
  # Every regular file but the table's own, with its checksum.
  (cd "$dir" && find . -type f ! -name 'msgact.ism*' ! -name '*.lock' -print0 | sort -z |
    xargs -0 -r sha256sum) >"$out.files"
}

# Compares the outputs of two runs; prints what differs.
differ() {
  local a=$1 b=$2 what rc=0
  for what in status screen table files stderr; do
    if ! cmp -s "$a.$what" "$b.$what"; then
      echo "  $what differs"
      rc=1
    fi
  done
  return $rc
}

bad=0 runs=0
# Counts one comparison; names what differed.
check() {
  local d
  runs=$((runs + 1))
  if ! d=$(differ "$1" "$2"); then
    echo "$3:"
    echo "$d"
    bad=$((bad + 1)) seed_bad=1
  fi
}

for ((seed = first; seed < first + count; seed++)); do
  base=$work/s$seed
  rm -rf "$base"
  mkdir -p "$base"
  "$gen" "$base/board" "$seed" 0 || { echo "seed $seed: generator failed"; exit 2; }
  cp -a "$base/board" "$base/old"
  cp -a "$base/board" "$base/new"
  seed_bad=0
  for ((round = 0; round < rounds; round++)); do
    if [ "$round" -gt 0 ]; then
      "$gen" "$base/old" "$seed" "$round"
      "$gen" "$base/new" "$seed" "$round"
      if [ "$round" -eq 1 ]; then
        # Upgrade: the new build's run on what the old build's first run left.
        rm -rf "$base/upgrade"
        cp -a "$base/old" "$base/upgrade"
      fi
    fi
    run_one "$old" "$base/old" "$base/old.r$round"
    run_one "$new" "$base/new" "$base/new.r$round"
    check "$base/old.r$round" "$base/new.r$round" "seed $seed round $round"
    if [ "$round" -eq 1 ]; then
      run_one "$new" "$base/upgrade" "$base/upgrade.r1"
      check "$base/old.r1" "$base/upgrade.r1" "seed $seed upgrade round 1"
    fi
  done
  # What the board exercised, from the old build's runs: exit statuses, rows
  # left, the largest count, missing logs seen, report written.
  {
    printf 'seed %s status' "$seed"
    for ((r = 0; r < rounds; r++)); do printf ' %s' "$(cat "$base/old.r$r.status")"; done
    printf ' rows %s' "$(grep -vc -e '^-- schema' -e '^CREATE' "$base/old.r$((rounds - 1)).table")"
    printf ' max %s' "$(cut -d'|' -f2-4 "$base/old.r$((rounds - 1)).table" | tr '|' '\n' |
      grep -E '^-?[0-9]+$' | sort -n | tail -1)"
    printf ' missing %s' "$(cat "$base"/old.r*.screen | grep -c 'Not found')"
    printf ' report %s\n' "$(grep -ci 'rpt' "$base/old.r0.files")"
  } >>"$work/summary.txt"
  # Keep only the seeds that differed.
  if [ -z "${KEEP:-}" ] && [ "$seed_bad" -eq 0 ]; then rm -rf "$base"; fi
done
echo "compare: $runs runs over $count boards, $bad differed"
[ "$bad" -eq 0 ]
