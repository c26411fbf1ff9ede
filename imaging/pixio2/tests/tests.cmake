# Tests of PixIO2. Each tests/<x>_test.cpp is its own program pixio2_<x>_test.
# The internals (block pool, spill code, timeout service) are compiled into
# pixio2_internals_test directly; every other test goes through the exports.
# libtiff is used by the tests only, as the reference decoder of the TIFF
# matrix.
find_package(TIFF REQUIRED)
# libjpeg reads the JPEG files that djpeg has no output format for.
find_package(JPEG REQUIRED)

# The helpers of the tests that go through the exports, compiled once for
# every such test program.
add_library(pixio2_test_support OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/test_support.cpp)
target_include_directories(pixio2_test_support PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                       ${CMAKE_SOURCE_DIR}/sim/rasdecode/include)
target_link_libraries(pixio2_test_support PRIVATE PixIO2 platetest GTest::gtest TIFF::TIFF)

file(GLOB PIXIO2_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
set(PIXIO2_TEST_TARGETS)
foreach(test_source IN LISTS PIXIO2_TESTS)
  get_filename_component(test_name ${test_source} NAME_WE)
  set(target pixio2_${test_name})
  if(test_name STREQUAL "internals_test")
    plate_add_test(${target} SOURCES ${test_source}
      ${CMAKE_CURRENT_SOURCE_DIR}/src/block_pool.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/spill_code.cpp
      ${CMAKE_CURRENT_SOURCE_DIR}/src/timeout.cpp
      LIBS platform)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                 ${CMAKE_CURRENT_SOURCE_DIR}/include)
  else()
    plate_add_test(${target} SOURCES ${test_source}
      LIBS pixio2_test_support PixIO2 TIFF::TIFF ${CMAKE_DL_LIBS})
  endif()
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                               ${CMAKE_SOURCE_DIR}/sim/rasdecode/include)
  list(APPEND PIXIO2_TEST_TARGETS ${target})
endforeach()

if(TARGET pixio2_jpeg_test)
  target_link_libraries(pixio2_jpeg_test PRIVATE JPEG::JPEG)
endif()

# The queued-read test holds the reader thread inside a format's read.
if(TARGET pixio2_async_test)
  target_include_directories(pixio2_async_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()

# The PageBuffer test writes its pages with pagebufio's own interface.
if(TARGET pixio2_pagebuffer_test AND TARGET pagebufio_headers)
  target_link_libraries(pixio2_pagebuffer_test PRIVATE pagebufio_headers)
  target_include_directories(pixio2_pagebuffer_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()

# The modules the tests load come from other folders, some added after this
# one: the dependencies are added once every folder has been read.
function(pixio2_test_module_dependencies)
  foreach(module squeeze2 pagebufio rasdecode)
    if(TARGET ${module})
      foreach(target IN LISTS ARGN)
        add_dependencies(${target} ${module})
      endforeach()
    endif()
  endforeach()
endfunction()
cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY \"${CMAKE_SOURCE_DIR}\"
  CALL pixio2_test_module_dependencies ${PIXIO2_TEST_TARGETS})")
