# The console core's picture of a 10,000-job engine, from pipe frames to job
# records, beside a bare split of the same entry lines.
if(TARGET sguicore)
  plate_add_benchmark(sgui_world_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sgui_world_bench.cpp
                      LIBS sguicore)
endif()
