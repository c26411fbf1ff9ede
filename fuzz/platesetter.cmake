# The simulated controller board: endpoint-0 requests and bulk transfers as a
# host might send them.
if(TARGET platesetter_model)
  plate_add_fuzzer(platesetter_requests_fuzz
    SOURCES platesetter_requests_fuzz.cpp
    LIBS platesetter_model)
endif()
