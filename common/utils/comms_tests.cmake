# Helper programs of the message-queue, imager and socket tests. They land in
# the program folder, where the tests find them through PLATE_BIN_DIR.
add_executable(comms_queue_peer ${CMAKE_CURRENT_SOURCE_DIR}/tests/comms/queue_peer.cpp)
target_link_libraries(comms_queue_peer PRIVATE groundwork)
# It drives the internal pool layout and the killed-holder hooks.
target_include_directories(comms_queue_peer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
foreach(test groundwork_msgqueue_test)
  if(TARGET ${test})
    add_dependencies(${test} comms_queue_peer)
  endif()
endforeach()
