# Fuzz target of the plate output driver's stitcher: random placements,
# planes, merge modes and data areas over a few small TIFFs.
if(TARGET ptlayout)
  plate_add_fuzzer(ptlayout_stitch_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ptlayout_stitch_fuzz.cpp LIBS ptlayout)
endif()
