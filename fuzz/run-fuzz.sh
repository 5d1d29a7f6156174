#!/bin/sh
# Runs the fuzz targets (fuzz/*_fuzz.cpp), built by CMake with clang,
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# (-DQOR_FUZZ=ON) in build-fuzz/ (FUZZ_BUILD to change it).
#
#   sh fuzz/run-fuzz.sh [seconds]    every target side by side for `seconds`
#                                    (default 60) on its committed corpus
#                                    (fuzz/corpus/<target>.tar.gz and
#                                    fuzz/regressions/<target>/) unpacked
#                                    into build-fuzz/corpus/<target>/,
#                                    which never grows (CI's short run)
#   sh fuzz/run-fuzz.sh --long HOURS every target side by side for HOURS
#                                    (may be a fraction) on its long-run
#                                    corpus, kept between runs in
#                                    FUZZ_CORPUS (default build-fuzz/long-
#                                    corpus/<target>/, started from the
#                                    committed one); at the end the new finds
#                                    are merged, minimised, into the
#                                    committed archive
#   sh fuzz/run-fuzz.sh --merge DIR...  minimises DIR... (directories of
#                                    inputs, by target: DIR/<target>/) into
#                                    the committed archives
#
# FUZZ_WORKERS: processes per target in the long run (default 1; the
# whole-run target, slower per input, gets WHOLE_RUN_WORKERS, default 3).
# Each target uses its dictionary fuzz/<target>.dict. Prints the executions
# of each target (-print_final_stats); exits non-zero on any finding (crash,
# sanitizer report, failed check, timeout, memory limit) or build failure.
# A finding's input is in build-fuzz/artifacts/; it becomes a regression
# test under tests/ that replays it, a plain file under
# fuzz/regressions/<target>/, and a fix.
#
# Needs clang with libFuzzer (Debian: clang libclang-rt-14-dev), cmake and
# libsqlite3-dev.
set -eu

cd "$(dirname "$0")/.."
top="$(pwd)"
. fuzz/corpus.sh
out="${FUZZ_BUILD:-build-fuzz}"
case "$out" in /*) ;; *) out="$top/$out" ;; esac

mode=short
seconds=60
case "${1:-}" in
  --long)
    mode=long
    seconds="$(awk -v h="${2:?hours}" 'BEGIN { printf "%d", h * 3600 }')"
    ;;
  --merge)
    mode=merge
    shift
    ;;
  "") ;;
  *) seconds="$1" ;;
esac

cc="${FUZZ_CC:-}"
cxx="${FUZZ_CXX:-}"
if [ -z "$cxx" ]; then
  for v in "" -14 -15 -16; do
    if command -v "clang++$v" >/dev/null 2>&1 && command -v "clang$v" >/dev/null 2>&1; then
      cxx="clang++$v"
      cc="clang$v"
      break
    fi
  done
fi
if [ -z "$cxx" ]; then
  echo "run-fuzz: clang++ not found (Debian: apt-get install clang libclang-rt-14-dev)" >&2
  exit 1
fi

jobs="${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}"
if [ ! -f "$out/CMakeCache.txt" ]; then
  cmake -S . -B "$out" -DQOR_FUZZ=ON -DQOR_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="${cc:-clang}" >/dev/null
fi
cmake --build "$out" -j "$jobs"

targets=""
for t in fuzz/*_fuzz.cpp; do
  name="$(basename "$t" .cpp)"
  targets="$targets ${name%_fuzz}"
done

# The options every run of a target shares.
fuzz_options() {
  name="$1"
  printf '%s\n' -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    "-artifact_prefix=$out/artifacts/$name-"
  if [ -f "fuzz/$name.dict" ]; then printf '%s\n' "-dict=$top/fuzz/$name.dict"; fi
  case "$name" in
    # The prepared texts and the open SQLite table outlive an input, and an
    # input that leaves them allocated would start a whole leak scan: leaks
    # are sought by the other targets.
    log_line | first_pass) printf '%s\n' -max_len=1024 -detect_leaks=0 ;;
    whole_run) printf '%s\n' -max_len=16384 ;;
  esac
}

env_run() {
  name="$1"
  shift
  mkdir -p "$out/tmp/$name"
  TMPDIR="$out/tmp/$name" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  ASAN_OPTIONS="detect_leaks=1:quarantine_size_mb=16:malloc_context_size=10" \
    "$out/${name}_fuzz" "$@"
}

# Minimises the given directories into the committed corpus of `name`.
merge_into_committed() {
  name="$1"
  shift
  rm -rf "$out/merged/$name" "$out/committed/$name"
  mkdir -p "$out/merged/$name"
  unpack_archive "$name" "$out/committed/$name"
  # shellcheck disable=SC2046
  if ! env_run "$name" -merge=1 $(fuzz_options "$name") "$out/merged/$name" "$out/committed/$name" \
      "$@" >"$out/merge-$name.log" 2>&1 || [ -z "$(ls "$out/merged/$name")" ]; then
    echo "run-fuzz: merge of $name failed, corpus left as it was; log $out/merge-$name.log" >&2
    return 1
  fi
  pack_corpus "$name" "$out/merged/$name"
  echo "run-fuzz: corpus $name: $(find "$out/merged/$name" -type f | wc -l) inputs"
}

mkdir -p "$out/artifacts"
if [ "$mode" = merge ]; then
  for name in $targets; do
    dirs=""
    for d in "$@"; do [ -d "$d/$name" ] && dirs="$dirs $d/$name"; done
    # shellcheck disable=SC2086
    merge_into_committed "$name" $dirs
  done
  exit 0
fi

mkdir -p "$out/artifacts"
rm -f "$out"/*.status
for name in $targets; do
  if [ "$mode" = long ]; then
    corpus="${FUZZ_CORPUS:-$out/long-corpus}/$name"
    [ -d "$corpus" ] || unpack_corpus "$name" "$corpus"
    workers="${FUZZ_WORKERS:-1}"
    [ "$name" = whole_run ] && workers="${WHOLE_RUN_WORKERS:-3}"
  else
    corpus="$out/corpus/$name"
    rm -rf "$corpus"
    unpack_corpus "$name" "$corpus"
    workers=1
  fi
  rm -f "$out/$name".log "$out/$name".*.log
  (
    status=0
    if [ "$workers" -gt 1 ]; then
      # shellcheck disable=SC2046
      (cd "$out" && env_run "$name" -max_total_time="$seconds" $(fuzz_options "$name") \
        -jobs="$workers" -workers="$workers" "$corpus" >"$out/$name.log" 2>&1) || status=$?
      for i in $(seq 0 $((workers - 1))); do
        [ -f "$out/fuzz-$i.log" ] && mv "$out/fuzz-$i.log" "$out/$name.$i.log"
      done
    else
      # shellcheck disable=SC2046
      env_run "$name" -max_total_time="$seconds" $(fuzz_options "$name") "$corpus" \
        >"$out/$name.0.log" 2>&1 || status=$?
    fi
    echo "$status" >"$out/$name.status"
  ) &
done
wait

failed=0
for name in $targets; do
  status="$(cat "$out/$name.status" 2>/dev/null || echo 1)"
  runs="$(cat "$out/$name".*.log 2>/dev/null | sed -n 's/^stat::number_of_executed_units: *//p' |
    awk '{ s += $1 } END { print s + 0 }')"
  rate="$(awk -v r="$runs" -v s="$seconds" 'BEGIN { printf "%d", r / s }')"
  corpus_count="$(find "${corpus%/*}/$name" -type f 2>/dev/null | wc -l)"
  if [ "$status" = 0 ] && ! grep -q -E '^==[0-9]+==ERROR|runtime error|Test unit written' \
      "$out/$name".*.log 2>/dev/null; then
    echo "fuzz ${name}: ${runs} executions in ${seconds} s (${rate}/s), corpus ${corpus_count} inputs, no finding"
  else
    failed=1
    echo "fuzz ${name}: FINDING (exit status $status) after ${runs} executions; logs $out/$name.*.log"
    cat "$out/$name".*.log | grep -E 'ERROR|SUMMARY|runtime error|Test unit written' | head -n 20
  fi
done

if [ "$mode" = long ]; then
  for name in $targets; do
    merge_into_committed "$name" "${FUZZ_CORPUS:-$out/long-corpus}/$name"
  done
fi
rm -rf "$out/tmp"
exit "$failed"
