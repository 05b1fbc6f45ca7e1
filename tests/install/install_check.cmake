file(REMOVE_RECURSE ${SCRATCH})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${SCRATCH}/prefix
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
set(ENV{PKG_CONFIG_PATH} ${SCRATCH}/prefix/lib/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs zeluser
                OUTPUT_VARIABLE flags RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config failed: ${rc}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")

# Builds source into program against the installed libraries, warnings as
# errors.
function(build_program source program)
  execute_process(COMMAND cc -std=c11 -Wall -Wextra -Werror ${EXTRA_FLAGS} ${source} ${flags}
                          -Wl,-rpath,${SCRATCH}/prefix/lib -o ${program}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${source} did not build: ${rc}")
  endif()
endfunction()

build_program(${SOURCE} ${SCRATCH}/use_library)
execute_process(COMMAND ${SCRATCH}/use_library RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the C program failed: ${rc}")
endif()

# Every ```c block of the README, in order, on one history system made from
# the installed sample configuration. Semicolons and brackets are masked
# while the blocks travel through CMake lists.
file(READ ${README} readme)
string(REPLACE ";" "@SEMICOLON@" readme "${readme}")
string(REPLACE "[" "@OPEN@" readme "${readme}")
string(REPLACE "]" "@CLOSE@" readme "${readme}")
string(REGEX MATCHALL "```c\n[^`]*```" blocks "${readme}")
list(LENGTH blocks count)
if(count LESS 3)
  message(FATAL_ERROR "README.md: expected the start, attach and stop examples, found ${count} C blocks")
endif()
set(system ${SCRATCH}/system)
file(MAKE_DIRECTORY ${system})
file(COPY ${SCRATCH}/prefix/share/zeluser/examples/config.dat
          ${SCRATCH}/prefix/share/zeluser/examples/tune.dat DESTINATION ${system})
set(ENV{VRAX_REPOSITORY_DAT} ${system})
set(n 0)
foreach(block IN LISTS blocks)
  math(EXPR n "${n} + 1")
  string(REGEX REPLACE "^```c\n" "" code "${block}")
  string(REGEX REPLACE "```$" "" code "${code}")
  string(REPLACE "@SEMICOLON@" ";" code "${code}")
  string(REPLACE "@OPEN@" "[" code "${code}")
  string(REPLACE "@CLOSE@" "]" code "${code}")
  file(WRITE ${SCRATCH}/readme_${n}.c "${code}")
  build_program(${SCRATCH}/readme_${n}.c ${SCRATCH}/readme_${n})
  execute_process(COMMAND ${SCRATCH}/readme_${n} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "README example ${n} failed (${rc}):\n${code}\n${out}${err}")
  endif()
  message(STATUS "README example ${n}: ${out}")
endforeach()
if(NOT EXISTS ${system}/PLANT/arc001)
  message(FATAL_ERROR "the start example made no file set directory")
endif()

# The installed zeldemo, with its prefix moved away: it needs nothing of the
# source tree nor of where it was installed.
file(RENAME ${SCRATCH}/prefix ${SCRATCH}/moved)
execute_process(COMMAND ${SCRATCH}/moved/bin/zeldemo --help RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^usage: zeldemo")
  message(FATAL_ERROR "zeldemo --help: ${rc}\n${out}")
endif()
execute_process(COMMAND ${SCRATCH}/moved/bin/zeldemo ${SCRATCH}/demo
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed zeldemo failed: ${rc}\n${out}${err}")
endif()
string(FIND "${out}" "Sample configuration from ${SCRATCH}/moved/share/zeluser/examples" at)
if(at LESS 0)
  message(FATAL_ERROR "the installed zeldemo took its sample configuration elsewhere:\n${out}")
endif()

# The installed zelhist, moved too: it runs, and init takes the sample
# installed beside it.
execute_process(COMMAND ${SCRATCH}/moved/bin/zelhist init ${SCRATCH}/zelhist_system
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed zelhist failed: ${rc}\n${out}${err}")
endif()
string(FIND "${out}" "from ${SCRATCH}/moved/share/zeluser/examples" at)
if(at LESS 0 OR NOT EXISTS ${SCRATCH}/zelhist_system/config.dat)
  message(FATAL_ERROR "the installed zelhist took its sample configuration elsewhere:\n${out}")
endif()
