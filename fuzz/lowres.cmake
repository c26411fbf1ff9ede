# Fuzz target of the low-res engine: image headers and rows as an image layer
# hands them over, through the whole band pipeline.
plate_add_fuzzer(lowres_band_fuzz
                 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/lowres_band_fuzz.cpp
                 LIBS lowres_test_layer)
# Small arbitrary files through genlow and the file image layer. The image
# layer's page allocator is wrapped onto the target's kept blocks, and the
# image library's format modules are found in the build's program folder
# (see the target).
plate_add_fuzzer(lowres_genlow_fuzz
                 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/lowres_genlow_fuzz.cpp
                 LIBS lowres_engine)
target_link_options(lowres_genlow_fuzz PRIVATE
  -Wl,--wrap=_ZN4plat14resident_allocEm -Wl,--wrap=_ZN4plat13resident_freeEPvm)
target_compile_definitions(lowres_genlow_fuzz PRIVATE LOWRES_FUZZ_BIN_DIR="${PLATE_BIN_DIR}")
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
