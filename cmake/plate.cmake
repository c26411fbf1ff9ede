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
  if(T_SHARDS EQUAL 1)
    plate_add_test_entry(${name} ${T_TIMEOUT} "" $<TARGET_FILE:${name}>)
  else()
    math(EXPR last "${T_SHARDS} - 1")
    foreach(shard RANGE ${last})
      plate_add_test_entry(${name}_${shard} ${T_TIMEOUT}
        "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${shard}" $<TARGET_FILE:${name}>)
    endforeach()
  endif()
endfunction()

# plate_add_screenshot_test(<name> <test program target> ENVIRONMENT <VAR=value...>)
# Runs the program's *Screenshot* tests under a private X server
# (testing/with-xvfb, which ends the server cleanly), through plate_test_run
# like every test program.
function(plate_add_screenshot_test name program)
  cmake_parse_arguments(S "" "" "ENVIRONMENT" ${ARGN})
  find_program(PLATE_XVFB Xvfb REQUIRED)
  find_program(PLATE_XAUTH xauth REQUIRED)
  list(PREPEND S_ENVIRONMENT
    "QT_QPA_PLATFORM=xcb")
  plate_add_test_entry(${name} 300 "${S_ENVIRONMENT}" ${CMAKE_SOURCE_DIR}/testing/with-xvfb
    $<TARGET_FILE:${program}> --gtest_filter=*Screenshot*)
endfunction()

# plate_add_test_entry(<entry> <timeout> <environment list> <command...>)
# Registers one CTest entry that runs <command> through plate_test_run with
# the given time-out, the environment every test gets plus <environment>, and
# the runner's skip line shown as a skip. CTest's own limit only backs up the
# runner's.
function(plate_add_test_entry entry timeout environment)
  add_test(NAME ${entry}
    COMMAND plate_test_run --name ${entry} --timeout ${timeout} -- ${ARGN})
  math(EXPR backstop "${timeout} + 30")
  list(PREPEND environment "PLATE_BIN_DIR=${PLATE_BIN_DIR}" "PLATE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  set_tests_properties(${entry} PROPERTIES TIMEOUT ${backstop}
    SKIP_REGULAR_EXPRESSION "plate_test_run: passed with skipped tests"
    ENVIRONMENT "${environment}")
endfunction()

# rigbench_add_page(<name> COMPONENT|SYSTEM [OUTPUT_DIRECTORY <dir>] <sources...>)
# Builds a test page library of the test host: a module <name>.so (no "lib"
# prefix) linking the test base library, placed in the build's
# "bin/Component Tests" or "bin/System Tests" folder, where the host looks for
# its tests. OUTPUT_DIRECTORY puts it elsewhere (test-only pages stay out of
# the host's folders). The sources export GetTest and KxGetMagic (see
# RIGBENCH_DECLARE_TEST in sim/rigbenchbase).
function(rigbench_add_page name kind)
  cmake_parse_arguments(P "" "OUTPUT_DIRECTORY" "" ${ARGN})
  if(kind STREQUAL "COMPONENT")
    set(folder "${PLATE_BIN_DIR}/Component Tests")
  elseif(kind STREQUAL "SYSTEM")
    set(folder "${PLATE_BIN_DIR}/System Tests")
  else()
    message(FATAL_ERROR "rigbench_add_page(${name}): COMPONENT or SYSTEM, not '${kind}'")
  endif()
  if(P_OUTPUT_DIRECTORY)
    set(folder "${P_OUTPUT_DIRECTORY}")
  endif()
  add_library(${name} MODULE ${P_UNPARSED_ARGUMENTS})
  # The libraries are in the folder above (a copy of bin/ uses its own).
  set_target_properties(${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY "${folder}"
    BUILD_RPATH "$ORIGIN/..;${PLATE_BIN_DIR}")
  target_link_libraries(${name} PRIVATE rigbenchbase)
  # The suite's version, which the status page lists beside each page.
  plate_version_info(${name} "${name}")
endfunction()

# plate_version_info(<target> <product name>)
# Builds the suite's version (the top-level project's VERSION) into a program
# as its version information (platform/version.h): "FileVersion" and
# "ProductVersion" of the string tables "040904B0" and "080904B0", with the
# product's name. The About box reads it from the file, and the program can
# read and log its own.
function(plate_version_info target product)
  set(PLATE_VERSION_TEXT "${CMAKE_PROJECT_VERSION}")
  set(PLATE_VERSION_PRODUCT "${product}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_version_info.cpp")
  configure_file("${CMAKE_SOURCE_DIR}/cmake/version_info.cpp.in" "${out}" @ONLY)
  target_sources(${target} PRIVATE "${out}")
  if(NOT target STREQUAL "platform")
    target_link_libraries(${target} PRIVATE platform)
  endif()
  set_property(TARGET ${target} PROPERTY PLATE_VERSION_INFO ON)
endfunction()

# plate_version_libraries(<extra target>...)
# Gives the suite's version (plate_version_info) to every shared library and
# module of the build that has none yet, test modules (named "*test*")
# aside, and to the extra targets named: the status page of the test host
# lists the libraries and programs beside it with their versions.
function(plate_version_libraries)
  set(targets ${ARGN})
  set(folders "${CMAKE_SOURCE_DIR}")
  while(folders)
    list(POP_FRONT folders folder)
    get_property(here DIRECTORY "${folder}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS here)
      get_target_property(type ${target} TYPE)
      if((type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
         AND NOT target MATCHES "test")
        list(APPEND targets ${target})
      endif()
    endforeach()
    get_property(below DIRECTORY "${folder}" PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${below})
  endwhile()
  foreach(target IN LISTS targets)
    get_target_property(has ${target} PLATE_VERSION_INFO)
    if(NOT has)
      plate_version_info(${target} "${target}")
    endif()
  endforeach()
endfunction()
