#!/bin/sh
# The layers of src/: lists every include from one folder of src/ into
# another and fails on any that runs against the order below. A folder may
# include its own headers and those of the folders before it, never one
# after it; so nothing includes driver/, which holds the run and comes last.
# This list is the one statement of the order.
#
#   sh tools/check_layers.sh [SRC_DIR]
set -eu
src="${1:-$(dirname "$0")/../src}"

ORDER="base fileutil console config activity logpass settlement pack driver"

rank() {
  i=0
  for f in $ORDER; do
    if [ "$f" = "$1" ]; then
      echo "$i"
      return
    fi
    i=$((i + 1))
  done
  echo -1
}

[ -d "$src" ] || { echo "check_layers: no folder $src" >&2; exit 2; }
failed=0
pairs=$(mktemp)
trap 'rm -f "$pairs"' EXIT

for file in $(find "$src" -name '*.h' -o -name '*.cpp' | sort); do
  rel=${file#"$src"/}
  from=${rel%%/*}
  [ "$from" = "$rel" ] && continue  # a file directly in src/ belongs to no folder
  from_rank=$(rank "$from")
  if [ "$from_rank" -lt 0 ]; then
    echo "check_layers: $rel: folder $from is not in the layer order" >&2
    failed=1
    continue
  fi
  for to_header in $(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file"); do
    to=${to_header%%/*}
    [ "$to" = "$to_header" ] && continue
    [ "$to" = "$from" ] && continue
    echo "$from -> $to" >>"$pairs"
    to_rank=$(rank "$to")
    if [ "$to" = driver ]; then
      echo "check_layers: $rel includes $to_header: nothing in src/ includes driver/" >&2
      failed=1
    elif [ "$to_rank" -lt 0 ]; then
      echo "check_layers: $rel includes $to_header: folder $to is not in the layer order" >&2
      failed=1
    elif [ "$to_rank" -gt "$from_rank" ]; then
      echo "check_layers: $rel includes $to_header: $from may not use $to, which comes after it" >&2
      failed=1
    fi
  done
done

echo "layer order: $ORDER"
echo "includes between folders:"
sort "$pairs" | uniq -c | sed 's/^ */  /'
exit "$failed"
