# 100 page loads at once on the web host (sim/webhost) with the control's
# module against the stand-in engine: each load is the queue page with its
# style sheet, scripts and pictures.
if(TARGET webhost AND TARGET Engine)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(WEBHOST_BENCH_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  plate_add_benchmark(webhost_pages_bench
                      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/webhost_pages_bench.cpp
                      LIBS PkgConfig::WEBHOST_BENCH_HTTPLIB)
  target_include_directories(webhost_pages_bench PRIVATE ${CMAKE_SOURCE_DIR}/sim/webhost/tests)
  target_compile_definitions(webhost_pages_bench PRIVATE
    WEBHOST_PROGRAM="$<TARGET_FILE:webhost>" ENGINE_PROGRAM="$<TARGET_FILE:Engine>")
  add_dependencies(webhost_pages_bench webhost Engine Ostrel)
endif()
