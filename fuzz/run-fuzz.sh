#!/bin/sh
# Builds every fuzz target (fuzz/*_fuzz.cpp) with libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer over the whole library, then runs each one
# for the given number of seconds (default 60) on a copy of its seed corpus
# fuzz/corpus/<target>/, so the committed corpus never grows. The targets run
# side by side. Prints the executions of each target; exits non-zero on any
# finding (crash, sanitizer report, timeout, memory limit) or build failure.
#
#   sh fuzz/run-fuzz.sh [seconds]
#
# Needs clang++ with libFuzzer (Debian: clang libclang-rt-14-dev) and
# libsqlite3-dev. Work files go to build-fuzz/ (FUZZ_BUILD to change it).
set -eu

cd "$(dirname "$0")/.."
seconds="${1:-60}"
out="${FUZZ_BUILD:-build-fuzz}"
jobs="$(nproc 2>/dev/null || echo 2)"

cxx="${FUZZ_CXX:-}"
if [ -z "$cxx" ]; then
  for c in clang++ clang++-14 clang++-15 clang++-16; do
    if command -v "$c" >/dev/null 2>&1; then cxx="$c"; break; fi
  done
fi
if [ -z "$cxx" ]; then
  echo "run-fuzz: clang++ not found (Debian: apt-get install clang libclang-rt-14-dev)" >&2
  exit 1
fi

flags="-std=c++17 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all -I src -I tests"

mkdir -p "$out/obj" "$out/bin"

# The library objects, compiled without the fuzzer's main. A header newer
# than the last build rebuilds everything; otherwise only changed sources.
stamp="$out/obj/.stamp"
rebuild_all=0
if [ ! -f "$stamp" ] || [ -n "$(find src tests/support -name '*.h' -newer "$stamp" | head -n 1)" ]; then
  rebuild_all=1
fi
# Objects of sources that are gone must not be linked.
find "$out/obj" -name '*.o' | while read -r o; do
  rel="${o#"$out"/obj/}"
  src="${rel%.o}.cpp"
  [ -f "$src" ] || rm -f "$o"
done
sources="$(find src -name '*.cpp' | sort) tests/support/memory_store.cpp"
todo=""
for s in $sources; do
  o="$out/obj/${s%.cpp}.o"
  if [ "$rebuild_all" = 1 ] || [ ! -f "$o" ] || [ "$s" -nt "$o" ]; then
    mkdir -p "$(dirname "$o")"
    todo="$todo $s"
  fi
done
touch "$stamp.new"
if [ -n "$todo" ]; then
  echo "run-fuzz: compiling$(echo "$todo" | wc -w | sed 's/^/ /') library sources with $cxx"
  # shellcheck disable=SC2086
  printf '%s\n' $todo | xargs -P "$jobs" -I{} sh -c \
    'f="$1"; o="$2/obj/${f%.cpp}.o"; '"$cxx"' '"$flags"' -fsanitize=fuzzer-no-link -c "$f" -o "$o" || { rm -f "$o"; exit 255; }' \
    sh {} "$out"
fi
mv "$stamp.new" "$stamp"
objects="$(for s in $sources; do printf '%s ' "$out/obj/${s%.cpp}.o"; done)"

targets=""
for t in fuzz/*_fuzz.cpp; do
  name="$(basename "$t" .cpp)"
  name="${name%_fuzz}"
  bin="$out/bin/${name}_fuzz"
  echo "run-fuzz: building ${name}_fuzz"
  # shellcheck disable=SC2086
  $cxx $flags -fsanitize=fuzzer "$t" $objects -lsqlite3 -pthread -o "$bin"
  targets="$targets $name"
done

# Each target on a fresh copy of its corpus, all at once, each for `seconds`.
rm -rf "$out/corpus" "$out/tmp" "$out"/*.status
mkdir -p "$out/artifacts" "$out/tmp"
for name in $targets; do
  mkdir -p "$out/corpus/$name" "$out/tmp/$name"
  if [ -d "fuzz/corpus/$name" ]; then cp -R "fuzz/corpus/$name/." "$out/corpus/$name/"; fi
  (
    status=0
    TMPDIR="$(pwd)/$out/tmp/$name" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    ASAN_OPTIONS="detect_leaks=1" \
      "$out/bin/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$out/artifacts/$name-" \
        "$out/corpus/$name" >"$out/$name.log" 2>&1 || status=$?
    echo "$status" >"$out/$name.status"
  ) &
done
wait

failed=0
for name in $targets; do
  status="$(cat "$out/$name.status" 2>/dev/null || echo 1)"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$name.log" | tail -n 1)"
  corpus="$(find "$out/corpus/$name" -type f | wc -l)"
  if [ "$status" = 0 ]; then
    echo "fuzz ${name}: ${runs:-?} executions in ${seconds} s, corpus ${corpus} inputs, no finding"
  else
    failed=1
    echo "fuzz ${name}: FINDING (exit status $status) after ${runs:-?} executions; log $out/$name.log"
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$out/$name.log" | head -n 20
  fi
  rm -rf "$out/tmp/$name"
done
exit "$failed"
