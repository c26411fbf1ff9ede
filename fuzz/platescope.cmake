# Fuzz targets of the image viewer: the printer blocks' run-hex text, the
# printer record they hold, the display cache's packed data and records, and
# the job files.
if(TARGET platescopecore)
  foreach(target platescope_runhex_fuzz platescope_cache_fuzz platescope_jobfile_fuzz
                 platescope_printer_fuzz)
    plate_add_fuzzer(${target} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${target}.cpp
                     LIBS platescopecore)
  endforeach()
endif()
