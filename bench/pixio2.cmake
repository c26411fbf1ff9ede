# Benchmark of the image file library: plate-sized G4 and LZW contone TIFFs
# read line by line through PixIO2 beside libtiff's scanline read of the same
# files. libtiff is linked into the benchmark only. The files are read from
# the folder PLATE_BENCH_INPUTS.
find_package(TIFF REQUIRED)
if(TIFF_FOUND AND TARGET PixIO2)
  plate_add_benchmark(pixio2_read_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pixio2_read_bench.cpp
                      LIBS PixIO2 TIFF::TIFF)
  target_compile_definitions(pixio2_read_bench PRIVATE PIXIO2_BENCH_BIN_DIR="${PLATE_BIN_DIR}")
  if(TARGET squeeze2)
    add_dependencies(pixio2_read_bench squeeze2)
  endif()
endif()
