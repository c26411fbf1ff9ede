// The engine's answers command by command: identity and vital-product pages
// (decoded by sg3-utils as an outside reader), readiness, mode pages,
// diagnostics, buffers, vendor sense and the lying-length knobs.
#include <fcntl.h>

#include "engine_fixture.h"

using namespace rawscsi;

namespace {

// Runs a program found on PATH with `args`; its standard output, or nothing
// when it cannot be started.
std::optional<std::string> run_tool(const std::vector<std::string>& args, int* exit_code) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child writes its standard output into the pipe; its standard error is left as it is and
    // does not reach the returned text.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // posix_spawnp wants writable char pointers, so argv points into this copy, which must outlive
    // the call and not be changed once the pointers are taken.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its write end before reading: while any write end is open, read would
    // block instead of reporting the end of the output.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return std::nullopt;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // The wait comes after the pipe is drained. Waiting first could hang for good, with the child
    // blocked on a full pipe and the parent blocked on the child.
    waitpid(pid, &status, 0);
    if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // 127 is the customary status of a child that could not execute its program, so it counts as
    // not started, like an error from posix_spawnp itself.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return std::nullopt;
    return text;
}

bool have_tool(const char* name) {
    // The exit code is collected but not judged: a tool that starts and then rejects --version
    // still counts as present.
    int code = 0;
    auto out = run_tool({name, "--version"}, &code);
    return out.has_value();
}

// Adds page readers on top of the engine fixture. They return vectors, so they check with EXPECT,
// because the ASSERT macros need a function returning void; a test that indexes far into a page
// should assert its size first.
class CommandTest : public EngineTest {
protected:
    std::string hex_file(const std::vector<uint8_t>& bytes, const std::string& name) {
        std::string path = folder_.file(name);
        write_text(path, hex(bytes) + "\n");
        return path;
    }
    std::vector<uint8_t> vpd(uint8_t page) {
        Reply r = in(cdb_inquiry(255, true, page), 255);
        EXPECT_EQ(r.status, 0);
        return r.data;
    }
    // Diagnostics take two commands: SEND DIAGNOSTIC names the page and its parameter, then
    // RECEIVE DIAGNOSTIC fetches the result. Each call therefore sends the page anew, which
    // matters where results are scripted in sequence.
    std::vector<uint8_t> diag(uint8_t page, uint8_t parameter = 0) {
        EXPECT_EQ(out(cdb_send_diag(2), {page, parameter}).status, 0);
        Reply r = in(cdb_receive_diag(512), 512);
        EXPECT_EQ(r.status, 0);
        return r.data;
    }
};

TEST_F(CommandTest, StandardInquiryIdentifiesThePlateEngine) {
    start();
    Reply r = in(cdb_inquiry(255), 255);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.data.size(), 36u);
    EXPECT_EQ(r.data[0], 0x0A);
    EXPECT_EQ(r.data[1], 0);
    // The additional length in byte 4 does not count the first five bytes: 31 + 5 = 36.
    EXPECT_EQ(r.data[4] + 5, 36);
    EXPECT_EQ(std::string(r.data.begin() + 16, r.data.begin() + 24), "VANDREL ");
    // The residue is what was asked for and not delivered, here 219 bytes.
    EXPECT_EQ(r.residue, 255u - 36u);
    // The allocation length cuts the answer; so does the data-in length.
    EXPECT_EQ(in(cdb_inquiry(5), 255).data.size(), 5u);
    // Here the CDB allows 255 bytes and the frame only 8, so the smaller limit wins from the other
    // side.
    EXPECT_EQ(in(cdb_inquiry(255), 8).data.size(), 8u);
    // A page code without EVPD is refused.
    Reply bad = in({0x12, 0, 0x80, 0, 255, 0}, 255);
    // Status 2 is CHECK CONDITION. In the fixed-format sense, byte 2 holds the key, 5 for an
    // illegal request, and byte 12 the additional code, 0x24 for an invalid field in the CDB.
    EXPECT_EQ(bad.status, 2);
    ASSERT_GE(bad.sense.size(), 14u);
    EXPECT_EQ(bad.sense[2], 5);
    EXPECT_EQ(bad.sense[12], 0x24);
}

TEST_F(CommandTest, InquiryDecodesWithSgInq) {
    if (!have_tool("sg_inq")) GTEST_SKIP() << "sg_inq (sg3-utils) is not installed";
    // The device type fills the low five bits of byte 0, so 0x1F is what sg_inq prints as PDT=31.
    start_with({"type_modifier=0x42", "device_type=0x1F"});
    Reply r = in(cdb_inquiry(255), 255);
    auto text =
        run_tool({"sg_inq", "--inhex=" + hex_file(r.data, "inq.hex"), "--page=sinq"}, nullptr);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("PDT=31"), std::string::npos) << *text;
    EXPECT_NE(text->find("Product identification: VANDREL PLATE"), std::string::npos) << *text;
    EXPECT_NE(text->find("Product revision level: 9.2"), std::string::npos) << *text;
    EXPECT_NE(text->find("Vendor identification: CORVANE"), std::string::npos) << *text;
    EXPECT_EQ(r.data[1], 0x42);
}

TEST_F(CommandTest, VitalProductPagesDecodeWithSgVpd) {
    if (!have_tool("sg_vpd")) GTEST_SKIP() << "sg_vpd (sg3-utils) is not installed";
    start();
    auto supported = vpd(0x00);
    auto text = run_tool({"sg_vpd", "--inhex=" + hex_file(supported, "vpd0.hex")}, nullptr);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("Supported VPD pages"), std::string::npos) << *text;
    // The two leading spaces and the newline pin the whole entry, so that 0x2 cannot be found
    // inside a longer page number.
    for (const char* page : {"0x2", "0xe0", "0xfd", "0xfe"})
        EXPECT_NE(text->find(std::string("  ") + page + "\n"), std::string::npos) << page;
    // The vendor pages come back whole, with the page code and length that
    // sg_vpd reads from bytes 1 and 3.
    for (uint8_t page : {0x02, 0xE0, 0xFD, 0xFE}) {
        auto bytes = vpd(page);
        char code[8];
        std::snprintf(code, sizeof code, "0x%02x", page);
        auto decoded = run_tool({"sg_vpd", "--inhex=" + hex_file(bytes, "vpd.hex")}, nullptr);
        ASSERT_TRUE(decoded);
        EXPECT_NE(decoded->find(std::string("VPD page code=") + code), std::string::npos)
            << *decoded;
        // The length in byte 3 leaves out the four header bytes, hence the 4 added.
        EXPECT_EQ(bytes.size(), bytes[3] + 4u);
    }
}

TEST_F(CommandTest, VitalProductPageContents) {
    start();
    auto area = vpd(0x02);
    // Four header bytes and two big-endian numbers of four bytes each.
    ASSERT_EQ(area.size(), 12u);
    EXPECT_EQ(be(area, 4, 4), 55880u) << "558.8 mm in millimetres / 100";
    EXPECT_EQ(be(area, 8, 4), 76200u);
    // The unit of page 3 scales it: inch with divisor 1000.
    std::vector<uint8_t> units(12, 0);
    // Units page: code, length 10, unit 0 for inch, and the divisor in bytes 4 and 5, high byte
    // first, so 1000 goes out as 0x03 0xE8.
    units[0] = 0x03;
    units[1] = 10;
    units[2] = 0;
    units[4] = 1000 >> 8;
    units[5] = 1000 & 0xFF;
    ASSERT_EQ(select(units).status, 0);
    area = vpd(0x02);
    // 558.8 mm is 22 inches, and 22 times the divisor 1000 gives 22000; 762 mm is 30 inches and
    // gives 30000.
    EXPECT_EQ(be(area, 4, 4), 22000u);
    EXPECT_EQ(be(area, 8, 4), 30000u);

    auto version = vpd(0xE0);
    // The explicit count of 4 keeps the closing NUL in the expected string, which a plain literal
    // would lose.
    EXPECT_EQ(std::string(version.begin() + 4, version.end()), std::string("9.2\0", 4));

    auto filters = vpd(0xFE);
    ASSERT_EQ(be(filters, 4, 4), 3u);
    EXPECT_EQ(be(filters, 8, 4), 10000u);
    // The entries start at byte 12, behind the page header, the count and the divisor, and take 8
    // bytes each. The second one is therefore at 20, with its second number at 24.
    ASSERT_EQ(filters.size(), 12u + 3 * 8);
    EXPECT_EQ(be(filters, 12 + 8, 4), 1u);
    EXPECT_EQ(be(filters, 12 + 12, 4), 3010u);

    auto thermometers = vpd(0xFD);
    ASSERT_EQ(be(thermometers, 4, 4), 2u);
    ASSERT_EQ(thermometers.size(), 12u + 2 * 12);
    // A thermometer entry has three numbers, 12 bytes in all, so this is the third number of the
    // second entry, at byte 32.
    EXPECT_EQ(be(thermometers, 12 + 12 + 8, 4), 2475u);

    EXPECT_EQ(in(cdb_inquiry(255, true, 0x80), 255).status, 2) << "no serial-number page";
}

TEST_F(CommandTest, IdentityKnobs) {
    start_with({"product=OTHER ENGINE", "vendor=ACME", "revision=8.1", "version=8.", "filters=7:-1",
                "filter_divisor=4", "thermometers=0xA:0xB:99"});
    auto inq = in(cdb_inquiry(36), 36).data;
    ASSERT_EQ(inq.size(), 36u);
    // Fixed fields padded with spaces: 8 bytes of vendor, 16 of product, 4 of revision, which
    // together fill bytes 8 to 35.
    EXPECT_EQ(std::string(inq.begin() + 8, inq.begin() + 36), "ACME    OTHER ENGINE    8.1 ");
    auto version = vpd(0xE0);
    EXPECT_EQ(std::string(version.begin() + 4, version.end()), std::string("8.\0", 3));
    auto filters = vpd(0xFE);
    EXPECT_EQ(be(filters, 4, 4), 1u);
    EXPECT_EQ(be(filters, 8, 4), 4u);
    // The negative value travels as 0xFFFFFFFF and needs the cast to compare as -1.
    EXPECT_EQ(static_cast<int32_t>(be(filters, 16, 4)), -1);
    auto thermometers = vpd(0xFD);
    EXPECT_EQ(be(thermometers, 12, 4), 0xAu);
    EXPECT_EQ(be(thermometers, 16, 4), 0xBu);
    EXPECT_EQ(be(thermometers, 20, 4), 99u);
}

TEST_F(CommandTest, NotReadyCountsDownWithBecomingReadySense) {
    start_with({"not_ready=3"});
    for (int i = 0; i < 3; ++i) {
        // A command without an answer becomes a default Reply here, so the loop does not
        // dereference an empty optional.
        Reply r = c().none(cdb_tur()).value_or(Reply{});
        ASSERT_EQ(r.status, 2);
        ASSERT_GE(r.sense.size(), 14u);
        // The mask drops the top bit, which only says whether the information field is valid; 0x70
        // is current sense in fixed format.
        EXPECT_EQ(r.sense[0] & 0x7F, 0x70);
        // Key 2 with codes 0x04 and 0x01 is the standard form of "not ready, becoming ready".
        EXPECT_EQ(r.sense[2], 2);
        EXPECT_EQ(r.sense[12], 0x04);
        EXPECT_EQ(r.sense[13], 0x01);
    }
    // REQUEST SENSE reports the sense of the command before it.
    Reply rs = in({0x03, 0, 0, 0, 18, 0}, 18);
    ASSERT_EQ(rs.data.size(), 18u);
    EXPECT_EQ(rs.data[2], 2);
    // The knob counted three refusals, all used up by the loop, so the fourth TEST UNIT READY
    // succeeds. REQUEST SENSE in between did not fail. The sense read after this success must have
    // key 0 again.
    EXPECT_EQ(c().none(cdb_tur())->status, 0);
    rs = in({0x03, 0, 0, 0, 18, 0}, 18);
    ASSERT_EQ(rs.data.size(), 18u);
    EXPECT_EQ(rs.data[2], 0);
}

TEST_F(CommandTest, CommandsOfFormAreRefusedWithTheirSense) {
    start();
    struct Case {
        const char* what;
        std::vector<uint8_t> cdb;
        uint8_t dir;
        std::vector<uint8_t> data;
        uint8_t asc;
    };
    // Two blocks at the block length of 512, so a CDB that announces three blocks is short of
    // data.
    std::vector<uint8_t> two_blocks(1024, 1);
    // The last column is the expected additional sense code: 0x20 unknown opcode, 0x24 bad CDB
    // field, 0x1A wrong parameter list length, 0x26 bad field in the parameter list. The offset
    // case starts at 1048574 and asks for 4 bytes, which ends 2 past 1 MiB. The cases share one
    // engine and stay independent because a refused command is expected to take nothing.
    const Case cases[] = {
        {"unknown opcode", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kIn, {}, 0x20},
        {"READ(12)", {0xA8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, kIn, {}, 0x20},
        {"MODE SENSE(10) in a 6-byte CDB", {0x5A, 0, 3, 0, 255, 0}, kIn, {}, 0x24},
        {"READ(10) of an unknown kind", cdb_rw(0x28, 7, 0, 1), kIn, {}, 0x24},
        {"WRITE(10) of an unknown kind", cdb_rw(0x2A, 7, 0, 2), kOut, two_blocks, 0x24},
        {"WRITE(10) with less data than blocks", cdb_rw(0x2A, 0, 1, 3), kOut, two_blocks, 0x24},
        {"WRITE(10) of kind 0 with id 2", cdb_rw(0x2A, 0, 2, 2), kOut, two_blocks, 0x24},
        {"READ BUFFER mode 2", cdb_buffer(0x3C, 2, 1, 0, 4), kIn, {}, 0x24},
        {"READ BUFFER past 1 MiB", cdb_buffer(0x3C, 1, 1, (1 << 20) - 2, 4), kIn, {}, 0x24},
        {"WRITE BUFFER buffer 0 with data", cdb_buffer(0x3B, 1, 0, 0, 2), kOut, {1, 2}, 0x24},
        {"MODE SENSE of an unknown page", cdb_mode_sense(0x15, 255), kIn, {}, 0x24},
        {"MODE SELECT shorter than its CDB", cdb_mode_select(20), kOut, {0, 0, 0}, 0x1A},
        {"MODE SELECT of the state page", cdb_mode_select(32), kOut,
         parameter_list(std::vector<uint8_t>(16, 0x27)), 0x26},
        {"MODE SELECT with a 9-byte descriptor", cdb_mode_select(17), kOut,
         [] {
             auto d = parameter_list({0x00});
             // Byte 7 is the low byte of the block descriptor length, normally 8. The list is 8 +
             // 8 + 1 = 17 bytes, as the CDB says, so the descriptor length is what gets refused.
             d[7] = 9;
             return d;
         }(),
         0x26},
        {"units divisor 0", cdb_mode_select(28), kOut,
         parameter_list({0x03, 10, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 0x26},
        {"SEND DIAGNOSTIC of page 126", cdb_send_diag(2), kOut, {126, 0}, 0x26},
        {"SEND DIAGNOSTIC of one byte", cdb_send_diag(1), kOut, {127}, 0x1A},
        {"loader command 5", cdb_mode_select(20), kOut, parameter_list({0x37, 19, 0, 5}), 0x26},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto r = c().command(k.cdb, k.dir, k.data, k.dir == kIn ? 512 : 0);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 2);
        ASSERT_GE(r->sense.size(), 14u);
        EXPECT_EQ(r->sense[2], 5);
        EXPECT_EQ(r->sense[12], k.asc);
        EXPECT_TRUE(r->data.empty());
        // For data-out the residue has to equal everything that was sent, so a refusal cannot have
        // consumed part of the payload.
        if (k.dir == kOut) {
            EXPECT_EQ(r->residue, k.data.size()) << "nothing taken";
        }
    }
    // The lun other than 0: no unit there.
    auto lun = c().command(cdb_tur(), kNone, {}, 0, 6, 1);
    ASSERT_TRUE(lun);
    EXPECT_EQ(lun->sense.at(12), 0x25);
    auto lun_inquiry = c().command(cdb_inquiry(36), kIn, {}, 36, 6, 1);
    // INQUIRY is answered even for an absent unit. 0x7F in byte 0 combines qualifier 3, no unit
    // possible here, with device type 0x1F.
    EXPECT_EQ(lun_inquiry->data.at(0), 0x7F);
}

TEST_F(CommandTest, BlockLengthFromModeSenseAndSelect) {
    start();
    Reply r = in(cdb_mode_sense(0x03, 256), 256);
    ASSERT_EQ(r.status, 0);
    // Mode header of 8 bytes, then a block descriptor of 8. Its last three bytes, 13 to 15, are
    // the block length.
    EXPECT_EQ(be(r.data, 6, 2), 8u);
    EXPECT_EQ(be(r.data, 13, 3), 512u);
    // The mode data length does not count its own two bytes.
    EXPECT_EQ(be(r.data, 0, 2) + 2u, r.data.size());
    // A 16-byte select sets it; 0 counts as 1.
    for (uint32_t block : {2048u, 1u, 0u}) {
        // An empty page leaves header and descriptor only, the 16 bytes named in the CDB. The
        // order of the values matters: 0 comes last and leaves the block length at 1 for the
        // three-byte write below.
        auto list = parameter_list({}, block);
        ASSERT_EQ(out(cdb_mode_select(16), list).status, 0);
        EXPECT_EQ(be(in(cdb_mode_sense(0x03, 256), 256).data, 13, 3), block ? block : 1u);
    }
    // The block length sizes READ and WRITE: 3 blocks of 1 byte.
    std::vector<uint8_t> raster{1, 2, 3};
    EXPECT_EQ(out(cdb_rw(0x2A, 0, 1, 3), raster).status, 0);
    // With DBD there is no block descriptor.
    Reply dbd = in({0x5A, 0x08, 0x03, 0, 0, 0, 0, 1, 0, 0}, 256);
    EXPECT_EQ(be(dbd.data, 6, 2), 0u);
    // Without the descriptor the page follows the 8-byte header directly, so its code is at byte 8
    // instead of 16.
    EXPECT_EQ(dbd.data.at(8), 0x03);
}

TEST_F(CommandTest, UnitsPageRoundTripsThroughTheSenseBuffer) {
    start();
    Reply r = in(cdb_mode_sense(0x03, 255), 255);
    auto page = page_of(r.data);
    ASSERT_EQ(page.size(), 12u);
    EXPECT_EQ(page[2], 1) << "millimetre";
    EXPECT_EQ(be(page, 4, 2), 100u);
    // Sending the sense buffer back with header bytes as read (the mode data
    // length included), length = descriptor length + 20.
    std::vector<uint8_t> back(r.data.begin(), r.data.begin() + 28);
    // The page starts at byte 16, behind header and descriptor. Unit 0 is inch, and 0x09EC is
    // 2540, the new divisor.
    back[16 + 2] = 0;
    back[16 + 4] = 0x09;
    back[16 + 5] = 0xEC;
    ASSERT_EQ(out(cdb_mode_select(28), back).status, 0);
    page = sense_page(0x03);
    EXPECT_EQ(page[2], 0);
    EXPECT_EQ(be(page, 4, 2), 2540u);
}

TEST_F(CommandTest, StateSequenceStepsOnEachRead) {
    start_with({"states=15/0x80,4,130,129/0/9,0", "error_code=4242"});
    struct Want {
        uint8_t flags, code;
        uint32_t b;
    };
    // Each entry of the knob is a state code, optionally followed by flags and a number. 129
    // brings its own number 9, while 130 has none and shows the error_code knob. Five entries are
    // read six times: the last one stays.
    const Want want[] = {{0x80, 15, 0}, {0, 4, 0}, {0, 130, 4242},
                         {0, 129, 9},   {0, 0, 0}, {0, 0, 0}};
    for (const auto& w : want) {
        auto p = sense_page(0x27);
        ASSERT_EQ(p.size(), 16u);
        EXPECT_EQ(p[0], 0x27);
        EXPECT_EQ(p[2], w.flags);
        EXPECT_EQ(p[10], w.code);
        EXPECT_EQ(be(p, 6, 4), w.b);
    }
}

TEST_F(CommandTest, LoaderCommandsMoveTheLoaderModel) {
    start_with({"states=4", "cassette=5"});
    auto p = sense_page(0x37);
    ASSERT_EQ(p.size(), 21u);
    // The sense of this field is inverted: 0 means that an autoloader is there, and an engine
    // without one reports 1.
    EXPECT_EQ(be(p, 4, 4), 0u) << "has an autoloader";
    EXPECT_EQ(be(p, 10, 2), 0x3003u);
    EXPECT_EQ(p[16], 5);
    EXPECT_EQ(sense_page(0x27)[10], 4) << "waiting for a plate";
    // Sends the loader page with the code in bytes 2 and 3, high byte first. It returns just the
    // status, so the effect has to be read back from page 0x37 or, for loading, from the state
    // page 0x27.
    auto command = [&](uint16_t code) {
        return select({0x37, 19, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code)})
            .status;
    };
    EXPECT_EQ(command(1), 0);
    // Command 1 takes the engine from state 4, waiting, to state 0, although no further state was
    // scripted.
    EXPECT_EQ(sense_page(0x27)[10], 0) << "loaded";
    EXPECT_EQ(command(3), 0);
    // Going off line clears the 0x3000 bits and keeps the low ones; command 4 sets them again.
    EXPECT_EQ(be(sense_page(0x37), 10, 2), 0x0003u) << "off line";
    EXPECT_EQ(command(4), 0);
    EXPECT_EQ(be(sense_page(0x37), 10, 2), 0x3003u) << "on line";
    EXPECT_EQ(command(2), 0);
    EXPECT_EQ(command(7), 2);
}

TEST_F(CommandTest, EngineFactKnobs) {
    start_with({"area_fast=10000", "area_slow=20050", "loader_status=0x1083", "loader_word=7",
                "engine_id=Press 4"});
    auto area = vpd(0x02);
    EXPECT_EQ(be(area, 4, 4), 10000u);
    EXPECT_EQ(be(area, 8, 4), 20050u);
    auto loader = sense_page(0x37);
    EXPECT_EQ(be(loader, 10, 2), 0x1083u);
    EXPECT_EQ(be(loader, 12, 4), 7u);
    auto id = sense_page(0x3A);
    EXPECT_EQ(id[2], 1);
    // The length must be right before the text is cut out: it starts at byte 5, and 5 + 7 = 12 is
    // its end.
    ASSERT_EQ(id[4], 7);
    EXPECT_EQ(std::string(id.begin() + 5, id.begin() + 12), "Press 4");
}

TEST_F(CommandTest, EngineWithoutAutoloaderRefusesLoaderCommands) {
    start_with({"autoloader=0"});
    EXPECT_EQ(be(sense_page(0x37), 4, 4), 1u);
    // The same command 1 is accepted when the engine has its autoloader, so the refusal comes from
    // the knob and not from the page.
    EXPECT_EQ(select({0x37, 19, 0, 1}).status, 2);
}

TEST_F(CommandTest, IdentityPageKeepsWhatWasSelected) {
    start();
    EXPECT_EQ(sense_page(0x3A)[2], 0) << "no identity yet";
    std::string id(64, 'Q');
    std::vector<uint8_t> page(71, 0);
    page[0] = 0x3A;
    page[1] = 68;
    page[2] = 0x01;
    page[4] = 64;
    // The text starts at byte 5 and its 64 characters end at byte 68, inside the 71-byte page.
    std::copy(id.begin(), id.end(), page.begin() + 5);
    ASSERT_EQ(select(page).status, 0);
    auto p = sense_page(0x3A);
    EXPECT_EQ(p[2], 1);
    ASSERT_EQ(p[4], 64);
    EXPECT_EQ(std::string(p.begin() + 5, p.begin() + 69), id);
    // A count above 64 keeps the first 64 characters.
    page[4] = 200;
    // The changed first character shows that the overlong page replaced the stored identity and
    // was not just ignored.
    page[5] = 'R';
    ASSERT_EQ(select(page).status, 0);
    p = sense_page(0x3A);
    EXPECT_EQ(p[4], 64);
    EXPECT_EQ(p[5], 'R');
}

TEST_F(CommandTest, ConfigurationPageAppliesOnlyTheChosenGroups) {
    start_with({"on_time=123456"});
    std::vector<uint8_t> page(99, 0);
    page[0] = 0x3B;
    page[1] = 96;
    // Each byte from 3 on holds its own index, so in the page read back p[i] == i means taken over
    // and 0 means left alone.
    for (size_t i = 3; i < page.size(); ++i)
        page[i] = static_cast<uint8_t>(i);
    page[2] = 0x20 | 0x08; // debug level and health check
    auto list = parameter_list(page);
    // 8 bytes of header, 8 of descriptor and the 99 of the page.
    ASSERT_EQ(list.size(), 115u);
    ASSERT_EQ(out(cdb_mode_select(115), list).status, 0);
    auto p = sense_page(0x3B);
    ASSERT_EQ(p.size(), 99u);
    EXPECT_EQ(p[3], 3);
    EXPECT_EQ(p[98], 98);
    EXPECT_EQ(p[94], 94);
    EXPECT_EQ(p[4], 0) << "time not chosen";
    EXPECT_EQ(p[59], 0) << "saved settings not chosen";
    // Bytes 50 to 53 are the engine's own on time: the value of the knob comes back, not the
    // indices that were sent there.
    EXPECT_EQ(be(p, 50, 4), 123456u);
    // Now the groups left out before, so that bytes 10 and 59, the first still 0 by default, have
    // to take their index.
    page[2] = 0x40 | 0x10 | 0x80;
    ASSERT_EQ(out(cdb_mode_select(115), parameter_list(page)).status, 0);
    p = sense_page(0x3B);
    EXPECT_EQ(p[59], 59);
    EXPECT_EQ(p[91], 91);
    EXPECT_EQ(p[62], 0) << "saved value 2 is the engine's";
    EXPECT_EQ(p[57], 57);
    EXPECT_EQ(p[10], 10);
}

// With config_exact the page ends where its length byte says: the health
// flags at byte 98 are not sent, the rest is as before.
TEST_F(CommandTest, ConfigurationPageCanEndAtItsLength) {
    start_with({"config_exact=1", "on_time=77"});
    std::vector<uint8_t> page(99, 0);
    page[0] = 0x3B;
    page[1] = 96;
    page[2] = 0x08;
    page[97] = 0x42;
    page[98] = 0x02;
    ASSERT_EQ(out(cdb_mode_select(115), parameter_list(page)).status, 0);
    const auto p = sense_page(0x3B);
    // The length byte 96 plus the two bytes before it gives 98, so byte 97 is the last one
    // returned.
    ASSERT_EQ(p.size(), 98u);
    EXPECT_EQ(p[1], 96);
    EXPECT_EQ(p[97], 0x42);
    EXPECT_EQ(be(p, 50, 4), 77u);
}

TEST_F(CommandTest, DiagnosticResultsDefaultAndScripted) {
    start_with({"diag=128 10 1 2 3 4 5", "diag=128 20 -1 2 3 4 0"});
    // Before any page: the supported pages.
    Reply first = in(cdb_receive_diag(512), 512);
    // Page 0 is the list of supported pages, returned because no SEND DIAGNOSTIC has chosen
    // another one yet.
    EXPECT_EQ(first.data.at(0), 0);
    EXPECT_EQ(be(first.data, 2, 2), 8u);

    auto power = diag(127);
    EXPECT_EQ(power[0], 127);
    EXPECT_EQ(be(power, 2, 2) + 4u, power.size());
    EXPECT_EQ(be(power, 4, 4), 1000u);
    EXPECT_EQ(be(power, 24, 4), 5000u);

    auto scanner = diag(128);
    // In the knob the page number comes first, then six numbers placed from byte 4 on. The first
    // result for page 128 thus begins with 10, and its length field is 6 * 4 = 24.
    EXPECT_EQ(be(scanner, 4, 4), 10u);
    // Read again (a header first, then the whole page, as a two-step read
    // does): the same result until the next page is sent.
    Reply again = in(cdb_receive_diag(4), 4);
    EXPECT_EQ(be(again.data, 2, 2), 24u);
    EXPECT_EQ(be(in(cdb_receive_diag(28), 28).data, 4, 4), 10u);
    scanner = diag(128, 1);
    // Sending the page again moves on to the second scripted result, 20 -1 2 3 4 0: the -1 is at
    // byte 8 and the last 0 at byte 24.
    EXPECT_EQ(static_cast<int32_t>(be(scanner, 8, 4)), -1);
    EXPECT_EQ(be(scanner, 24, 4), 0u);
    EXPECT_EQ(be(diag(128, 1), 4, 4), 20u) << "the last result repeats";

    auto laser = diag(129);
    // The furthest number read below ends at byte 72.
    ASSERT_GE(laser.size(), 72u);
    EXPECT_EQ(be(laser, 4, 4), 100u);
    EXPECT_EQ(be(laser, 48, 4), 500u);
    EXPECT_EQ(be(laser, 68, 4), 800u);

    // Pages without results, and the self-test form.
    for (uint8_t page : {131, 132, 133})
        EXPECT_EQ(out(cdb_send_diag(2), {page, 1}).status, 0);
    // The self-test form has a parameter list length of 0, so it goes out without data.
    EXPECT_EQ(c().none(cdb_send_diag(0, true))->status, 0);
    // The allocation length cuts the results.
    EXPECT_EQ(in(cdb_receive_diag(4), 512).data.size(), 4u);
}

TEST_F(CommandTest, HealthCheckFlagUntilAnswered) {
    start_with({"health_due=1"});
    // Only bit 0 is compared, so other flags of the state page do not disturb the check. Of the
    // two parameters sent to page 133, 4 leaves the bit set and 2 clears it.
    EXPECT_EQ(sense_page(0x27)[2] & 0x01, 0x01);
    EXPECT_EQ(out(cdb_send_diag(2), {133, 4}).status, 0);
    EXPECT_EQ(sense_page(0x27)[2] & 0x01, 0x01) << "a check run is no answer";
    EXPECT_EQ(out(cdb_send_diag(2), {133, 2}).status, 0);
    EXPECT_EQ(sense_page(0x27)[2] & 0x01, 0);
}

TEST_F(CommandTest, BuffersMarkAndEngineErrorTexts) {
    start_with({"error_code=4711", "error_text=Drum motor stalled"});
    // Seven is odd, so i * 7 runs through all 256 byte values before it repeats, and a shifted or
    // partly written block shows up.
    std::vector<uint8_t> block(4096);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(out(cdb_buffer(0x3B, 1, 1, 65536, 4096), block).status, 0);
    EXPECT_EQ(in(cdb_buffer(0x3C, 1, 1, 65536, 4096), 4096).data, block);
    // Buffer 0 accepts this write because it carries no data; the same buffer with two bytes is
    // refused in the table of refused commands.
    EXPECT_EQ(c().none(cdb_buffer(0x3B, 1, 0, 1 << 20, 0))->status, 0) << "the mark";

    // For buffer 0 the offset field carries an error code. A read of 4 bytes gets the length of
    // its text, and a second read of that length plus 4 gets the text behind it: 18 characters and
    // the NUL make 19, so 23 bytes are asked for.
    Reply length = in(cdb_buffer(0x3C, 1, 0, 4711, 4), 4);
    ASSERT_EQ(length.data.size(), 4u);
    uint32_t n = be(length.data, 0, 4);
    EXPECT_EQ(n, 19u) << "NUL counted";
    Reply text = in(cdb_buffer(0x3C, 1, 0, 4711, n + 4), n + 4);
    EXPECT_EQ(std::string(text.data.begin() + 4, text.data.end()),
              std::string("Drum motor stalled\0", 19));
    // This code has no text set by the knobs, so only the agreement between length and size is
    // checked.
    Reply other = in(cdb_buffer(0x3C, 1, 0, 12, 255), 255);
    EXPECT_EQ(be(other.data, 0, 4) + 4u, other.data.size());
}

TEST_F(CommandTest, FlipReadInvertsTheFirstByteReadBack) {
    start_with({"flip_read=1"});
    const std::vector<uint8_t> block = {0x12, 0x34, 0x56, 0x78};
    ASSERT_EQ(out(cdb_buffer(0x3B, 1, 1, 100, 4), block).status, 0);
    // 0x12 with all bits inverted is 0xED. Were the stored byte changed instead of the copy sent,
    // the second read would return 0x12 again.
    const std::vector<uint8_t> flipped = {0xED, 0x34, 0x56, 0x78};
    EXPECT_EQ(in(cdb_buffer(0x3C, 1, 1, 100, 4), 4).data, flipped);
    EXPECT_EQ(in(cdb_buffer(0x3C, 1, 1, 100, 4), 4).data, flipped) << "the buffer keeps its byte";
}

// The vendor sense of the nth WRITE(10), checked by its bytes and by
// sg_decode_sense as an outside reader.
TEST_F(CommandTest, VendorSenseOnTheNthWrite) {
    struct Case {
        const char* byte2;
        const char* ascq;
        uint8_t want_byte2, want_ascq;
        const char* decoded_key;
    };
    const Case cases[] = {
        {"9", "0", 0x09, 0x00, "Vendor specific(9)"},
        {"9", "1", 0x09, 0x01, "Vendor specific(9)"},
        {"0x29", "0", 0x29, 0x00, "ILI"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.byte2 + std::string("/") + k.ascq);
        // Knobs are fixed when the engine starts, so each case runs a process and folder of its
        // own, and the engine of the fixture is never started.
        EngineProcess e;
        TempFolder f;
        ASSERT_TRUE(e.start({"--socket", f.file("s"), "--store", f.file("st"), "--knob",
                             "vendor_sense_write=2", "--knob", "error_code=0x12345", "--knob",
                             std::string("vendor_sense_byte2=") + k.byte2, "--knob",
                             std::string("vendor_sense_ascq=") + k.ascq}));
        Client client(f.file("s"));
        std::vector<uint8_t> data(300 * 512, 0);
        // The first write must pass, since the knob names the second.
        EXPECT_EQ(client.out(cdb_rw(0x2A, 0, 1, 300), data)->status, 0);
        auto r = client.out(cdb_rw(0x2A, 0, 1, 300), data);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 2);
        ASSERT_EQ(r->sense.size(), 18u);
        EXPECT_EQ(r->sense[2], k.want_byte2);
        // Bytes 3 to 6 carry the block count of the refused write, 300 or 0x12c, and bytes 8 to 11
        // the error code.
        EXPECT_EQ(be(r->sense, 3, 4), 300u);
        EXPECT_EQ(be(r->sense, 8, 4), 0x12345u);
        EXPECT_EQ(r->sense[12], 0x81);
        EXPECT_EQ(r->sense[13], k.want_ascq);
        EXPECT_EQ(r->residue, data.size());
        EXPECT_EQ(client.out(cdb_rw(0x2A, 0, 1, 300), data)->status, 0) << "once only";
        // The bytes are already checked at this point, so a missing tool skips just the outside
        // reading and the other cases still run.
        if (!have_tool("sg_decode_sense")) continue;
        std::vector<std::string> args{"sg_decode_sense"};
        // Two hex digits and the NUL; sg_decode_sense takes each sense byte as an argument of its
        // own.
        char b[4];
        for (uint8_t byte : r->sense) {
            std::snprintf(b, sizeof b, "%02x", byte);
            args.push_back(b);
        }
        auto text = run_tool(args, nullptr);
        ASSERT_TRUE(text);
        EXPECT_NE(text->find(k.decoded_key), std::string::npos) << *text;
        char asc[40];
        std::snprintf(asc, sizeof asc, "ASC=81, ASCQ=%02x", k.want_ascq);
        EXPECT_NE(text->find(asc), std::string::npos) << *text;
        EXPECT_NE(text->find("Info fld=0x12c [300]"), std::string::npos) << *text;
    }
}

TEST_F(CommandTest, LyingLengthKnobs) {
    start_with({"lie_diag_length=1", "lie_vpd_count=1", "lie_block_descriptor=1",
                "lie_inquiry_length=1", "lie_identity_count=1"});
    // Each field claims more than follows it; the bytes that follow are
    // what an honest engine sends.
    Reply inq = in(cdb_inquiry(255), 260);
    // An honest length for 36 bytes would be 31.
    EXPECT_EQ(inq.data.at(4), 255);
    EXPECT_EQ(inq.data.size(), 36u);

    for (uint8_t page : {0xFD, 0xFE}) {
        auto d = vpd(page);
        EXPECT_EQ(be(d, 4, 4), 100u);
        EXPECT_EQ(d.size(), 12u + 2 * (page == 0xFE ? 8 : 12));
        // The page length stays true; the entry count at byte 4 is the field that lies.
        EXPECT_EQ(d[3] + 4u, d.size());
    }

    Reply sense = in(cdb_mode_sense(0x3A, 255), 255);
    EXPECT_EQ(be(sense.data, 6, 2), 600u);
    // The descriptor length claims 600, yet the page still begins at byte 16. It is therefore read
    // at that fixed place and not through sense_page, which leaves the search to page_of.
    EXPECT_EQ(sense.data.size(), 16u + 70u);
    EXPECT_EQ(sense.data.at(16 + 4), 200);

    auto d = diag(127);
    EXPECT_EQ(be(d, 2, 2), 1000u);
    // 4 bytes of header and the usual 24 of results, against a claimed 1000.
    EXPECT_EQ(d.size(), 28u);
}

TEST_F(CommandTest, ZeroDivisorsByMask) {
    // The mask has its five low bits set, and five fields must read 0: those of the power and
    // laser diagnostics, the filter and thermometer pages and the units page.
    start_with({"zero_divisors=0x1f"});
    EXPECT_EQ(be(diag(127), 4, 4), 0u);
    EXPECT_EQ(be(diag(129), 4, 4), 0u);
    EXPECT_EQ(be(vpd(0xFE), 8, 4), 0u);
    EXPECT_EQ(be(vpd(0xFD), 8, 4), 0u);
    EXPECT_EQ(be(sense_page(0x03), 4, 2), 0u);
}

} // namespace
