// The engine's socket: frames, targets, capabilities, connections sharing
// one engine, and the completion knobs (withheld reply, dropped connection,
// delay), as a port back end meets them.
#include <sys/stat.h>

#include "engine_fixture.h"

using namespace rawscsi;

namespace {

// The empty subclass gives these tests a suite name of their own while they share the fixture's
// engine, folder and connection helpers.
class WireTest : public EngineTest {};

TEST_F(WireTest, MalformedFramesGetHostStatus3AndTheConnectionCloses) {
    start();
    struct Case {
        const char* what;
        std::vector<uint8_t> frame;
    };
    // Every case below starts from this valid TEST UNIT READY frame and changes one thing, so a
    // refusal can be put down to that change.
    auto good = Client::header(1, 6, 0, kNone, cdb_tur(), 0, 0);
    auto with = [&](size_t at, uint8_t value) {
        auto f = good;
        f[at] = value;
        return f;
    };
    auto huge = good;
    huge[7] = kOut;
    // One byte over 64 MiB, 67108865. No data follows, so the engine has to refuse on the header
    // alone.
    le32(&huge[16], (64u << 20) + 1);
    const Case cases[] = {
        {"wrong magic", with(3, '2')}, {"type 0", with(4, 0)},       {"type 4", with(4, 4)},
        {"CDB length 7", with(8, 7)},  {"CDB length 0", with(8, 0)}, {"data-out over 64 MiB", huge},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // A refused frame ends its connection, so each case needs a new one.
        Client raw(socket_);
        raw.send_raw(k.frame);
        auto r = raw.receive();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->host, 3);
        EXPECT_TRUE(r->sense.empty());
        EXPECT_TRUE(r->data.empty());
        EXPECT_TRUE(raw.closed());
    }
    // The engine still serves others, and recorded each refusal.
    auto r = c().none(cdb_tur());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->host, 0);
    EXPECT_EQ(record_lines("bad").size(), std::size(cases));
}

TEST_F(WireTest, OnlyItsOwnTargetAnswers) {
    start({"--target", "3"});
    // The last argument addresses target 6 while the engine answers as 3. Status 0 here does not
    // mean success; host 1 tells that no such target replied, and all 36 bytes remain as residue.
    auto other = c().command(cdb_inquiry(36), kIn, {}, 36, 6);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->host, 1);
    EXPECT_EQ(other->status, 0);
    EXPECT_EQ(other->residue, 36u) << "nothing moved";
    EXPECT_TRUE(other->sense.empty());
    EXPECT_TRUE(other->data.empty());
    auto own = c().command(cdb_inquiry(36), kIn, {}, 36, 3);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->host, 0);
    EXPECT_EQ(own->data.size(), 36u);
}

TEST_F(WireTest, CapabilitiesRescanAndTheirKnobs) {
    start_with({"max_transfer=131072", "max_pages=33", "async=0", "alignment_mask=511"});
    // Type 2 asks for capabilities and type 3, below, for a rescan. Both go out with an empty CDB,
    // which is refused in a type 1 frame.
    c().send_raw(Client::header(2, 6, 0, kNone, {}, 0, 0));
    auto caps = c().receive();
    ASSERT_TRUE(caps);
    EXPECT_EQ(caps->type, 2);
    EXPECT_EQ(caps->host, 0);
    // The capabilities are little-endian 32-bit words from the start of the caps area, in the
    // order in which the knobs are given above.
    EXPECT_EQ(get_le32(caps->caps + 0), 131072u);
    EXPECT_EQ(get_le32(caps->caps + 4), 33u);
    EXPECT_EQ(get_le32(caps->caps + 8), 0u);
    EXPECT_EQ(get_le32(caps->caps + 12), 511u);
    c().send_raw(Client::header(3, 6, 0, kNone, {}, 0, 0));
    auto rescan = c().receive();
    ASSERT_TRUE(rescan);
    EXPECT_EQ(rescan->type, 3);
    EXPECT_EQ(rescan->status, 0);
    EXPECT_EQ(rescan->host, 0);
    EXPECT_EQ(record_lines("capabilities").size(), 1u);
    EXPECT_EQ(record_lines("rescan").size(), 1u);
}

// Pins the same four words with no knob set, so a changed default shows up here.
TEST_F(WireTest, DefaultCapabilities) {
    start();
    c().send_raw(Client::header(2, 6, 0, kNone, {}, 0, 0));
    auto caps = c().receive();
    ASSERT_TRUE(caps);
    EXPECT_EQ(get_le32(caps->caps + 0), 65536u);
    EXPECT_EQ(get_le32(caps->caps + 4), 17u);
    EXPECT_EQ(get_le32(caps->caps + 8), 1u);
    EXPECT_EQ(get_le32(caps->caps + 12), 0u);
}

TEST_F(WireTest, ConnectionsShareOneReservation) {
    start();
    Client second(socket_);
    ASSERT_TRUE(second.connected());
    // RESERVE(6) and RELEASE(6). Status 0x18, expected below, is RESERVATION CONFLICT.
    std::vector<uint8_t> reserve{0x16, 0, 0, 0, 0, 0}, release{0x17, 0, 0, 0, 0, 0};
    EXPECT_EQ(c().none(reserve)->status, 0);
    EXPECT_EQ(c().none(reserve)->status, 0) << "the holder may reserve again";
    EXPECT_EQ(second.none(reserve)->status, 0x18);
    EXPECT_EQ(second.none(cdb_tur())->status, 0x18);
    EXPECT_EQ(second.in(cdb_inquiry(36), 36)->status, 0) << "INQUIRY passes a reservation";
    // GOOD does not show that anything was released; the conflict on the next line shows that the
    // first connection still holds the unit.
    EXPECT_EQ(second.none(release)->status, 0) << "a release by another changes nothing";
    EXPECT_EQ(second.none(reserve)->status, 0x18);
    EXPECT_EQ(c().none(release)->status, 0);
    EXPECT_EQ(second.none(reserve)->status, 0);
    // Closing the holder's connection ends its reservation.
    {
        Client third(socket_);
        EXPECT_EQ(third.none(reserve)->status, 0x18);
    }
    // The reservation has to be free before the next block, so that the new connection can take it
    // and then lose it by closing.
    second.none(release);
    {
        Client third(socket_);
        EXPECT_EQ(third.none(reserve)->status, 0);
    }
    auto after = c().none(reserve);
    // The engine notices a closed connection in its own time, so the reserve is tried again for up
    // to 200 x 10 ms. A missing reply ends the loop at once and fails the assertion after it.
    for (int i = 0; after && after->status != 0 && i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        after = c().none(reserve);
    }
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 0);
}

TEST_F(WireTest, ReserveConflictKnobCountsDown) {
    // The knob is a count: two reserves are refused although nobody holds the unit, and the third
    // succeeds.
    start_with({"reserve_conflicts=2"});
    std::vector<uint8_t> reserve{0x16, 0, 0, 0, 0, 0};
    EXPECT_EQ(c().none(reserve)->status, 0x18);
    EXPECT_EQ(c().none(reserve)->status, 0x18);
    EXPECT_EQ(c().none(reserve)->status, 0);
}

TEST_F(WireTest, NeverCompleteWithholdsOneReplyButRecordsIt) {
    // Here the number is a position: the second command is the one left unanswered.
    start_with({"never_complete=2"});
    EXPECT_TRUE(c().none(cdb_tur()));
    // The wait is cut to 300 ms because it is expected to run out. The connection can be used
    // afterwards because the withheld reply does not turn up later, where it would be taken for
    // the next answer.
    EXPECT_FALSE(c().command(cdb_tur(), kNone, {}, 0, 6, 0, 300)) << "the second is swallowed";
    auto next = c().in(cdb_inquiry(36), 36);
    ASSERT_TRUE(next) << "later commands are answered";
    EXPECT_EQ(next->data.size(), 36u);
    auto lines = record_lines();
    ASSERT_EQ(lines.size(), 3u);
    // The unanswered command keeps its place in the record, between the two answered ones.
    EXPECT_EQ(field(lines[1], "status"), "none");
}

TEST_F(WireTest, DropAfterClosesTheConnectionInsteadOfAReply) {
    start_with({"drop_after=1"});
    // The empty result comes from the end of the stream and not from a timeout, as the check for a
    // closed connection then shows.
    EXPECT_FALSE(c().none(cdb_tur()));
    EXPECT_TRUE(c().closed());
    // The knob works once, so a new connection gets a normal answer.
    Client again(socket_);
    auto r = again.none(cdb_tur());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(field(record_lines()[0], "status"), "dropped");
}

TEST_F(WireTest, DelayedRepliesStillArrive) {
    start_with({"delay_ms=50"});
    auto r = c().in(cdb_inquiry(36), 36);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data.size(), 36u);
}

// The record holds the CDB, direction, lengths and the MODE SELECT and SEND
// DIAGNOSTIC data in hex.
TEST_F(WireTest, RecordShowsEachCommandAsSent) {
    start();
    // 300 blocks make 153600 bytes, and the count needs two bytes in the CDB, 01 2C.
    std::vector<uint8_t> raster(300 * 512, 0x5A);
    std::vector<uint8_t> expose(54, 0);
    expose[0] = 0x20;
    expose[1] = 52;
    auto list = parameter_list(expose);
    // 16 bytes of header and descriptor plus the 54-byte page; 70 is the 46 in the recorded CDB.
    ASSERT_EQ(list.size(), 70u);
    ASSERT_EQ(c().none(cdb_tur())->status, 0);
    ASSERT_EQ(out(cdb_mode_select(70), list).status, 0);
    ASSERT_EQ(out(cdb_rw(0x2A, 0, 1, 300), raster).status, 0);
    ASSERT_EQ(out(cdb_send_diag(2), {0x85, 0x05}).status, 0);
    // The offset 4711 is 0x1267, so the three offset bytes are recorded as 00 12 67.
    ASSERT_EQ(in(cdb_buffer(0x3C, 1, 0, 4711, 4), 4).status, 0);
    ASSERT_EQ(in(cdb_inquiry(255, true, 0xE0), 255).status, 0);
    auto lines = record_lines();
    // This must stop the test on a mismatch, because the loop below uses the line index on the six
    // expected entries.
    ASSERT_EQ(lines.size(), 6u);
    struct Expect {
        const char* cdb;
        const char* dir;
        const char* out;
        const char* data;
    };
    // A null `data` stands for the hex of `list`, which is known at run time. An empty string
    // means that the line carries no data: the raster's length is recorded, its contents are not.
    const Expect want[] = {
        {"00 00 00 00 00 00", "none", "0", ""},
        {"55 10 00 00 00 00 00 00 46 00", "out", "70", nullptr},
        {"2A 00 00 00 00 01 00 01 2C 00", "out", "153600", ""},
        {"1D 10 00 00 02 00", "out", "2", "85 05"},
        {"3C 01 00 00 12 67 00 00 04 00", "in", "0", ""},
        {"12 01 E0 00 FF 00", "in", "0", ""},
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        EXPECT_EQ(field(lines[i], "cdb"), want[i].cdb);
        EXPECT_EQ(field(lines[i], "dir"), want[i].dir);
        EXPECT_EQ(field(lines[i], "out"), want[i].out);
        EXPECT_EQ(field(lines[i], "status"), "00");
        EXPECT_EQ(field(lines[i], "data"), want[i].data ? want[i].data : hex(list));
    }
    EXPECT_EQ(field(lines[4], "in"), "4");
    EXPECT_EQ(field(lines[5], "in"), "255");
}

TEST_F(WireTest, PortNumberNamesTheSocketInTheScsiFolder) {
    std::string dir = folder_.file("ports");
    // Set before the start because the child receives the environment as it is at that moment.
    ASSERT_EQ(setenv("PLATE_SCSI_DIR", dir.c_str(), 1), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_TRUE(engine_.start({"--port", "3", "--store", store_}));
    Client client(dir + "/port3.sock");
    // Cleared before the assertion, so a failed connection does not leave the variable set for
    // later tests in this process.
    unsetenv("PLATE_SCSI_DIR");
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.none(cdb_tur())->status, 0);
    struct stat st {};
    ASSERT_EQ(stat((dir + "/port3.sock").c_str(), &st), 0);
    // Just the owner may read or write the socket.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The engine has to handle SIGTERM and exit by itself; if the signal killed it, stop() would
    // return 143.
    EXPECT_EQ(engine_.stop(), 0);
    EXPECT_NE(stat((dir + "/port3.sock").c_str(), &st), 0) << "the socket goes with the engine";
}

TEST_F(WireTest, ASecondEngineOnALiveSocketIsRefused) {
    start();
    EngineProcess second;
    ASSERT_TRUE(second.start({"--socket", socket_, "--store", store_}));
    // The second process ends without being signalled, and the first must go on answering on the
    // same socket.
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_EQ(c().none(cdb_tur())->status, 0);
}

TEST_F(WireTest, BadArgumentsAndKnobsStopTheStart) {
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "8"},
        {"--target", "16"},
        {"--knob", "no_such_knob=1"},
        {"--knob", "not_ready=-1"},
        {"--knob", "states=4,x"},
        {"--knob", "diag=126 1"},
        {"--bogus"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
        EngineProcess p;
        std::vector<std::string> all{"--socket", socket_, "--store", store_};
        // The valid socket and store come first, so the argument under test is what stops the
        // start.
        all.insert(all.end(), args.begin(), args.end());
        ASSERT_TRUE(p.start(all));
        EXPECT_NE(p.wait_exit(), 0);
    }
}

TEST_F(WireTest, ScriptFileSetsKnobs) {
    std::string script = folder_.file("script.txt");
    // The script mixes both forms, "name value" and "name=value", with a comment and a blank line.
    // The value of error_text runs to the end of its line, spaces included.
    write_text(script, "# engine facts\nnot_ready 1\nproduct=OTHER\n\nerror_text Lamp failure 7\n"
                       "error_code 77\n");
    start({"--script", script});
    // not_ready counts down: one CHECK CONDITION, then the unit is ready.
    EXPECT_EQ(c().none(cdb_tur())->status, 2);
    EXPECT_EQ(c().none(cdb_tur())->status, 0);
    auto inq = in(cdb_inquiry(36), 36);
    // Bytes 16 to 31 of the INQUIRY data hold the product, filled up with spaces to 16 characters.
    EXPECT_EQ(std::string(inq.data.begin() + 16, inq.data.begin() + 32), "OTHER           ");
    // The buffer offset carries the error code. The reply is a big-endian length and then the text
    // with its NUL, 14 + 1 = 15.
    auto text = in(cdb_buffer(0x3C, 1, 0, 77, 64), 64);
    ASSERT_GE(text.data.size(), 4u);
    EXPECT_EQ(be(text.data, 0, 4), 15u);
    // The explicit length of 15 on the expected side keeps the NUL in the comparison.
    EXPECT_EQ(std::string(text.data.begin() + 4, text.data.end()),
              std::string("Lamp failure 7\0", 15));
}

} // namespace
