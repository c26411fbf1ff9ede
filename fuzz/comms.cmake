# Fuzz targets of the messages between processes: the message text parser
# (on the bytes as a receiver of the queue gets them),
# the message queue's readers over a pool in any state, and the
# communication message's XML and text forms.
plate_add_fuzzer(comms_msgtext_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/comms_msgtext_fuzz.cpp LIBS groundwork)
target_include_directories(comms_msgtext_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/common/utils/src)
plate_add_fuzzer(comms_queue_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/comms_queue_fuzz.cpp LIBS groundwork)
target_include_directories(comms_queue_fuzz PRIVATE ${CMAKE_SOURCE_DIR}/common/utils/src)
plate_add_fuzzer(comms_commsmsg_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/comms_commsmsg_fuzz.cpp LIBS groundwork)
