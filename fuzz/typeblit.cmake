# Fuzz target of the banner renderer's command file.
if(TARGET typeblit_options)
  plate_add_fuzzer(typeblit_command_fuzz
                   SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/typeblit_command_fuzz.cpp
                   LIBS typeblit_options)
endif()
