#!/bin/sh
# After a CTest run in BUILDDIR: each test that was skipped, with the reason
# it gave, from CTest's log of the run (sh tools/show_skips.sh BUILDDIR).
# A GoogleTest skip writes "FILE:LINE: Skipped" and then its reason; CTest
# marks the test skipped when the output says "[  SKIPPED ]".
log=${1:-.}/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
awk '
  /^[0-9]+\/[0-9]+ Test: / { name = $3; reason = "" }
  /: Skipped$/ { if ((getline line) > 0) reason = line }
  /^Test Pass Reason:/ {
    if ((getline line) > 0 && line ~ /^Skip/) {
      skipped[++n] = name
      why[n] = reason == "" ? "(no reason given)" : reason
    }
  }
  END {
    if (n == 0) exit
    print ""
    print n == 1 ? "1 test skipped:" : n " tests skipped:"
    for (i = 1; i <= n; i++) { print "  " skipped[i]; print "      " why[i] }
  }
' "$log"
