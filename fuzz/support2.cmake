# Fuzz target of the job ticket reader.
plate_add_fuzzer(support2_ticket_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/support2_ticket_fuzz.cpp LIBS kxsupport)
