# Codec benchmarks: squeeze2 beside libtiff, the JPEG codec beside
# libjpeg-turbo. The peers are linked into the benchmarks only. Inputs come
# from bench_make_inputs through PLATE_BENCH_INPUTS.
find_package(TIFF REQUIRED)
find_package(JPEG REQUIRED)
if(TIFF_FOUND)
  plate_add_benchmark(codecs_squeeze2_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/codecs_squeeze2_bench.cpp
    LIBS squeeze2_coders TIFF::TIFF)
endif()
if(JPEG_FOUND)
  plate_add_benchmark(codecs_jpeg_bench
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/codecs_jpeg_bench.cpp
    LIBS jpegcodec JPEG::JPEG)
endif()
