#!/bin/sh
# A source-based coverage report of src/ from the fuzz corpora: every target
# is built with clang's -fprofile-instr-generate -fcoverage-mapping
# (-DQOR_FUZZ=ON -DQOR_FUZZ_COVERAGE=ON, in build-cov/) and replays its
# corpus once (-runs=0); the profiles are merged and reported per file and
# per folder of src/.
#
#   sh fuzz/coverage.sh [CORPUS_ROOT]
#
# CORPUS_ROOT/<target>/ holds the inputs (default: the long-run corpora in
# build-fuzz/long-corpus/ where they exist, else the committed ones,
# unpacked into build-cov/corpus/). Writes
# build-cov/coverage/report.txt, folders.txt and html/. Needs clang,
# llvm-profdata and llvm-cov (Debian: clang llvm-14).
set -eu

cd "$(dirname "$0")/.."
top="$(pwd)"
. fuzz/corpus.sh
out="${COVERAGE_BUILD:-$top/build-cov}"
root="${1:-}"

cxx="" cc="" suffix=""
for v in "" -14 -15 -16; do
  if command -v "clang++$v" >/dev/null 2>&1 && command -v "llvm-cov$v" >/dev/null 2>&1; then
    cxx="clang++$v" cc="clang$v" suffix="$v"
    break
  fi
done
if [ -z "$cxx" ]; then
  for v in -14 -15 -16; do
    if command -v "llvm-cov$v" >/dev/null 2>&1; then suffix="$v"; fi
  done
  cxx=clang++ cc=clang
fi
profdata="llvm-profdata$suffix"
cov="llvm-cov$suffix"

if [ ! -f "$out/CMakeCache.txt" ]; then
  cmake -S . -B "$out" -DQOR_FUZZ=ON -DQOR_FUZZ_COVERAGE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null
fi
cmake --build "$out" -j "${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}"

rm -rf "$out/coverage" "$out/profiles" "$out/tmp"
mkdir -p "$out/coverage" "$out/profiles" "$out/tmp"
objects=""
for t in fuzz/*_fuzz.cpp; do
  name="$(basename "$t" .cpp)"
  name="${name%_fuzz}"
  corpus="$root/$name"
  if [ -z "$root" ]; then
    corpus="$top/build-fuzz/long-corpus/$name"
    if [ ! -d "$corpus" ]; then
      corpus="$out/corpus/$name"
      rm -rf "$corpus"
      unpack_corpus "$name" "$corpus"
    fi
  fi
  [ -d "$corpus" ] || continue
  echo "coverage: $name on $(find "$corpus" -type f | wc -l) inputs of $corpus"
  TMPDIR="$out/tmp" LLVM_PROFILE_FILE="$out/profiles/$name.profraw" \
    "$out/${name}_fuzz" -runs=0 -detect_leaks=0 "$corpus" >"$out/coverage/$name.log" 2>&1
  objects="$objects -object=$out/${name}_fuzz"
done

"$profdata" merge -sparse "$out"/profiles/*.profraw -o "$out/coverage/fuzz.profdata"
# shellcheck disable=SC2086
first="$(echo $objects | cut -d' ' -f1 | sed 's/^-object=//')"
rest="$(echo $objects | cut -d' ' -f2-)"
# shellcheck disable=SC2086
"$cov" report "$first" $rest -instr-profile="$out/coverage/fuzz.profdata" "$top/src" \
  >"$out/coverage/report.txt"
# shellcheck disable=SC2086
"$cov" show "$first" $rest -instr-profile="$out/coverage/fuzz.profdata" -format=html \
  -output-dir="$out/coverage/html" "$top/src" >/dev/null

# Per folder of src/: regions and lines, covered of total.
awk -v top="$top/src/" '
  $1 ~ /\.(cpp|h)$/ {
    file = $1; sub(top, "", file); n = split(file, part, "/"); dir = (n > 1) ? part[1] : ".";
    regions[dir] += $2; rmiss[dir] += $3; lines[dir] += $8; lmiss[dir] += $9;
    tr += $2; trm += $3; tl += $8; tlm += $9;
  }
  END {
    printf "%-12s %8s %8s %8s %8s\n", "folder", "regions", "covered", "lines", "covered";
    for (d in regions) {
      printf "%-12s %8d %7.1f%% %8d %7.1f%%\n", d, regions[d],
        100 * (regions[d] - rmiss[d]) / regions[d], lines[d], 100 * (lines[d] - lmiss[d]) / lines[d];
    }
    printf "%-12s %8d %7.1f%% %8d %7.1f%%\n", "src (all)", tr, 100 * (tr - trm) / tr, tl,
      100 * (tl - tlm) / tl;
  }' "$out/coverage/report.txt" | { read -r header; echo "$header"; sort; } >"$out/coverage/folders.txt"
cat "$out/coverage/folders.txt"
rm -rf "$out/tmp"
