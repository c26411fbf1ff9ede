#pragma once
// The print shut down and set up again on one thread while another prints
// through a ready output: the driver shared by the tests of each output.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "KxDBWIN.h"
#include "platform/clock.h"

namespace support_test {

// The progress of the two-piece output below, as the driver sees it.
inline std::atomic<bool> g_pieceWritten{false};
inline std::atomic<bool> g_shutdownReturned{false};
inline std::atomic<bool> g_lineDone{false};

// An output of a program's own that hands the first line after each
// registration to the ready output `Ready` in two pieces, and between them
// gives a shutdown on another thread time to run (up to 20 ms; a shutdown
// that waits for the line takes longer).
template <kxsup::KxDBOutputFn Ready> void InTwoPieces(const char* module, const char* text) {
    if (g_pieceWritten) {
        Ready(module, text);
        return;
    }
    std::string head(text);
    head.resize(head.find(" of "));
    Ready(module, (head + " begun\r\n").c_str());
    g_pieceWritten = true;
    for (int ms = 0; ms < 20 && !g_shutdownReturned; ++ms)
        plat::sleep_ms(1);
    Ready(module, text);
    g_lineDone = true;
}

// The output a race runs on: its print type (1 the log file, 2 the debug
// window), the ready output and the two-piece output of the same type.
struct RaceOutput {
    uint32_t type;
    kxsup::KxDBOutputFn ready;
    kxsup::KxDBOutputFn twoPieces;
};

inline void RegisterOutput(const RaceOutput& out, kxsup::KxDBOutputFn fn) {
    if (out.type == 1)
        kxsup::KxDBRegisterCallbacks(fn, nullptr, nullptr, nullptr);
    else
        kxsup::KxDBRegisterCallbacks(nullptr, fn, nullptr, nullptr);
}

// Prints "line NNNNNN of the printing thread" on another thread while this
// one sets the print up as module "Race" and shuts it down again: first
// `pieceRounds` shutdowns that fall between the two pieces of a line, then
// `anyRounds` wherever they fall. Ends with "last line" through the ready
// output and the print shut down.
inline void RunShutdownRace(const RaceOutput& out, int pieceRounds, int anyRounds) {
    std::atomic<bool> stop{false};
    std::thread printer([&] {
        for (int i = 0; !stop; ++i)
            kxsup::KxDBprintf(0, out.type, "line %06d of the printing thread\r\n", i % 1000000);
    });
    // Shutdowns that fall between the two pieces of a line...
    for (int round = 0; round < pieceRounds; ++round) {
        g_pieceWritten = false;
        g_shutdownReturned = false;
        g_lineDone = false;
        kxsup::KxDBSetModuleName("Race");
        RegisterOutput(out, out.twoPieces);
        while (!g_pieceWritten)
            std::this_thread::yield();
        kxsup::KxDBRegisterCallbacks(nullptr, nullptr, nullptr, nullptr);
        g_shutdownReturned = true;
        while (!g_lineDone)
            std::this_thread::yield();
    }
    // ...and wherever they fall.
    for (int round = 0; round < anyRounds; ++round) {
        kxsup::KxDBSetModuleName("Race");
        RegisterOutput(out, out.ready);
        std::this_thread::yield();
        kxsup::KxDBRegisterCallbacks(nullptr, nullptr, nullptr, nullptr);
    }
    stop = true;
    printer.join();
    kxsup::KxDBSetModuleName("Race");
    RegisterOutput(out, out.ready);
    kxsup::KxDBprintf(0, out.type, "last line\r\n");
    kxsup::KxDBRegisterCallbacks(nullptr, nullptr, nullptr, nullptr);
}

} // namespace support_test
