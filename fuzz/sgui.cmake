# Fuzz targets of the console core: the entry line with the record
# operations, Workflow.cfg, and the engine receiver with the window's side.
if(TARGET sguicore)
  foreach(name entryline workflow handler)
    plate_add_fuzzer(sgui_${name}_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sgui_${name}_fuzz.cpp
                     LIBS sguicore)
  endforeach()
endif()
