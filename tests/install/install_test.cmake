# cmake --install into a fresh prefix, then what a user finds there: both
# programs, which run and print their version, and a man page for each in
# section 1 that names the version its program prints.
#
# Run with cmake -P and: BUILD_DIR (the build tree), PREFIX (a directory this
# test may remove), BINDIR and MANDIR (GNUInstallDirs, relative to the
# prefix), EMULATOR (what starts target programs in a cross build, its
# arguments separated by "|"; empty otherwise).
string(REPLACE "|" ";" emulator "${EMULATOR}")
file(REMOVE_RECURSE "${PREFIX}")
unset(ENV{DESTDIR})
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${out}${err}")
endif()

foreach(program lumdelta lumfix)
  set(path "${PREFIX}/${BINDIR}/${program}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
  execute_process(COMMAND ${emulator} "${path}" --version RESULT_VARIABLE status OUTPUT_VARIABLE version)
  if(NOT status EQUAL 0 OR NOT version MATCHES "^${program} [0-9.]+ \\([0-9.]+\\)\n$")
    message(FATAL_ERROR "${path} --version: status ${status}, printed \"${version}\"")
  endif()
  set(page "${PREFIX}/${MANDIR}/man1/${program}.1")
  if(NOT EXISTS "${page}")
    message(FATAL_ERROR "not installed: ${page}")
  endif()
  string(STRIP "${version}" version)
  file(READ "${page}" text)
  string(FIND "${text}" "${version}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${page} does not name the version \"${version}\" that ${program} prints")
  endif()
  message(STATUS "${program}: ${path} prints \"${version}\"; ${page}")
endforeach()
file(REMOVE_RECURSE "${PREFIX}")
