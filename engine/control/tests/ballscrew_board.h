#pragma once
// A ball-screw object on its own simulated board (started with the given
// knobs), with the process-wide switch records cleared around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../usb/tests/sim_board.h"
#include "BallScrew.h"
#include "board_client.h"
#include "platform/sync.h"

struct BallScrewOnBoard {
    explicit BallScrewOnBoard(const std::vector<std::string>& knobs = {}) : board(knobs) {
        BallScrewSwitchRecordsC::Process().Reset();
    }
    ~BallScrewOnBoard() {
        screw.reset();
        usb.reset();
        BallScrewSwitchRecordsC::Process().Reset();
    }

    // Attaches and waits until the object (a ScrewT) has seen the ready
    // engine.
    template <typename ScrewT = BallScrewC>::testing::AssertionResult Start() {
        if (!board.Up()) return ::testing::AssertionFailure() << "the board did not come up";
        usb = std::make_unique<DetachingTransport>();
        if (usb->Attach(0, false, true) != 0)
            return ::testing::AssertionFailure() << "the transport did not attach";
        screw = std::make_unique<ScrewT>(*usb);
        for (int i = 0; i < 500 && (screw->IsReady() == 0 || usb->BrakkaIsReady() != 0); ++i)
            plat::sleep_ms(10);
        if (screw->IsReady() != 1 || usb->BrakkaIsReady() != 0)
            return ::testing::AssertionFailure() << "the ball screw did not become ready";
        plat::sleep_ms(1500); // a worker cycle or two with the engine ready
        return ::testing::AssertionSuccess();
    }

    // The board's pre-image line register, as the board holds it.
    long PreImageLines() const { return Number("video.register.0"); }
    // Writes it through the engine's transport.
    KxErrors::KxErrorT SetPreImageLines(uint32_t lines) {
        BrakkaUsbStuff::VideoPageFormatPageT page{};
        page.b[0] = BrakkaUsbStuff::vri_PreImageLines;
        page.b[1] = static_cast<uint8_t>(lines >> 16);
        page.SetU16(2, static_cast<uint16_t>(lines));
        return usb->SetVideoPageFormatPage(page);
    }
    long Programs() const { return Number("interpreter.programs"); }
    // The board's clock in ms.
    double BoardMS() const { return Number("clock.ns") / 1e6; }

    // A command the ball-screw controller took, as the board records it.
    struct CommandT {
        double scale = 0; // 65535: stop
        bool right = false;
        int current = 0, cruising = 0, strobe = 0;
    };
    // The commands taken since the board's command count was `since`.
    std::vector<CommandT> CommandsSince(long since) const {
        const long count = static_cast<long>(Number("carriage.command_count"));
        std::vector<CommandT> all;
        std::istringstream in(board.Get("carriage.commands"));
        std::string entry;
        while (in >> entry) {
            CommandT c;
            char dir[8] = {};
            if (std::sscanf(entry.c_str(), "%lf/%7[a-z]/%d/%d/%d", &c.scale, dir, &c.current,
                            &c.cruising, &c.strobe) == 5) {
                c.right = std::string(dir) == "right";
                all.push_back(c);
            }
        }
        const std::size_t n = static_cast<std::size_t>(std::max(0L, count - since));
        if (n >= all.size()) return all;
        return std::vector<CommandT>(all.end() - static_cast<std::ptrdiff_t>(n), all.end());
    }
    long CommandCount() const { return static_cast<long>(Number("carriage.command_count")); }
    double CarriageMM() const { return Number("carriage.um") / 1000.0; }
    // A number the board reports (-1e9 when it answers none).
    double Number(const std::string& name) const {
        const std::string text = board.Get(name);
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        return end == text.c_str() ? -1e9 : v;
    }

    SimBoard board;
    std::unique_ptr<DetachingTransport> usb;
    std::unique_ptr<BallScrewC> screw;
};
