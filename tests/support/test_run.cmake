# The first and the last test of a ctest run (the fixture TestRun, which every test that makes an
# instance requires):
#   cmake -DMODE=begin -DTAG_FILE=build/test-run-tag -P test_run.cmake
# writes a fresh tag, which the harness puts into the name of every instance of the run;
#   cmake -DMODE=end -DTAG_FILE=build/test-run-tag -P test_run.cmake
# fails when an instance whose name carries the tag is still in the instance directory (a test
# left it behind).  Instances of the user and of other runs are not looked at.
if(MODE STREQUAL "begin")
  string(RANDOM LENGTH 8 ALPHABET 0123456789abcdef tag)
  file(WRITE ${TAG_FILE} "${tag}\n")
  message(STATUS "test run r${tag}")
  return()
endif()

if(EXISTS ${TAG_FILE})
  file(STRINGS ${TAG_FILE} tag LIMIT_COUNT 1)
endif()
if(NOT tag MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "no tag of this run in ${TAG_FILE}")
endif()
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
set(dir "$ENV{ZORP_SHM_DIR}")
if(dir STREQUAL "")
  set(dir /dev/shm/zorp-${uid})
endif()
file(GLOB left ${dir}/zorp-${uid}-*-r${tag}*)
if(left)
  list(JOIN left "\n  " names)
  message(FATAL_ERROR "the run r${tag} left instance files behind:\n  ${names}")
endif()
message(STATUS "the run r${tag} left no instance behind in ${dir}")
