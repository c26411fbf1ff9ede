# Helpers shared by every deliverable.

# plate_add_test(<name> SOURCES <files...> [LIBS <targets...>] [TIMEOUT <seconds>]
#                [SHARDS <n>])
# Builds one GoogleTest program and registers it with CTest. The program runs
# through plate_test_run (testing/): in a temporary folder of its own that
# holds its HOME, XDG folders, runtime and registry folders and TMPDIR (also
# named by TEST_TMPDIR and PLATE_TEST_TMP), removed when it ends; stopped with
# whatever it started once it overruns TIMEOUT (default 300 s). A program
# that passes with skipped tests shows as skipped.
# SHARDS splits a program whose tests spend their time waiting (on a simulated
# board's clock, say) into n CTest entries <name>_0 .. <name>_<n-1>, each
# running every n-th test through GoogleTest's sharding, so that they run side
# by side.
function(plate_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT;SHARDS" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_SHARDS)
    set(T_SHARDS 1)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} platetest GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(${name} plate_test_run)
  # CTest's own limit only backs up the runner's.
  math(EXPR backstop "${T_TIMEOUT} + 30")
  set(environment "PLATE_BIN_DIR=${PLATE_BIN_DIR}" "PLATE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(T_SHARDS EQUAL 1)
    set(entries ${name})
  else()
    math(EXPR last "${T_SHARDS} - 1")
    set(entries)
    foreach(shard RANGE ${last})
      list(APPEND entries ${name}_${shard})
    endforeach()
  endif()
  set(shard 0)
  foreach(entry IN LISTS entries)
    add_test(NAME ${entry}
      COMMAND plate_test_run --name ${entry} --timeout ${T_TIMEOUT} -- $<TARGET_FILE:${name}>)
    set(entry_environment ${environment})
    if(T_SHARDS GREATER 1)
      list(APPEND entry_environment "GTEST_TOTAL_SHARDS=${T_SHARDS}" "GTEST_SHARD_INDEX=${shard}")
      math(EXPR shard "${shard} + 1")
    endif()
    set_tests_properties(${entry} PROPERTIES TIMEOUT ${backstop}
      SKIP_REGULAR_EXPRESSION "plate_test_run: passed with skipped tests"
      ENVIRONMENT "${entry_environment}")
  endforeach()
endfunction()

# plate_add_screenshot_test(<name> <test program target> ENVIRONMENT <VAR=value...>)
# Runs the program's *Screenshot* tests under a private X server
# (testing/with-xvfb, which ends the server cleanly), through plate_test_run
# like every test program.
function(plate_add_screenshot_test name program)
  cmake_parse_arguments(S "" "" "ENVIRONMENT" ${ARGN})
  find_program(PLATE_XVFB Xvfb REQUIRED)
  find_program(PLATE_XAUTH xauth REQUIRED)
  add_test(NAME ${name}
    COMMAND plate_test_run --name ${name} --timeout 120 --
            ${CMAKE_SOURCE_DIR}/testing/with-xvfb $<TARGET_FILE:${program}>
            --gtest_filter=*Screenshot*)
  set_tests_properties(${name} PROPERTIES TIMEOUT 150
    SKIP_REGULAR_EXPRESSION "plate_test_run: passed with skipped tests"
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/apps/desktop/logpad/tests/xcb.supp;QT_QPA_PLATFORM=xcb;PLATE_BIN_DIR=${PLATE_BIN_DIR};PLATE_SOURCE_DIR=${CMAKE_SOURCE_DIR};${S_ENVIRONMENT}")
endfunction()
