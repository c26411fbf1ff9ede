# Fuzz targets of the engine library: the Intel-hex reader with the boot-image
# reader, and the USB descriptor parser with the serial-number patch.
plate_add_fuzzer(engine_intelhex_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine_intelhex_fuzz.cpp
                 LIBS enginelink)
plate_add_fuzzer(engine_descriptor_fuzz
                 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine_descriptor_fuzz.cpp LIBS enginelink)
