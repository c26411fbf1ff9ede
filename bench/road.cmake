# The plate road's throughput: a plate-sized G4 page through the imager,
# setterdrive and the engine library into the simulated board's capture,
# beside the same page's plain decode with pixio1. Inputs come from
# bench_make_inputs through PLATE_BENCH_INPUTS.
if(TARGET imager AND TARGET platesetter AND TARGET pixio1)
  plate_add_benchmark(road_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/road_bench.cpp
                      LIBS pixio1 groundwork platform platesetter_control platetest)
  target_compile_definitions(road_bench PRIVATE ROAD_BENCH_BIN_DIR="${PLATE_BIN_DIR}")
  add_dependencies(road_bench imager setterdrive enginelink setterstatus squeeze2 platesetter)
endif()
