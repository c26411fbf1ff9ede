# Fuzz targets of the page-buffer library: the whole file as the devices open
# it (header parser, tables, band reads) and the band decoders on their own.
plate_add_fuzzer(pgb_header_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/pgb_header_fuzz.cpp LIBS pgbrdwr)
plate_add_fuzzer(pgb_band_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/pgb_band_fuzz.cpp LIBS pgbrdwr)
# The header reader takes a 160 KB block from the heap for every tree it
# builds: the target keeps such blocks between inputs (see the target).
target_link_options(pgb_header_fuzz PRIVATE -Wl,--wrap=malloc -Wl,--wrap=free)
