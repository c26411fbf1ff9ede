# Fuzz targets of the requeue configuration: the spool configuration reader
# and the barcode database's XML loader with its text stream.
if(TARGET requeuecfg_core)
  plate_add_fuzzer(requeuecfg_spool_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/requeuecfg_spool_fuzz.cpp
                   LIBS requeuecfg_core)
  plate_add_fuzzer(requeuecfg_xml_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/requeuecfg_xml_fuzz.cpp
                   LIBS requeuecfg_core)
endif()
