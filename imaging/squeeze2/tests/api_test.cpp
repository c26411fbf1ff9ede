// The three exports: the checks of squeeze2_init in their order, what the
// library takes from and gives back to the caller's heap, and the module as
// callers load it by name.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "support/test_support.h"

namespace sq2test {
namespace {

// One row of the table below: what is changed in a valid parameter set, the flags passed with it,
// and the code squeeze2_init must then report, where 0 means that it must succeed.
struct InitCase {
    // Becomes the suffix of the generated test's name, so GoogleTest needs it unique in the table
    // and made of letters, digits and underscores.
    const char* name;
    std::function<void(Squeeze2Params&)> change;
    uint32_t flags;
    int32_t expected;
};

// The valid starting point: 4 rows of 64 bits, so 8 bytes a row and 32 bytes of output, with an
// input size of 100. As 100 is not a multiple of 8, an encoding case that must get past the
// whole-rows check sets inputSize to 32.
Squeeze2Params base(uint32_t compression = SQUEEZE2_COMPRESSION_PACKBITS) {
    return makeParams(compression, 64, 4, 100);
}

class InitChecks : public ::testing::TestWithParam<InitCase> {};

TEST_P(InitChecks, RefusesWithTheCodeOfTheFirstFailingCheck) {
    const InitCase& c = GetParam();
    // Clears the request count, so that the zero expected after a refusal speaks of this case
    // alone.
    Heap::reset();
    Squeeze2Params p = base();
    c.change(p);
    // Starts as neither success nor an expected code, so an init that never stores its result
    // cannot pass.
    int32_t result = -1;
    Squeeze2State* state = squeeze2_init(&p, &result, c.flags);
    EXPECT_EQ(result, c.expected);
    if (c.expected == 0) {
        // An assertion, as the close below needs a real state.
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(squeeze2_close(state), 0);
    } else {
        EXPECT_EQ(state, nullptr);
        EXPECT_EQ(Heap::requests(), 0u) << "nothing is allocated before all checks have passed";
    }
    EXPECT_EQ(Heap::outstanding(), 0u);
}

// Decoding has no flag of its own; it is the absence of SQUEEZE2_ENCODE.
const uint32_t kDecode = 0;
const uint32_t kEncode = SQUEEZE2_ENCODE;

INSTANTIATE_TEST_SUITE_P(
    Squeeze2, InitChecks,
    ::testing::Values(
        InitCase{"wrong_magic_first",
                 [](Squeeze2Params& p) {
                     // Four faults at once: the magic, a missing allocator, an unknown compression
                     // and an output of 3 bytes where rows are 8. Only the code for the magic may
                     // come back, which pins that check as the first.
                     p.magic = 1;
                     p.allocFn = nullptr;
                     p.compression = 99;
                     p.outputSize = 3;
                 },
                 kDecode, SQUEEZE2_E_BAD_MAGIC},
        InitCase{"no_alloc", [](Squeeze2Params& p) { p.allocFn = nullptr; }, kDecode, 9001},
        InitCase{"no_free", [](Squeeze2Params& p) { p.freeFn = nullptr; }, kEncode, 9001},
        InitCase{"predictor_with_g4", [](Squeeze2Params& p) { p.compression = 4; },
                 SQUEEZE2_PREDICTOR, 9001},
        InitCase{"predictor_with_packbits", [](Squeeze2Params&) {}, SQUEEZE2_PREDICTOR, 9001},
        InitCase{"predictor_with_lzw", [](Squeeze2Params& p) { p.compression = 5; },
                 SQUEEZE2_PREDICTOR, 0},
        InitCase{"zero_row_distance", [](Squeeze2Params& p) { p.bytesPerRow = 0; }, kDecode, 9001},
        InitCase{"output_not_whole_rows", [](Squeeze2Params& p) { p.outputSize = 33; }, kDecode,
                 9001},
        InitCase{"no_output", [](Squeeze2Params& p) { p.outputSize = 0; }, kDecode, 9001},
        InitCase{"input_not_whole_rows", [](Squeeze2Params& p) { p.inputSize = 33; }, kEncode,
                 9001},
        InitCase{"two_strips_to_encode", [](Squeeze2Params& p) { p.stripCount = 2; }, kEncode,
                 9001},
        InitCase{"extra_flag_decoding", [](Squeeze2Params&) {}, 0x8, 9001},
        InitCase{"extra_flag_encoding", [](Squeeze2Params& p) { p.inputSize = 32; }, kEncode | 0x8,
                 0},
        InitCase{"uncompressed_decode", [](Squeeze2Params& p) { p.compression = 1; }, kDecode,
                 9006},
        InitCase{"uncompressed_encode",
                 [](Squeeze2Params& p) {
                     p.compression = 1;
                     // 4 rows of 8 bytes, so that the size passes and the compression is what gets
                     // refused.
                     p.inputSize = 32;
                 },
                 kEncode, 9006},
        InitCase{"unknown_decode", [](Squeeze2Params& p) { p.compression = 7; }, kDecode, 9007},
        InitCase{"unknown_encode",
                 [](Squeeze2Params& p) {
                     // The same unknown value is answered with 9009 when encoding and 9007 when
                     // decoding.
                     p.compression = 7;
                     p.inputSize = 32;
                 },
                 kEncode, 9009},
        InitCase{"g4_row_wider_than_its_distance",
                 [](Squeeze2Params& p) {
                     p.compression = 4;
                     // 65 pixels need 9 bytes, one more than the 8 between rows.
                     p.bitsPerRow = 65;
                 },
                 kDecode, 9001},
        InitCase{"g4_row_without_pixels",
                 [](Squeeze2Params& p) {
                     p.compression = 4;
                     p.bitsPerRow = 0;
                 },
                 kDecode, 9001},
        InitCase{"strips_without_sizes",
                 [](Squeeze2Params& p) {
                     p.stripCount = 2;
                     // Two strips of 2 rows cover the 4 rows exactly, which leaves the missing
                     // size list as the only fault.
                     p.rowsPerStrip = 2;
                     p.stripByteCounts = nullptr;
                 },
                 kDecode, 9001}),
    [](const ::testing::TestParamInfo<InitCase>& info) { return std::string(info.param.name); });

TEST(Squeeze2Api, NullStatesAreRefused) {
    EXPECT_EQ(squeeze2_close(nullptr), SQUEEZE2_E_UNKNOWN);
    const uint8_t* in = nullptr;
    uint32_t inCount = 0, outCount = 0;
    EXPECT_EQ(squeeze2(nullptr, &in, &inCount, nullptr, &outCount), SQUEEZE2_E_UNKNOWN_DECODE);
    // Starts at 0 so that the last check shows an error was stored even though there were no
    // parameters to read.
    int32_t result = 0;
    EXPECT_EQ(squeeze2_init(nullptr, &result, 0), nullptr);
    EXPECT_NE(result, 0);
}

TEST(Squeeze2Api, AResultPointerIsOptional) {
    Heap::reset();
    Squeeze2Params p = base();
    Squeeze2State* state = squeeze2_init(&p, nullptr, 0);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(squeeze2_close(state), 0);
    // Spoils the same parameters to take the refusing path too, where there is an error code but
    // nowhere to store it.
    p.magic = 0;
    EXPECT_EQ(squeeze2_init(&p, nullptr, 0), nullptr);
}

// Every coder, closed right after init, after its first call, and after its
// work: exactly the blocks obtained are released, each with its own size.
TEST(Squeeze2Api, CloseReleasesExactlyWhatWasObtained) {
    // 8 rows of 8 bytes, 64 in all, which the decoding runs describe as two strips of 32.
    const Bytes raw = bilevelImage(64, 8, 3);
    for (uint32_t compression : {4u, 5u, 32773u}) {
        for (uint32_t flags : {kDecode, kEncode}) {
            for (int calls : {0, 1}) {
                SCOPED_TRACE(std::to_string(compression) + " flags " + std::to_string(flags) +
                             " calls " + std::to_string(calls));
                Heap::reset();
                Squeeze2Params p = makeParams(compression, 64, 8, 64);
                std::vector<uint32_t> strips = {32, 32};
                // Only decoding is given several strips; an encoder refuses a stripCount of 2 with
                // 9001.
                if (flags == kDecode) {
                    p.stripCount = 2;
                    p.rowsPerStrip = 4;
                    p.stripByteCounts = strips.data();
                }
                Squeeze2State* state = squeeze2_init(&p, nullptr, flags);
                ASSERT_NE(state, nullptr);
                strips.assign(2, 0xDEAD); // the state keeps its own copy
                if (calls > 0) {
                    const uint8_t* in = raw.data();
                    // A decoder gets no input here: the call is made for the memory it may obtain,
                    // not for any pixels.
                    uint32_t inCount = flags == kEncode ? static_cast<uint32_t>(raw.size()) : 0;
                    Bytes out(16);
                    uint32_t outCount = 16;
                    // The return value is left alone, since only the heap's balance matters in
                    // this test.
                    squeeze2(state, &in, &inCount, out.data(), &outCount);
                }
                EXPECT_EQ(squeeze2_close(state), 0);
                EXPECT_EQ(Heap::outstanding(), 0u);
                EXPECT_TRUE(Heap::sizesMatched());
            }
        }
    }
}

// Each request the library makes can fail; it then reports 2001 (the Group 4
// encoder, whose memory is its own, 20) and leaves nothing behind.
TEST(Squeeze2Api, AFailedAllocationLeavesNothingBehind) {
    // 64 bytes a row for 8 rows, which matches the 512 bits per row given below.
    const Bytes raw = greyImage(64, 8, 1, 1);
    for (uint32_t compression : {4u, 5u, 32773u}) {
        for (uint32_t flags : {kDecode, kEncode}) {
            // Requests count from 0. Where a coder makes no more than failAt requests, none is
            // refused and the run goes through to the ordinary close.
            for (int failAt = 0; failAt < 6; ++failAt) {
                SCOPED_TRACE(std::to_string(compression) + " flags " + std::to_string(flags) +
                             " failing request " + std::to_string(failAt));
                Heap::reset(failAt);
                Squeeze2Params p = makeParams(compression, 512, 8, 64, 8, 1);
                std::vector<uint32_t> strips = {32, 32};
                if (flags == kDecode) {
                    p.stripCount = 2;
                    p.rowsPerStrip = 4;
                    p.stripByteCounts = strips.data();
                }
                int32_t result = 0;
                Squeeze2State* state = squeeze2_init(&p, &result, flags);
                if (state == nullptr) {
                    EXPECT_EQ(result, SQUEEZE2_E_NO_MEMORY);
                    EXPECT_EQ(Heap::outstanding(), 0u);
                    // A refused init hands out no state, so there is nothing to run or close.
                    continue;
                }
                const uint8_t* in = raw.data();
                uint32_t inCount = flags == kEncode ? static_cast<uint32_t>(raw.size()) : 0;
                Bytes out(1024);
                uint32_t outCount = 1024;
                const int32_t rc = squeeze2(state, &in, &inCount, out.data(), &outCount);
                if (rc != 0) {
                    EXPECT_EQ(rc, SQUEEZE2_E_NO_MEMORY);
                    // A failed state answers with its failure and writes nothing.
                    outCount = 1024;
                    // The room was set to 1024 again just before, so the 0 expected next must have
                    // been written by this second call.
                    EXPECT_EQ(squeeze2(state, &in, &inCount, out.data(), &outCount), rc);
                    EXPECT_EQ(outCount, 0u);
                }
                // Closing succeeds even after a failed run; the stored failure is not repeated
                // here.
                EXPECT_EQ(squeeze2_close(state), 0);
                EXPECT_EQ(Heap::outstanding(), 0u);
                EXPECT_TRUE(Heap::sizesMatched());
            }
        }
    }
}

TEST(Squeeze2Api, CountersFollowTheBytesTakenAndWritten) {
    Heap::reset();
    const Bytes raw = greyImage(40, 10, 1, 2);
    Squeeze2Params p = makeParams(SQUEEZE2_COMPRESSION_PACKBITS, 320, 10);
    Squeeze2State* state = squeeze2_init(&p, nullptr, SQUEEZE2_ENCODE);
    ASSERT_NE(state, nullptr);
    const uint8_t* in = raw.data();
    // Two and a half rows of 40 bytes, so the input offered stops in the middle of a row.
    uint32_t inCount = 100;
    Bytes out(7);
    uint32_t outCount = 7;
    ASSERT_EQ(squeeze2(state, &in, &inCount, out.data(), &outCount), 0);
    // inCount returns as the bytes left, and the pointer must have moved by the difference: with
    // 60 left it would stand at raw + 40.
    EXPECT_EQ(in, raw.data() + (100 - inCount));
    EXPECT_LE(outCount, 7u);
    squeeze2_close(state);
}

// The module as the image libraries load it: by name, binding the exports.
TEST(Squeeze2Module, LoadsByNameAndBindsItsThreeExports) {
    const char* bin = std::getenv("PLATE_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    const std::string path = std::string(bin) + "/squeeze2.so";
    // RTLD_NOW resolves every function reference at load, so a missing one fails here and not at a
    // later call. RTLD_LOCAL keeps the module's symbols out of the global scope.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto init = reinterpret_cast<Squeeze2InitFn>(dlsym(module, "squeeze2_init"));
    auto run = reinterpret_cast<Squeeze2Fn>(dlsym(module, "squeeze2"));
    auto close = reinterpret_cast<Squeeze2CloseFn>(dlsym(module, "squeeze2_close"));
    ASSERT_NE(init, nullptr);
    ASSERT_NE(run, nullptr);
    ASSERT_NE(close, nullptr);
    // Nothing of the coders leaves the module.
    EXPECT_EQ(dlsym(module, "_ZN3sq24g410kModeTableE"), nullptr);

    Heap::reset();
    const Bytes raw = bilevelImage(100, 20, 5);
    Squeeze2Params p = makeParams(SQUEEZE2_COMPRESSION_G4, 100, 20);
    Squeeze2State* enc = init(&p, nullptr, SQUEEZE2_ENCODE);
    ASSERT_NE(enc, nullptr);
    const uint8_t* in = raw.data();
    uint32_t inCount = static_cast<uint32_t>(raw.size());
    Bytes coded(4096);
    uint32_t codedCount = 4096;
    // One call does the whole job, with all 260 bytes of input (20 rows of 13) and ample room
    // offered together.
    ASSERT_EQ(run(enc, &in, &inCount, coded.data(), &codedCount), 0);
    EXPECT_EQ(close(enc), 0);
    coded.resize(codedCount);
    // The loaded module must produce the same bytes as the test's own encode helper.
    EXPECT_EQ(coded, encode(SQUEEZE2_COMPRESSION_G4, raw, 100, 20));
    EXPECT_EQ(Heap::outstanding(), 0u);
    // Comes last, because init, run and close point into the module and must not be called once it
    // is unloaded.
    dlclose(module);
}

} // namespace
} // namespace sq2test
