# The simulated SCSI engine: request frames as a port back end might send
# them, through the frame parser and the command set.
if(TARGET scsiengine_model)
  plate_add_fuzzer(scsiengine_requests_fuzz
    SOURCES scsiengine_requests_fuzz.cpp
    LIBS scsiengine_model)
endif()
