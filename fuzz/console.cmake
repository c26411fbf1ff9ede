# Fuzz target of the console program's readers of outside data: the plate
# search program's answer lines and the identifier groups typed by the
# operator.
plate_add_fuzzer(console_answer_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/console_answer_fuzz.cpp
                 LIBS sguiapp)
