# Fuzz targets of the calibration records: the XML file reader and the EEPROM
# image reader.
plate_add_fuzzer(calibration_xml_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/calibration_xml_fuzz.cpp
                 LIBS enginelink)
plate_add_fuzzer(calibration_image_fuzz
                 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/calibration_image_fuzz.cpp LIBS enginelink)
