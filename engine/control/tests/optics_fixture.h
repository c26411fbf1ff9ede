#pragma once
// Shared pieces of the optics tests: a simulated board with its transport,
// and a call-back client that records what it receives.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "../../usb/tests/sim_board.h"
#include "board_client.h"
#include "BrakkaUsb.h"
#include "CallBack.h"
#include "SystemCalls.h"
#include "platform/sync.h"

using OpticsTransport = DetachingTransport;

// A board (with the given knobs) and an attached, ready transport.
class OpticsBoardTest : public ::testing::Test {
protected:
    void StartBoard(const std::vector<std::string>& knobs) {
        // Knobs go through the control channel (the clock speed is one).
        board = std::make_unique<SimBoard>();
        ASSERT_TRUE(board->Up());
        for (const std::string& knob : knobs) {
            const std::size_t equals = knob.find('=');
            ASSERT_TRUE(board->Knob(knob.substr(0, equals), knob.substr(equals + 1))) << knob;
        }
        usb = std::make_unique<OpticsTransport>();
        ASSERT_EQ(usb->Attach(0, false, true), 0);
        for (int i = 0; i < 500 && usb->BrakkaIsReady() != 0; ++i)
            plat::sleep_ms(10);
        ASSERT_EQ(usb->BrakkaIsReady(), 0);
    }
    void TearDown() override {
        usb.reset();
        board.reset();
    }
    // Polls the board until `name` reads `value` (at most ms).
    bool WaitFor(const std::string& name, const std::string& value, int ms = 10000) {
        for (int i = 0; i < ms / 10; ++i) {
            if (board->Get(name) == value) return true;
            plat::sleep_ms(10);
        }
        return board->Get(name) == value;
    }
    template <typename Pred> static bool WaitUntil(Pred pred, int ms = 10000) {
        for (int i = 0; i < ms / 10; ++i) {
            if (pred()) return true;
            plat::sleep_ms(10);
        }
        return pred();
    }

    std::unique_ptr<SimBoard> board;
    std::unique_ptr<OpticsTransport> usb;
};
