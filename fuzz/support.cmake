# Fuzz targets of the support library.
plate_add_fuzzer(support_tiff_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/support_tiff_fuzz.cpp LIBS kxsupport)
