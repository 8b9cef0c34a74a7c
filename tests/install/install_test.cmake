# cmake --install into a fresh prefix, then what a user finds there: both
# programs, which run and print their version; a man page for each in section
# 1 that names the version its program prints, and the library's page in
# section 3; the header, the shared and the static library, the pkg-config
# file and the CMake package. The example updater is built against the prefix
# three times, with pkg-config (against the shared and the static library) and
# with find_package, and run on the bundled example
# files with a patch file made by the installed lumdelta: it must rebuild
# tool-1.1.bin, and report the library's message when it cannot.
#
# Run with cmake -P and: BUILD_DIR (the build tree), PREFIX (a directory this
# test may remove), BINDIR, LIBDIR, INCLUDEDIR and MANDIR (GNUInstallDirs,
# relative to the prefix), SOURCE_DIR (the source tree), EMULATOR (what starts
# target programs in a cross build, its arguments separated by "|"; empty
# otherwise), CC (the C compiler), EXAMPLE_FLAGS (compiler flags the example
# needs to load the library, "|"-separated: a sanitizer build's), and CROSS
# (ON in a cross build, where the example is not built).
string(REPLACE "|" ";" emulator "${EMULATOR}")
string(REPLACE "|" ";" exampleflags "${EXAMPLE_FLAGS}")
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

foreach(file "${INCLUDEDIR}/lum.h" "${LIBDIR}/liblum.so" "${LIBDIR}/liblum.a" "${LIBDIR}/pkgconfig/lum.pc"
             "${LIBDIR}/cmake/Lum/LumConfig.cmake" "${LIBDIR}/cmake/Lum/LumConfigVersion.cmake"
             "${MANDIR}/man3/lum.3")
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "not installed: ${PREFIX}/${file}")
  endif()
endforeach()

if(CROSS)
  message(STATUS "cross build: the example is not built")
  file(REMOVE_RECURSE "${PREFIX}")
  return()
endif()

# Runs a command in `work`; fails the test unless it ends with `expected`.
function(run_checked expected)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${work}" RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  if(NOT status STREQUAL "${expected}")
    message(FATAL_ERROR "${ARGN}: status ${status}, expected ${expected}\n${out}${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

set(work "${PREFIX}/work")
file(MAKE_DIRECTORY "${work}")
file(COPY "${SOURCE_DIR}/examples/tool-1.0.bin" "${SOURCE_DIR}/examples/tool-1.1.bin" DESTINATION "${work}")
run_checked(0 "${PREFIX}/${BINDIR}/lumdelta" tool-1.0.bin tool-1.1.bin tool.pch AUTO)

# The updater, once built: rebuilds tool-1.1.bin, and reports the message of a
# failed apply.
function(check_updater updater how)
  file(REMOVE "${work}/updated.bin")
  run_checked(0 "${updater}" tool-1.0.bin tool.pch updated.bin)
  set(said "${out}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${work}/updated.bin" "${work}/tool-1.1.bin"
                  RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "updater (${how}): updated.bin is not tool-1.1.bin")
  endif()
  run_checked(1 "${updater}" tool-1.1.bin tool.pch again.bin)
  if(NOT err MATCHES "update failed \\(status 15\\): No matching patches\\.\n")
    message(FATAL_ERROR "updater (${how}) on a file without an entry reported: ${err}")
  endif()
  message(STATUS "updater (${how}): ${said}")
endfunction()

# With pkg-config, from the .pc file of the prefix (CI must have pkg-config).
find_program(pkgconfig pkg-config)
if(pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "${PREFIX}/${LIBDIR}/pkgconfig")
  execute_process(COMMAND "${pkgconfig}" --cflags --libs lum RESULT_VARIABLE status OUTPUT_VARIABLE flags
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config --cflags --libs lum failed (${status})")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run_checked(0 "${CC}" ${exampleflags} "${SOURCE_DIR}/examples/updater.c" ${flags}
              "-Wl,-rpath,${PREFIX}/${LIBDIR}" -o updater-pc)
  check_updater("${work}/updater-pc" pkg-config)
  # The static library, with the libraries its .pc file names for static
  # linking (a dependency missing there fails at this link).
  execute_process(COMMAND "${pkgconfig}" --static --libs-only-l lum RESULT_VARIABLE status OUTPUT_VARIABLE libs
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND "${pkgconfig}" --cflags lum OUTPUT_VARIABLE cflags OUTPUT_STRIP_TRAILING_WHITESPACE)
  separate_arguments(libs UNIX_COMMAND "${libs}")
  separate_arguments(cflags UNIX_COMMAND "${cflags}")
  list(REMOVE_ITEM libs -llum)
  run_checked(0 "${CC}" ${exampleflags} ${cflags} "${SOURCE_DIR}/examples/updater.c" "${PREFIX}/${LIBDIR}/liblum.a"
              ${libs} -o updater-static)
  check_updater("${work}/updater-static" "pkg-config, static")
elseif(DEFINED ENV{CI})
  message(FATAL_ERROR "pkg-config not found: CI must build the example with it (apt-get install pkg-config)")
else()
  message(STATUS "pkg-config not found: the example is built with find_package only")
endif()

# With find_package, the example's own CMake project.
string(REPLACE ";" " " cflags "${exampleflags}")
run_checked(0 "${CMAKE_COMMAND}" -S "${SOURCE_DIR}/examples" -B "${work}/build" "-DCMAKE_PREFIX_PATH=${PREFIX}"
            "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_C_FLAGS=${cflags}")
run_checked(0 "${CMAKE_COMMAND}" --build "${work}/build")
check_updater("${work}/build/updater" find_package)

file(REMOVE_RECURSE "${PREFIX}")
