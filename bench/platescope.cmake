# Benchmark of the image viewer's rendering: plate-sized G4 files through the
# viewer's own render classes beside libtiff decoding the whole page. The
# files are read from the folder PLATE_BENCH_INPUTS.
find_package(TIFF REQUIRED)
if(TIFF_FOUND AND TARGET platescopecore)
  plate_add_benchmark(platescope_render_bench
                      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/platescope_render_bench.cpp
                      LIBS platescopecore TIFF::TIFF)
  if(TARGET squeeze2)
    add_dependencies(platescope_render_bench squeeze2)
  endif()
endif()
