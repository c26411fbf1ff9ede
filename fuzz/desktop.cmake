# Fuzz targets of the desktop tools: the settings-file reader, and the
# helper's line reader and command dispatcher.
if(TARGET prefsfile)
  plate_add_fuzzer(prefsfile_load_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/prefsfile_load_fuzz.cpp
                   LIBS prefsfile)
endif()
if(TARGET sidekick_core)
  plate_add_fuzzer(sidekick_protocol_fuzz
                   SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sidekick_protocol_fuzz.cpp
                   LIBS sidekick_core)
endif()
