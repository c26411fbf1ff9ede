#pragma once
// The 64-bit interface tags that KxGetMagic reports. Every library that
// exports KxGetMagic writes the tag of its interface from this table, and
// every loader that checks a library compares against the same entry, so the
// two can never drift apart.
//
// This header has no dependencies: modules that do not link groundwork (the
// plate-definition reader, the test plug-ins, the stand-ins) include it too.
//
//   groundwork, enginelink, setterdrive, setterstatus
//       One interface of the suite's engine stack. The plate imager checks
//       these four libraries against one and the same tag, and the engine
//       library and the personality module must agree, so they share it.
//   rigbench       the test base library that the test host checks at start.
//   platedefs      the plate-definition reader.
//   test plug-ins  one tag for every page library of the test host; written
//                  as two 32-bit words, low word first and a high word of 0,
//                  so the tag fits in 32 bits.
#include <cstdint>

namespace KxMagic {

constexpr uint64_t kEngineStack = 0x4B78'456E'6753'7401ULL;

constexpr uint64_t kGroundwork = kEngineStack;
constexpr uint64_t kEngineLink = kEngineStack;
constexpr uint64_t kSetterDrive = kEngineStack;
constexpr uint64_t kSetterStatus = kEngineStack;

constexpr uint64_t kRigBench = 0x4B78'5269'6742'6E01ULL;
constexpr uint64_t kPlateDefs = 0x4B78'506C'4465'6601ULL;
constexpr uint64_t kTestPlugin = 0x0000'0000'4B78'5450ULL;

static_assert((kTestPlugin >> 32) == 0, "plug-ins write the tag as a low word and a zero");
static_assert(kRigBench != kEngineStack && kPlateDefs != kEngineStack &&
                  kTestPlugin != kEngineStack && kRigBench != kPlateDefs,
              "interfaces that a loader tells apart need tags of their own");

} // namespace KxMagic
