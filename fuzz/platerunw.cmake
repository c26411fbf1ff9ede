# Fuzz target of the plate output program's command line: the splitter and
# the argument-file reader with both passes.
if(TARGET ptrun)
  plate_add_fuzzer(platerunw_args_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/platerunw_args_fuzz.cpp
                   LIBS ptrun)
endif()
