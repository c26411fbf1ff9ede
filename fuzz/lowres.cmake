# Fuzz target of the low-res engine: image headers and rows as an image layer
# hands them over, through the whole band pipeline.
plate_add_fuzzer(lowres_band_fuzz
                 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/lowres_band_fuzz.cpp
                 LIBS lowres_test_layer)
# Small arbitrary files through genlow and the file image layer.
plate_add_fuzzer(lowres_genlow_fuzz
                 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/lowres_genlow_fuzz.cpp
                 LIBS lowres_engine)
# The low-res programs' outside texts: previewd.ini, queue messages and the
# per-job process's arguments and folders.
plate_add_fuzzer(lowres_programs_fuzz
                 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/lowres_programs_fuzz.cpp
                 LIBS previewd_core previewjob_core)
