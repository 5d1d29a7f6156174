#!/bin/sh
# Runs qor on a fresh copy of the sample board: sh examples/run-demo.sh BUILDDIR
set -eu

build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
if [ ! -d "$build" ]; then
  echo "run-demo: no build directory $build; build first (make build)" >&2
  exit 1
fi
build=$(cd "$build" && pwd)
board="$build/demo-board"

for tool in qor make_users; do
  if [ ! -x "$build/$tool" ]; then
    echo "run-demo: $build/$tool is missing; build first (make build)" >&2
    exit 1
  fi
done

rm -rf "$board"
mkdir -p "$board"
cp "$here/qor.cfg" "$here/CALLER1" "$here/CALLER2" "$here/CALLER3" "$board/"
"$build/make_users" "$here/users.txt" "$board/USERS"

status=0
(cd "$board" && "$build/qor") || status=$?

# On a terminal qor leaves the cursor on row 16; go below its 25 rows so
# that these lines do not cover row 20.
if [ -t 1 ]; then printf '\033[25;1H\n'; else echo; fi
echo "qor ended with exit status $status in $board"
if [ -f "$board/QORRPT.TXT" ]; then
  echo "Activity report: $board/QORRPT.TXT"
fi
echo "USERS backup:    $board/USERS.QOR"
exit "$status"
