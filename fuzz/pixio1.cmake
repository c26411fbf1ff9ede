# Fuzz target of the legacy image library: TIFF files opened and read
# through pixio1 (directory, strip checks, strip walking, read-ahead,
# decompression through squeeze2, reversed reading and resets).
if(TARGET pixio1)
  plate_add_fuzzer(pixio1_tiff_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pixio1_tiff_fuzz.cpp LIBS pixio1)
  # squeeze2 is found in the build's program folder.
  target_compile_definitions(pixio1_tiff_fuzz PRIVATE PIXIO1_FUZZ_BIN_DIR="${PLATE_BIN_DIR}")
  if(TARGET squeeze2)
    add_dependencies(pixio1_tiff_fuzz squeeze2)
  endif()
endif()
