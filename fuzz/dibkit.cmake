# Fuzz target of the DIB library: BMP files (with or without their file
# header), DIBs and TIFFs loaded through LoadDIB, and BMP round trips of what
# loads.
if(TARGET dibkit)
  plate_add_fuzzer(dibkit_load_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dibkit_load_fuzz.cpp LIBS dibkit)
  # squeeze2 is found in the build's program folder.
  target_compile_definitions(dibkit_load_fuzz PRIVATE DIBKIT_FUZZ_BIN_DIR="${PLATE_BIN_DIR}")
  if(TARGET squeeze2)
    add_dependencies(dibkit_load_fuzz squeeze2)
  endif()
endif()
