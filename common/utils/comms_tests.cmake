# Helper programs of the message-queue, imager and socket tests. They land in
# the program folder, where the tests find them through PLATE_BIN_DIR.
add_executable(comms_queue_peer ${CMAKE_CURRENT_SOURCE_DIR}/tests/comms/queue_peer.cpp)
target_link_libraries(comms_queue_peer PRIVATE groundwork)
if(TARGET groundwork_msgqueue_test)
  add_dependencies(groundwork_msgqueue_test comms_queue_peer)
endif()
