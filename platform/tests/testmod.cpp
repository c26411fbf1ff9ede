// A module for the loader tests.
extern "C" int testmod_answer() {
    return 42;
}
