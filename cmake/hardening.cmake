# Hardening of release builds (Release, RelWithDebInfo, MinSizeRel), left
# out of the sanitizer and fuzzing builds. The flags are those Debian's
# dpkg-buildflags gives with DEB_BUILD_MAINT_OPTIONS=hardening=+all, taken
# from it when it is installed (package dpkg-dev); without it, the same
# flags as Debian 12 gives them. Only the hardening flags are kept: the
# optimisation and debug flags stay those of the build type.
#
# qor_harden(TARGET) applies them to a target that ships (the library and
# the installed programs); the tests and benchmarks are built as they are.
set(QOR_HARDEN_COMPILE)
set(QOR_HARDEN_LINK)
function(qor_harden target)
  target_compile_options(${target} PRIVATE ${QOR_HARDEN_COMPILE})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE ${QOR_HARDEN_LINK})
  endif()
endfunction()

set(QOR_RELEASE_TYPES Release RelWithDebInfo MinSizeRel)
if(NOT CMAKE_BUILD_TYPE IN_LIST QOR_RELEASE_TYPES OR QOR_SANITIZE OR QOR_FUZZ)
  return()
endif()

set(QOR_HARDEN_COMPILE -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat -Werror=format-security)
set(QOR_HARDEN_LINK -Wl,-z,relro -Wl,-z,now)
find_program(QOR_DPKG_BUILDFLAGS dpkg-buildflags)
if(QOR_DPKG_BUILDFLAGS)
  set(QOR_HARDEN_COMPILE)
  set(QOR_HARDEN_LINK)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${QOR_DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    foreach(flag ${flags})
      if(flag MATCHES "^-D_FORTIFY_SOURCE=|^-fstack-protector|^-fstack-clash-protection$|^-fcf-protection|^-Wformat|^-Werror=format-security$")
        list(APPEND QOR_HARDEN_COMPILE ${flag})
      elseif(flag MATCHES "^-Wl,-z,")
        list(APPEND QOR_HARDEN_LINK ${flag})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES QOR_HARDEN_COMPILE)
endif()

include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
message(STATUS "Hardening: ${QOR_HARDEN_COMPILE} ${QOR_HARDEN_LINK} -fPIE -pie")
