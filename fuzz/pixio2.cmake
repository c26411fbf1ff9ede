# Fuzz target of the image file library's TIFF reader: whole files, and small
# files laid out around fuzzed fields and strip data, opened and read through
# PixIO2 with the cache modes and squeeze2 for the compressed strips.
if(TARGET PixIO2)
  plate_add_fuzzer(pixio2_tiff_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pixio2_tiff_fuzz.cpp LIBS PixIO2)
  # squeeze2 is found in the build's program folder.
  target_compile_definitions(pixio2_tiff_fuzz PRIVATE PIXIO2_FUZZ_BIN_DIR="${PLATE_BIN_DIR}")
  if(TARGET squeeze2)
    add_dependencies(pixio2_tiff_fuzz squeeze2)
  endif()
endif()
# Arbitrary bytes through the JPEG stream decoder of the low-res programs.
if(TARGET PixIO2)
  plate_add_fuzzer(pixio2_jpeg_stream_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pixio2_jpeg_stream_fuzz.cpp
                   LIBS PixIO2)
endif()
