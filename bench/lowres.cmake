# Benchmark of the low-res generation: genlow on the 2400-dpi Group 4 plate
# to a 1/16 averaged 8-bit TIFF preview, with and without ink-duct counts,
# beside `vips shrink` of the same file by 16 (one thread and its default).
# The files are read from the folder PLATE_BENCH_INPUTS.
if(TARGET lowres_engine)
  plate_add_benchmark(lowres_genlow_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/lowres_genlow_bench.cpp
                      LIBS lowres_engine)
  # The Group 4 decoder is loaded at run time.
  if(TARGET squeeze2)
    add_dependencies(lowres_genlow_bench squeeze2)
  endif()
endif()
