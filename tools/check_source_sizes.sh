#!/bin/sh
# Fails when a source file under src/ is longer than the limit: a file that
# grows past it holds more than one concern and is to be split.
#
#   sh tools/check_source_sizes.sh [SRC_DIR] [LIMIT]
set -eu
src="${1:-$(dirname "$0")/../src}"
limit="${2:-400}"
[ -d "$src" ] || { echo "check_source_sizes: no folder $src" >&2; exit 2; }
failed=0
for file in $(find "$src" -name '*.h' -o -name '*.cpp' | sort); do
  lines=$(wc -l <"$file")
  if [ "$lines" -gt "$limit" ]; then
    echo "check_source_sizes: ${file#"$src"/} has $lines lines (limit $limit)" >&2
    failed=1
  fi
done
[ "$failed" = 0 ] && echo "every source file under src/ has $limit lines or fewer"
exit "$failed"
