#pragma once
// A simulated board, its transport and a control-object provider over it,
// for the engine API devices' tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../control/tests/optics_fixture.h"
#include "BrakkaManualRegister.h"
#include "ControlObjectProvider.h"
#include "CoverMonitor.h"
#include "KxBallScrew.h"
#include "Laser.h"
#include "PlateRegistration.h"
#include "Thermometers.h"

// Every device bit the exposer asks for.
inline constexpr unsigned kAllDevices = 0x2BFFF;

class DevicesBoardTest : public OpticsBoardTest {
protected:
    // A board with the knobs and a provider initialised with the flags.
    void StartProvider(const std::vector<std::string>& knobs, unsigned flags) {
        StartBoard(knobs);
        if (HasFatalFailure()) return;
        provider = std::make_unique<ZADControlObjectProviderC>();
        provider->SetReadyTimeOuts(20000, 20000);
        ASSERT_EQ(provider->Init(*usb, flags, nullptr), 0);
    }
    void TearDown() override {
        provider.reset();
        OpticsBoardTest::TearDown();
    }
    // Presses the operator's vacuum switch once.
    void Press() {
        ASSERT_TRUE(board->Knob("vacuum_switch", "1"));
        plat::sleep_ms(300);
        ASSERT_TRUE(board->Knob("vacuum_switch", "0"));
    }
    // Lays a plate against the bar's pins (7 bar 0, 0x38 bar 1) until the
    // manual register has fixed it.
    void RegisterPlate(const char* pins) {
        ASSERT_NE(provider->m_pRegister, nullptr);
        provider->m_pRegister->SetDwellTimeout(100);
        provider->m_pRegister->SetFixingTimeout(100);
        Press();
        ASSERT_TRUE(WaitUntil([&] {
            return provider->m_pRegister->GetInternalState() == BrakkaManualRegisterC::is_Primed;
        }));
        ASSERT_TRUE(board->Knob("register_pins", pins));
        ASSERT_TRUE(WaitUntil([&] {
            return provider->m_pRegister->GetInternalState() == BrakkaManualRegisterC::is_Fixed;
        }));
    }

    std::unique_ptr<ZADControlObjectProviderC> provider;
};

// Starts the board and the provider, and ends the test when either fails.
#define START_PROVIDER(...) ASSERT_NO_FATAL_FAILURE(StartProvider(__VA_ARGS__))

// A manual-reset event for kill and second events.
struct TestEvent {
    TestEvent() : event(std::make_unique<plat::Event>(true, false)) {}
    void* handle() const { return static_cast<KxHandle>(event.get()); }
    void set() { event->set(); }
    std::unique_ptr<plat::Event> event;
};
