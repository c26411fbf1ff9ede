// The host's transport bus against the simulated controller board.
#include <gtest/gtest.h>

#include "../../../engine/usb/tests/sim_board.h"
#include "Buslink.h"
#include "KxLogStream.h"
#include "platetest/temp.h"
#include "rigbench/Rigbench.h"

using KxErrors::KxErrorT;

TEST(TransportBus, AttachesToTheSimulatedBoardAndFindsNoSecondBoard) {
    SimBoard board;
    ASSERT_TRUE(board.Up());
    CTransportBusParams bus(nullptr);
    BuslinkC* transport = nullptr;
    ASSERT_EQ(bus.Attach(&transport, 0, 0, 0), 0);
    ASSERT_NE(transport, nullptr);
    EXPECT_TRUE(bus.IsAttached());
    EXPECT_NE(transport->IsReady(), 0);
    // The board answers through it.
    Kxstrstream version;
    EXPECT_EQ(transport->GetFirmwareVersion(version), 0);

    // Later callers share the attached bus.
    BuslinkC* again = nullptr;
    ASSERT_EQ(bus.Attach(&again, 0, 0, 0), 0);
    EXPECT_EQ(again, transport);

    // Open by index: the attached bus for its own index; one board only.
    BuslinkC* opened = nullptr;
    ASSERT_EQ(bus.Open(&opened, 0), 0);
    EXPECT_EQ(opened, transport);
    EXPECT_EQ(bus.Close(), 0);
    // 259 (no more items) from the system, with the system-error bit.
    EXPECT_EQ(bus.Open(&opened, 1), static_cast<KxErrorT>(0x20000000 | 259));
    EXPECT_EQ(opened, nullptr);
    EXPECT_EQ(bus.Close(), 0);
    EXPECT_EQ(bus.Attach(nullptr, 0, 0, 0), KxErrors::e_NullObjectProvided);

    EXPECT_EQ(bus.Detach(), 0);
    EXPECT_FALSE(bus.IsAttached());
    EXPECT_EQ(bus.Detach(), 0);
}

TEST(TransportBus, OpensABoardOfAnotherIndexOnATransportOfItsOwn) {
    SimBoard board;
    ASSERT_TRUE(board.Up());
    CRigbenchParams host;
    CTransportBusParams* bus = nullptr;
    ASSERT_EQ(host.GetTransportBusParams(&bus), 0);
    BuslinkC* opened = nullptr;
    ASSERT_EQ(bus->Open(&opened, 0), 0);
    ASSERT_NE(opened, nullptr);
    EXPECT_FALSE(bus->IsAttached());
    BuslinkC* attached = nullptr;
    ASSERT_EQ(bus->Attach(&attached, 0, 0, 1), 0);
    EXPECT_NE(attached, opened);
    // The host gives up both, so that the imager can open the engine.
    EXPECT_EQ(host.ForceDetachTransportBus(), 0);
    EXPECT_FALSE(bus->IsAttached());
    EXPECT_EQ(bus->Close(), 0);
}

TEST(TransportBus, WithoutABoardAttachFails) {
    // No board: the folder of simulated devices is empty.
    platetest::TempDir dir("noboard");
    setenv("PLATE_USB_DIR", dir.path().c_str(), 1);
    CTransportBusParams bus(nullptr);
    BuslinkC* transport = reinterpret_cast<BuslinkC*>(1);
    EXPECT_NE(bus.Attach(&transport, 0, 0, 0), 0);
    EXPECT_EQ(transport, nullptr);
    EXPECT_FALSE(bus.IsAttached());
}
