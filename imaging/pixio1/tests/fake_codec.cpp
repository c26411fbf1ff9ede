// A stand-in for the codec library, loaded by name in its place, whose
// close fails: states are handed out, nothing is ever coded, and every
// close answers 2014 after releasing the state. It lets a test see what the
// image library does with a failing close.
#include <cstdlib>

#include "squeeze2/squeeze2.h"

struct Squeeze2State {
    uint32_t flags;
};

extern "C" {

__attribute__((visibility("default"))) Squeeze2State*
squeeze2_init(const Squeeze2Params* /*params*/, int32_t* result, uint32_t flags) {
    auto* state = static_cast<Squeeze2State*>(std::malloc(sizeof(Squeeze2State)));
    if (state) state->flags = flags;
    if (result) *result = state ? 0 : 2001;
    return state;
}

__attribute__((visibility("default"))) int32_t
squeeze2(Squeeze2State* /*state*/, const uint8_t** /*input*/, uint32_t* /*inputCount*/,
         uint8_t* /*output*/, uint32_t* outputCount) {
    *outputCount = 0;
    return 0;
}

__attribute__((visibility("default"))) int32_t squeeze2_close(Squeeze2State* state) {
    std::free(state);
    return 2014;
}

} // extern "C"
