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

# The README's main job with the installed programs: zelhist starts a
# system made from the installed sample configuration, the README's two C
# programs (the producer, then the reader) run against it, zelhist stops it
# and starts it again, and the reader reads the same values.
file(READ ${README} readme)
string(REPLACE ";" "@SEMICOLON@" readme "${readme}")
string(REPLACE "[" "@OPEN@" readme "${readme}")
string(REPLACE "]" "@CLOSE@" readme "${readme}")
string(REGEX MATCHALL "```c\n[^`]*```" blocks "${readme}")
list(LENGTH blocks count)
if(NOT count EQUAL 2)
  message(FATAL_ERROR "README.md: expected the producer and the reader, found ${count} C blocks")
endif()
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
endforeach()

# Fails the test; a system this script started (running_system, with the
# zelhist of running_bin) is stopped first, so that no archiving process
# outlives a failure.
function(fail text)
  if(DEFINED running_system)
    execute_process(COMMAND ${running_bin}/zelhist stop ${running_system} OUTPUT_QUIET ERROR_QUIET)
  endif()
  message(FATAL_ERROR "${text}")
endfunction()

# Runs program with its arguments; fails on a nonzero exit or any error
# output, and leaves the standard output in out.
function(run_checked what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE stdout ERROR_VARIABLE stderr)
  if(NOT rc EQUAL 0 OR NOT stderr STREQUAL "")
    fail("${what} failed (${rc}):\n${stdout}${stderr}")
  endif()
  message(STATUS "${what}: ${stdout}")
  set(out "${stdout}" PARENT_SCOPE)
endfunction()

set(system ${SCRATCH}/system)
set(bin ${SCRATCH}/prefix/bin)
run_checked("zelhist init" ${bin}/zelhist init ${system})
set(ENV{VRAX_REPOSITORY_DAT} ${system})
set(running_bin ${bin})
set(running_system ${system})
run_checked("zelhist start" ${bin}/zelhist start ${system})
run_checked("the producer" ${SCRATCH}/readme_1)
run_checked("the reader" ${SCRATCH}/readme_2)
set(first "${out}")
if(NOT first MATCHES "^300 values, the last 49.9")
  fail("the reader read: ${first}")
endif()
run_checked("zelhist stop" ${bin}/zelhist stop ${system})
run_checked("zelhist start again" ${bin}/zelhist start ${system})
run_checked("the reader again" ${SCRATCH}/readme_2)
if(NOT out STREQUAL first)
  fail("after the restart the reader read: ${out}")
endif()
run_checked("zelhist stop again" ${bin}/zelhist stop ${system})
unset(running_system)

# The installed programs, with their prefix moved away: they need nothing of
# the source tree nor of where they were installed (zelhist init takes the
# sample installed beside it, zelhist start finds zelarchd beside itself,
# each program its libraries).
file(RENAME ${SCRATCH}/prefix ${SCRATCH}/moved)
set(bin ${SCRATCH}/moved/bin)
execute_process(COMMAND ${bin}/zeldemo --help RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^usage: zeldemo")
  fail("zeldemo --help: ${rc}\n${out}")
endif()
set(demo ${SCRATCH}/demo)
run_checked("the moved zelhist init" ${bin}/zelhist init ${demo})
string(FIND "${out}" "from ${SCRATCH}/moved/share/zeluser/examples" at)
if(at LESS 0 OR NOT EXISTS ${demo}/config.dat)
  fail("the installed zelhist took its sample configuration elsewhere:\n${out}")
endif()
set(running_bin ${bin})
set(running_system ${demo})
run_checked("the moved zelhist start" ${bin}/zelhist start ${demo})
run_checked("the moved zeldemo put" ${bin}/zeldemo put ${demo})
run_checked("the moved zeldemo query" ${bin}/zeldemo query ${demo})
if(NOT out MATCHES "number 179 of its history")
  fail("the moved zeldemo query:\n${out}")
endif()
# The moved zelhist reads and charts those values (cairo, fontconfig) and
# checks their file set.
set(ENV{VRAX_REPOSITORY_DAT} ${demo})
run_checked("the moved zelhist history" ${bin}/zelhist history 1 --from @1766300400 --to @1766311200 --csv)
string(REGEX MATCHALL "\n" rows "${out}")
list(LENGTH rows count)
if(NOT count EQUAL 181)
  fail("the moved zelhist history gave ${count} lines:\n${out}")
endif()
run_checked("the moved zelhist plot" ${bin}/zelhist plot 1 --from @1766300400 --to @1766311200 --every 1h
            -o ${SCRATCH}/day.png)
if(NOT EXISTS ${SCRATCH}/day.png)
  fail("the moved zelhist plot wrote no chart:\n${out}")
endif()
run_checked("the moved zelhist shift" ${bin}/zelhist shift PLANT)
run_checked("the moved zelhist check" ${bin}/zelhist check PLANT 1 -o --json)
if(NOT out MATCHES "\"outcome\": \"checked\"")
  fail("the moved zelhist check:\n${out}")
endif()
run_checked("the moved zelhist stop" ${bin}/zelhist stop ${demo})
