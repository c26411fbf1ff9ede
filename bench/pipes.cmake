# Frames a second through the spool pipe library beside plain socket frames,
# and the console's whole world of a 10,000-job stand-in engine.
if(TARGET plugincomms AND TARGET Engine)
  plate_add_benchmark(pipes_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pipes_bench.cpp
                      LIBS plugincomms platform)
  target_compile_definitions(pipes_bench PRIVATE PLATE_BIN_DIR="${PLATE_BIN_DIR}")
  add_dependencies(pipes_bench Engine)
endif()
