# expose-sim's reader of binary PBM rasters.
plate_add_fuzzer(expose_sim_pbm_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/expose_sim_pbm_fuzz.cpp
          ${CMAKE_SOURCE_DIR}/engine/tools/expose-sim/pbm.cpp)
target_include_directories(expose_sim_pbm_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/engine/tools/expose-sim)
