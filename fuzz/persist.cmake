# Fuzz targets of the persistence classes: the XML parser and the ini reader
# with its coded form.
plate_add_fuzzer(persist_xml_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/persist_xml_fuzz.cpp
                 LIBS groundwork)
plate_add_fuzzer(persist_ini_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/persist_ini_fuzz.cpp
                 LIBS groundwork)
