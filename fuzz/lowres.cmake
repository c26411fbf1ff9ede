# Fuzz target of the low-res engine: image headers and rows as an image layer
# hands them over, through the whole band pipeline.
plate_add_fuzzer(lowres_band_fuzz
                 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/lowres_band_fuzz.cpp
                 LIBS lowres_test_layer)
# Small arbitrary files through genlow and the file image layer. The image
# layer's page allocator and the engine's image open are wrapped onto the
# target's own (kept blocks; a bound on the pixels an input may ask for). The
# program is built in the build's program folder, next to the image library's
# format modules, where the library looks first; fuzzers/ holds a link to it.
plate_add_fuzzer(lowres_genlow_fuzz
                 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/lowres_genlow_fuzz.cpp
                 LIBS lowres_engine)
target_link_options(lowres_genlow_fuzz PRIVATE
  -Wl,--wrap=_ZN4plat14resident_allocEm -Wl,--wrap=_ZN4plat13resident_freeEPvm -Wl,--wrap=_ZN4plat13resident_sizeEPKv
  -Wl,--wrap=_ZN7PixKxNS11KxImageOpenEPNS_10KxImageRecEPKcjii)
set_target_properties(lowres_genlow_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PLATE_BIN_DIR})
add_custom_command(TARGET lowres_genlow_fuzz POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fuzzers
  COMMAND ${CMAKE_COMMAND} -E create_symlink ../bin/lowres_genlow_fuzz
          ${CMAKE_BINARY_DIR}/fuzzers/lowres_genlow_fuzz)
foreach(module IN ITEMS squeeze2 pagebufio rasdecode)
  if(TARGET ${module})
    add_dependencies(lowres_genlow_fuzz ${module})
  endif()
endforeach()
# The low-res programs' outside texts: previewd.ini, queue messages and the
# per-job process's arguments and folders.
plate_add_fuzzer(lowres_programs_fuzz
                 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/lowres_programs_fuzz.cpp
                 LIBS previewd_core previewjob_core)

# Comparison hooks feed libFuzzer the operands of every comparison, which
# guides it through parsers; in the loops over pixels (the low-res reducers
# and separations, the JPEG encoder's transforms) they only compare counters
# and sample values, run for every pixel of every input and took a tenth of
# this target's time. Those files keep their coverage counters.
set(FUZZ_PIXEL_LOOPS
  ${CMAKE_SOURCE_DIR}/spool/lowres/engine/src/Reducers.cpp
  ${CMAKE_SOURCE_DIR}/spool/lowres/engine/src/LowSep.cpp
  ${CMAKE_SOURCE_DIR}/spool/lowres/engine/src/LineArt.cpp)
set_property(SOURCE ${FUZZ_PIXEL_LOOPS} TARGET_DIRECTORY lowres_engine
  APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize-coverage=trace-cmp)
set(FUZZ_JPEG_LOOPS
  ${CMAKE_SOURCE_DIR}/imaging/jpeg/src/jpeg_encoder.cpp
  ${CMAKE_SOURCE_DIR}/imaging/jpeg/src/jpeg_colour.cpp
  ${CMAKE_SOURCE_DIR}/imaging/jpeg/src/jpeg_dct.cpp
  ${CMAKE_SOURCE_DIR}/imaging/jpeg/src/jpeg_dct_avx2.cpp)
set_property(SOURCE ${FUZZ_JPEG_LOOPS} TARGET_DIRECTORY jpegcodec
  APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize-coverage=trace-cmp)
