# Fuzz targets of the personality module: the preferences reader and the
# status server's frame reader.
plate_add_fuzzer(setterdrive_prefs_fuzz
                 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/setterdrive_prefs_fuzz.cpp
                 LIBS setterdrive_prefs)
plate_add_fuzzer(setterdrive_frames_fuzz
                 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/setterdrive_frames_fuzz.cpp
                 LIBS setterstatus)
