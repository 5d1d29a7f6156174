# What `make install` puts where, and the Debian package built from it.
#
#   bin/qor, bin/qor-make-users, bin/qor-nightly
#   share/man/man1/qor.1.gz, qor-make-users.1.gz, qor-nightly.1.gz
#   share/doc/qor/README.md, share/doc/qor/doc/*.md (the guides) and
#   share/doc/qor/examples/ (the sample board, and the nightly routine's
#   crontab line and systemd service and timer)

include(GNUInstallDirs)

install(TARGETS qor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# In the build tree the USERS maker keeps its short name (the tests and
# `make demo` call it there); installed, its name says what it belongs to.
install(PROGRAMS $<TARGET_FILE:make_users> DESTINATION ${CMAKE_INSTALL_BINDIR}
  RENAME qor-make-users)
install(PROGRAMS ${CMAKE_BINARY_DIR}/qor-nightly DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (`cmake --install --strip`, and the package) strips both
# programs as Debian does: symbols and the compiler's .comment and .note
# sections. A renamed program is no target install(TARGETS) would strip.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program qor qor-make-users)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
        --remove-section=.note --strip-unneeded
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\"
        RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR \"strip \${program} failed\")
      endif()
    endforeach()
  endif()")

# Manual pages go out compressed, as Debian keeps them; `-n` leaves the
# name and time out of the header, so the same source gives the same bytes.
# Their sources hold @QOR_VERSION@ where the footer names the version: the
# pages are configured into build/man/ with the project's version first.
find_program(QOR_GZIP gzip REQUIRED)
set(QOR_MAN_PAGES qor.1 qor-make-users.1 qor-nightly.1)
set(QOR_MAN_OUTPUTS)
set(QOR_VERSION ${PROJECT_VERSION})
foreach(page ${QOR_MAN_PAGES})
  set(configured ${CMAKE_BINARY_DIR}/man/${page})
  configure_file(${CMAKE_SOURCE_DIR}/man/${page} ${configured} @ONLY)
  set(out ${configured}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND sh -c "\"$1\" -9 -n -c \"$2\" > \"$3\"" sh ${QOR_GZIP} ${configured} ${out}
    DEPENDS ${configured}
    VERBATIM)
  list(APPEND QOR_MAN_OUTPUTS ${out})
endforeach()
add_custom_target(qor_man_pages ALL DEPENDS ${QOR_MAN_OUTPUTS})
install(FILES ${QOR_MAN_OUTPUTS} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The documentation keeps its tree, so that the README's links to doc/ hold
# where it is installed; doc/notes/ (working notes) is not part of it.
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES
  ${CMAKE_SOURCE_DIR}/doc/sysop-guide.md
  ${CMAKE_SOURCE_DIR}/doc/reference.md
  ${CMAKE_SOURCE_DIR}/doc/development.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc)

# One changelog, packaging/changelog, in Debian's format: installed as the
# package's changelog (changelog.Debian.gz) and, as plain text, as the
# program's (changelog.gz), compressed as Debian keeps them. Its newest entry must be this version,
# signed off by the maintainer.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog QOR_CHANGELOG_HEAD LIMIT_COUNT 1)
if(NOT QOR_CHANGELOG_HEAD MATCHES "^qor \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog does not begin with version ${PROJECT_VERSION}: ${QOR_CHANGELOG_HEAD}")
endif()
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog QOR_CHANGELOG_SIGNOFF REGEX "^ -- " LIMIT_COUNT 1)
if(NOT QOR_CHANGELOG_SIGNOFF MATCHES "^ -- ${QOR_MAINTAINER}  ")
  message(FATAL_ERROR "packaging/changelog's newest entry is not signed off by ${QOR_MAINTAINER}")
endif()
set(QOR_CHANGELOG_DIR ${CMAKE_BINARY_DIR}/packaging)
add_custom_command(OUTPUT ${QOR_CHANGELOG_DIR}/changelog.Debian.gz ${QOR_CHANGELOG_DIR}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QOR_CHANGELOG_DIR}
  COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_SOURCE_DIR}/packaging/changelog
          -DOUT=${QOR_CHANGELOG_DIR}/changelog -P ${CMAKE_SOURCE_DIR}/cmake/plain_changelog.cmake
  COMMAND sh -c "\"$1\" -9 -n -c \"$2\" > \"$3\"" sh ${QOR_GZIP}
          ${CMAKE_SOURCE_DIR}/packaging/changelog ${QOR_CHANGELOG_DIR}/changelog.Debian.gz
  COMMAND sh -c "\"$1\" -9 -n -c \"$2\" > \"$3\"" sh ${QOR_GZIP}
          ${QOR_CHANGELOG_DIR}/changelog ${QOR_CHANGELOG_DIR}/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog ${CMAKE_SOURCE_DIR}/cmake/plain_changelog.cmake
  VERBATIM)
add_custom_target(qor_changelog ALL DEPENDS ${QOR_CHANGELOG_DIR}/changelog.Debian.gz)
install(FILES ${QOR_CHANGELOG_DIR}/changelog.Debian.gz ${QOR_CHANGELOG_DIR}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The licence, in Debian's machine-readable copyright format.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# What lintian is told to let pass, each with its reason.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME qor)

install(FILES
  ${CMAKE_SOURCE_DIR}/examples/qor.cfg
  ${CMAKE_SOURCE_DIR}/examples/CALLER1
  ${CMAKE_SOURCE_DIR}/examples/CALLER2
  ${CMAKE_SOURCE_DIR}/examples/CALLER3
  ${CMAKE_SOURCE_DIR}/examples/users.txt
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The nightly routine's schedule, for cron or for a systemd timer.
install(FILES
  ${CMAKE_SOURCE_DIR}/examples/qor-nightly.cron
  ${CMAKE_SOURCE_DIR}/examples/qor-nightly.service
  ${CMAKE_SOURCE_DIR}/examples/qor-nightly.timer
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# `make package`: a .deb whose dependencies dpkg-shlibdeps works out from
# the shared libraries the programs link.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qor)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "qor")
set(CPACK_PACKAGE_CONTACT "${QOR_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QOR_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "message activity credits for a multi-node bulletin board")
set(CPACK_PACKAGE_DESCRIPTION
  "qor is the sysop's batch accounting run for a dial-up bulletin board with one
or more nodes. It counts every caller's message events in the nodes' caller
logs, keeps the counts in an SQLite table, pays credits into the board's
USERS file and writes an activity report. qor-nightly runs it from the
board's nightly event and rotates the caller logs once they are counted.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
