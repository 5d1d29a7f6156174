#!/bin/sh
# The layer check itself: a tree that keeps the order passes; an include of
# driver/, an include of a later folder, and a folder outside the order
# each fail with their own message.
set -u
check="$(dirname "$0")/../../tools/check_layers.sh"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
fail() { echo "check_layers_test: $*" >&2; exit 1; }

mkdir -p "$tree/src/base" "$tree/src/fileutil" "$tree/src/config" "$tree/src/driver"
echo '#include "base/error.h"' >"$tree/src/fileutil/ok.h"
echo '#include "config/config.h"' >"$tree/src/driver/run.cpp"
sh "$check" "$tree/src" >/dev/null 2>&1 || fail "a tree in order was refused"

echo '#include "driver/run.h"' >"$tree/src/base/up.h"
out=$(sh "$check" "$tree/src" 2>&1) && fail "an include of driver/ passed"
echo "$out" | grep -q "base/up.h includes driver/run.h: nothing in src/ includes driver/" ||
  fail "no message for the include of driver/: $out"
rm "$tree/src/base/up.h"

echo '#include "config/config.h"' >"$tree/src/fileutil/up.cpp"
out=$(sh "$check" "$tree/src" 2>&1) && fail "an include of a later folder passed"
echo "$out" | grep -q "fileutil may not use config" || fail "no message for fileutil -> config: $out"
rm "$tree/src/fileutil/up.cpp"

mkdir -p "$tree/src/extra"
echo '#include "base/error.h"' >"$tree/src/extra/x.h"
out=$(sh "$check" "$tree/src" 2>&1) && fail "a folder outside the order passed"
echo "$out" | grep -q "folder extra is not in the layer order" || fail "no message for extra/: $out"
echo "check_layers_test: ok"
