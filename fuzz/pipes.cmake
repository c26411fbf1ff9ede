# Fuzz target of the spool pipe library's frame reader.
if(TARGET plugincomms)
  plate_add_fuzzer(plugincomms_frame_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/plugincomms_frame_fuzz.cpp
                   LIBS plugincomms)
endif()
