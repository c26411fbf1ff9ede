# Fuzz targets of the spool configuration readers: the queue and
# applications files, the settings files, the users file and the engine's
# job and state files with the parameter and associations lines.
foreach(name queues settings users engine)
  plate_add_fuzzer(spool_${name}_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/spool_${name}_fuzz.cpp
                   LIBS spoolcfg)
endforeach()
