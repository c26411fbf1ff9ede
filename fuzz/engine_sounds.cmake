# The engine's sound and theme files: the readers of the sound document and
# of the themes document.
if(TARGET enginelink)
  plate_add_fuzzer(engine_sounds_fuzz
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/engine_sounds_fuzz.cpp
    LIBS enginelink)
endif()
