# Helpers shared by every deliverable.

# plate_add_test(<name> SOURCES <files...> [LIBS <targets...>])
# Builds one GoogleTest program and registers it with CTest. Each test runs in
# its own temporary folder through PLATE_TEST_TMP.
function(plate_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600
    ENVIRONMENT "PLATE_BIN_DIR=${PLATE_BIN_DIR};PLATE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
