# Benchmark of the log viewer loading a 200 MB log: load time and peak
# memory through its own document frame (offscreen). The log is written into
# a temporary folder by the benchmark itself.
if(TARGET logpad_ui)
  plate_add_benchmark(logpad_load_bench
                      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/logpad_load_bench.cpp
                      LIBS logpad_ui)
endif()
