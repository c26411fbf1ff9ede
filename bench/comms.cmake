# Round trip of one message between two processes: through the message queue
# beside a POSIX message queue round trip, in the same run. The benchmark
# starts its own echo process (itself, with an argument).
if(TARGET groundwork)
  plate_add_benchmark(comms_queue_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/comms_queue_bench.cpp
                      LIBS groundwork rt)
endif()
