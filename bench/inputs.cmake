# The benchmarks' inputs: bench_make_inputs writes the plate and contone
# files into a folder (libtiff and libjpeg write them); the benchmarks read
# that folder from PLATE_BENCH_INPUTS.
find_package(TIFF REQUIRED)
find_package(JPEG REQUIRED)
add_executable(bench_make_inputs ${CMAKE_CURRENT_SOURCE_DIR}/make_inputs.cpp)
target_link_libraries(bench_make_inputs PRIVATE TIFF::TIFF JPEG::JPEG)
set_target_properties(bench_make_inputs PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
