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

# The board as the user named the build directory, to keep the lines short.
shown="${1:-build}/demo-board"
if [ -t 1 ] && [ "$status" -eq 0 ]; then
  # qor's final screen fills rows 1 to 20 and leaves rows 21 to 25 empty:
  # these lines go there, and the shell's prompt after them lands on row 24,
  # so nothing scrolls the banner off the top.
  printf '\033[21;1H'
else
  # After a failure the rows below may hold its message: go below them.
  if [ -t 1 ]; then printf '\033[25;1H\n'; else echo; fi
fi
echo "qor ended with exit status $status in $shown"
if [ -f "$board/QORRPT.TXT" ]; then
  echo "Activity report: $shown/QORRPT.TXT"
fi
echo "USERS backup:    $shown/USERS.QOR"
exit "$status"
