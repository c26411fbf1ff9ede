# The plate output driver's engine requests: reply records of list requests,
# calibration data files and the engine's result and list pages.
plate_add_fuzzer(ptengine_reply_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ptengine_reply_fuzz.cpp LIBS ptengine)
plate_add_fuzzer(ptengine_caldata_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ptengine_caldata_fuzz.cpp LIBS ptengine)
plate_add_fuzzer(ptengine_pages_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ptengine_pages_fuzz.cpp LIBS ptengine)
