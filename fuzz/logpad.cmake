# Fuzz target of the log viewer's text handling: the line-end repair and the
# line search over arbitrary log bytes.
if(TARGET logpadcore)
  plate_add_fuzzer(logpad_text_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/logpad_text_fuzz.cpp
                   LIBS logpadcore)
endif()
