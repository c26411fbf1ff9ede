# Fuzz targets of the plate output driver's SCSI command layer: the sense
# decoder and the reads that take their length from the engine's answer.
plate_add_fuzzer(ptscsi_sense_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ptscsi_sense_fuzz.cpp
                 LIBS ptscsi)
plate_add_fuzzer(ptscsi_reads_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ptscsi_reads_fuzz.cpp
                 LIBS ptscsi)
