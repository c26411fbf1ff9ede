# Round trip of one message between two processes: through the message queue
# beside a POSIX message queue round trip, in the same run. The benchmark
# starts its own echo process (itself, with an argument).
if(TARGET groundwork)
  plate_add_benchmark(comms_queue_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/comms_queue_bench.cpp
                      LIBS groundwork rt)
  # The switch that stands in for peers without wake-ups is internal.
  target_include_directories(comms_queue_bench PRIVATE ${PROJECT_SOURCE_DIR}/common/utils/src)
endif()
