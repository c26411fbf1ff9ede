# The plate output driver's readers of outside data: PLOTTER.CFG and the
# engine's MODE SENSE answers.
plate_add_fuzzer(ptcore_config_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ptcore_config_fuzz.cpp LIBS ptcore)
plate_add_fuzzer(ptcore_modepage_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/ptcore_modepage_fuzz.cpp LIBS ptcore)
