# Fuzz target of the barcode creator's options: the parser over words and
# over argument files, and the code cut.
if(TARGET barcode_args)
  plate_add_fuzzer(barcode_args_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/barcode_args_fuzz.cpp
                   LIBS barcode_args)
endif()
