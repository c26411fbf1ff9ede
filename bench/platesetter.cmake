# The simulated board's video page with and without its capture: a plate as
# large as the main job exposes, streamed through the model in-process.
if(TARGET platesetter_model)
  plate_add_benchmark(platesetter_capture_bench
                      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/platesetter_capture_bench.cpp
                      LIBS platesetter_model)
endif()
