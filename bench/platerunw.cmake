# The plate output program's data path: a plate-sized 1-bit image through
# the buffer pool and the output run, without an engine and into the
# simulated SCSI engine.
if(TARGET ptrun)
  plate_add_benchmark(platerunw_output_bench
                      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/platerunw_output_bench.cpp
                      LIBS ptrun)
endif()
