# cmake -DIN=packaging/changelog -DOUT=changelog -P plain_changelog.cmake
#
# The program's changes as plain text, made from the Debian changelog: each
# entry's "qor (VERSION) DIST; urgency=..." line becomes "qor VERSION", its
# sign-off " -- NAME <ADDRESS>  DATE" becomes "Released DATE.", the lines
# between stay as they are.
file(STRINGS ${IN} lines)
set(text "")
foreach(line IN LISTS lines)
  if(line MATCHES "^qor \\(([^)]+)\\) ")
    string(APPEND text "qor ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^ -- .*>  (.+)$")
    string(APPEND text "  Released ${CMAKE_MATCH_1}.\n")
  else()
    string(APPEND text "${line}\n")
  endif()
endforeach()
file(WRITE ${OUT} "${text}")
