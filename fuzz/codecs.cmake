# Fuzz targets of the codecs: one per decoder of squeeze2 (linked from the
# objects the module is made of) and the JPEG decoder.
if(TARGET squeeze2_coders)
  foreach(coder g4 lzw packbits)
    plate_add_fuzzer(squeeze2_${coder}_fuzz
      SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/squeeze2_${coder}_fuzz.cpp LIBS squeeze2_coders)
  endforeach()
endif()
if(TARGET jpegcodec)
  plate_add_fuzzer(jpeg_decode_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/jpeg_decode_fuzz.cpp LIBS jpegcodec)
endif()
