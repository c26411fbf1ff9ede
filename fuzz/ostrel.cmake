# Fuzz targets of the web control's readers: the spool state's line parser
# (queue and job lines), the wide message text and the frames of the
# engine's pipe, and the page query parser.
if(TARGET ostrelcore)
  plate_add_fuzzer(ostrel_world_line_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ostrel_world_line_fuzz.cpp LIBS ostrelcore)
  plate_add_fuzzer(ostrel_messagew_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ostrel_messagew_fuzz.cpp LIBS ostrelcore)
  plate_add_fuzzer(ostrel_viewquery_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ostrel_viewquery_fuzz.cpp LIBS ostrelcore)
  plate_add_fuzzer(ostrel_frame_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ostrel_frame_fuzz.cpp LIBS ostrelcore)
endif()
