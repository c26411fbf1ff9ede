# Fuzz target of the load balancer's readers of outside data: the engine's
# queue entry lines and split texts, SPPrefs.cfg, Queues.cfg and the
# job-group file.
plate_add_fuzzer(balancer_inputs_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/balancer_inputs_fuzz.cpp
                 LIBS balancer)

# The Spreader's engine-message handler fed whole message texts.
plate_add_fuzzer(balancer_handler_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/balancer_handler_fuzz.cpp
                 LIBS balancer)
