# Fuzz targets of the plate definitions reader and the layout control's TIFF
# header reader.
plate_add_fuzzer(platedefs_file_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/platedefs_file_fuzz.cpp LIBS platedefs)
plate_add_fuzzer(plotter_tiff_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/plotter_tiff_fuzz.cpp LIBS plotter_tiff)
