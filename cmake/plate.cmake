# Helpers shared by every deliverable.

# plate_add_test(<name> SOURCES <files...> [LIBS <targets...>] [TIMEOUT <seconds>])
# Builds one GoogleTest program and registers it with CTest. The program runs
# through plate_test_run (testing/): in a temporary folder of its own that
# holds its HOME, XDG folders, runtime and registry folders and TMPDIR (also
# named by TEST_TMPDIR and PLATE_TEST_TMP), removed when it ends; stopped with
# whatever it started once it overruns TIMEOUT (default 300 s). A program
# that passes with skipped tests shows as skipped.
function(plate_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} platetest GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(${name} plate_test_run)
  add_test(NAME ${name}
    COMMAND plate_test_run --name ${name} --timeout ${T_TIMEOUT} -- $<TARGET_FILE:${name}>)
  # CTest's own limit only backs up the runner's.
  math(EXPR backstop "${T_TIMEOUT} + 30")
  set_tests_properties(${name} PROPERTIES TIMEOUT ${backstop}
    SKIP_REGULAR_EXPRESSION "plate_test_run: passed with skipped tests"
    ENVIRONMENT "PLATE_BIN_DIR=${PLATE_BIN_DIR};PLATE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
