# The gap between plates in a row on the simulated board, with the next job
# read ahead into the transfer ring and without.
if(TARGET imager AND TARGET platesetter)
  plate_add_benchmark(preload_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/preload_bench.cpp
                      LIBS groundwork platform platesetter_control platetest)
  target_compile_definitions(preload_bench PRIVATE PRELOAD_BENCH_BIN_DIR="${PLATE_BIN_DIR}")
  add_dependencies(preload_bench imager setterdrive enginelink setterstatus squeeze2 platesetter)
endif()
