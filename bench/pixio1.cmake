# Benchmark of the legacy image library: sustained reading of a plate-sized
# G4 TIFF through pixio1 beside a libtiff strip-read loop of the same file.
# libtiff is linked into the benchmark only. Inputs come from bench_make_inputs
# through PLATE_BENCH_INPUTS.
find_package(TIFF REQUIRED)
if(TIFF_FOUND AND TARGET pixio1)
  plate_add_benchmark(pixio1_read_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pixio1_read_bench.cpp
                      LIBS pixio1 TIFF::TIFF)
  target_compile_definitions(pixio1_read_bench PRIVATE PIXIO1_BENCH_BIN_DIR="${PLATE_BIN_DIR}")
  if(TARGET squeeze2)
    add_dependencies(pixio1_read_bench squeeze2)
  endif()
endif()
