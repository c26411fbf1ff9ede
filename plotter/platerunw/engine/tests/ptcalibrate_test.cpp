// Calibration actions and the engine's file store against the simulated
// engine.
#include "ptengine_fixture.h"

using namespace ptenginetest;

namespace {

// Runs calibration requests and file transfers and checks the result code, the bytes of the
// commands sent and the files left on both sides. A test starts the simulated engine, puts files
// into its store() or a host folder below dir_, calls DoCalibrateAction or one of the functions
// under it, then compares. messages() hands out a message once, so loops empty it between cases,
// while vendor_pages() and cdbs() keep adding up as long as an engine runs.
const std::string kBusy = "0;20;21;0;Plotter Busy;";

// snprintf cuts a text that is longer than its field and still ends it with a NUL.
CalibrateRequest request(int action, const std::string& text1 = "", const std::string& text2 = "",
                         int number = 0) {
    CalibrateRequest r;
    r.action = action;
    std::snprintf(r.text1, sizeof r.text1, "%s", text1.c_str());
    std::snprintf(r.text2, sizeof r.text2, "%s", text2.c_str());
    r.number = number;
    return r;
}

// A list of 16 bytes or fewer gives an empty page, which keeps begin() + 16 inside the list.
std::vector<uint8_t> page_of(const std::vector<uint8_t>& list) {
    return list.size() > 16 ? std::vector<uint8_t>(list.begin() + 16, list.end())
                            : std::vector<uint8_t>{};
}

// Creates missing parent folders and replaces an existing file. Binary mode keeps line ends and
// NULs as given.
void put_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// 131 is odd, so the low byte of i * 131 repeats only every 256 bytes, and i >> 9 shifts the
// pattern for each 512-byte block. With seed 1, byte 0 is 7 and byte 512 is 8. A block that is
// lost, doubled or swapped therefore shows, and the seed keeps files apart.
std::string pattern_bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return s;
}

class CalibrateTest : public EngineTest {
protected:
    // The vendor pages sent with MODE SELECT, less the ones that set the
    // block length.
    std::vector<std::vector<uint8_t>> vendor_pages() const {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& data : sent(0x55))
            if (data.size() > 16 && data[16] != 0x03 && data[16] != 0) out.push_back(data);
        return out;
    }
};

// Looks at the list header too: bytes 6 and 7 give a block descriptor of 8 bytes, and bytes 13 to
// 15 a block length of 0x200, or 512. In the page a name stands behind FE 00 and ends with a NUL.
TEST_F(CalibrateTest, CalDeleteSendsTheFileStorePageBetweenBusyTexts) {
    start();
    put_file(store() / "sets" / "std", "x");
    EXPECT_EQ(DoCalibrateAction(request(22, "std")), 0u);
    EXPECT_EQ(messages(), (std::vector<std::string>{kBusy, kBusy}));
    const auto pages = vendor_pages();
    ASSERT_EQ(pages.size(), 1u);
    const auto& list = pages[0];
    ASSERT_EQ(list.size(), 31u);
    EXPECT_EQ(list[6], 0);
    EXPECT_EQ(list[7], 8);
    EXPECT_EQ(pttest::hex({list.begin() + 13, list.begin() + 16}), "00 02 00");
    EXPECT_EQ(pttest::hex(page_of(list)), "3E 1E 0D 00 00 00 01 00 00 FE 00 73 74 64 00");
    EXPECT_FALSE(fs::exists(store() / "sets" / "std"));
}

// Gives the exact page for each action and its effect on the store: a rename removes the old set,
// a copy keeps it. Loading uses page 3C where the others use 3E, and the "*" requests 9 and 10
// send nine bytes without a name.
TEST_F(CalibrateTest, SetCommandsSendTheirPages) {
    struct Case {
        CalibrateRequest r;
        std::string page; // after the 16 header bytes
        const char* present;
        const char* absent;
    } cases[] = {
        {request(5, "std", "new"), "3E 24 0C 00 00 00 01 00 00 FE 00 73 74 64 00 FE 00 6E 65 77 00",
         "new", "std"},
        {request(6, "std", "cpy"),
         "3E 27 0E 00 00 00 01 00 00 FE 00 73 74 64 00 01 00 00 FE 00 63 70 79 00", "cpy", nullptr},
        {request(12, "fresh"), "3E 20 09 00 00 00 01 00 00 FE 00 66 72 65 73 68 00", "fresh",
         nullptr},
        {request(4, "std"), "3E 1E F0 00 00 00 01 00 00 FE 00 73 74 64 00", "std", nullptr},
        {request(2, "std"), "3C 1E 00 00 00 00 01 00 00 FE 00 73 74 64 00", "std", nullptr},
        {request(9, "*", ""), "3E 18 F1 00 00 00 01 00 00", nullptr, nullptr},
        {request(10, "*", ""), "3E 18 F2 00 00 00 01 00 00", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.r.action);
        // A new engine for each case, so that the single page expected below can only come from
        // that case.
        start();
        put_file(store() / "sets" / "std", "x");
        EXPECT_EQ(DoCalibrateAction(c.r), 0u) << log_.lines();
        EXPECT_EQ(messages(), (std::vector<std::string>{kBusy, kBusy}));
        const auto pages = vendor_pages();
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pttest::hex(page_of(pages[0])), c.page);
        // Byte 1 counts the whole list less one, not just the page. The rename page has 21 bytes,
        // so 16 + 21 - 1 = 36, or 0x24.
        EXPECT_EQ(pages[0].size(), page_of(pages[0])[1] + 1u);
        if (c.present) {
            EXPECT_TRUE(fs::exists(store() / "sets" / c.present));
        }
        if (c.absent) {
            EXPECT_FALSE(fs::exists(store() / "sets" / c.absent));
        }
        // The connection is closed before its engine stops, and both must be done before the next
        // case starts another.
        ptScsiClose();
        engine_.stop();
    }
}

// Loading a set on an engine without an autoloader is skipped and not treated as a failure: the
// result is 0 and only the log tells.
TEST_F(CalibrateTest, LoadCalibrationWithoutAutoloaderSendsNothing) {
    start({"autoloader=0"});
    put_file(store() / "sets" / "std", "x");
    EXPECT_EQ(DoCalibrateAction(request(2, "std")), 0u);
    EXPECT_TRUE(vendor_pages().empty());
    EXPECT_TRUE(log_.has("DoLoadCalibration INFO: Ignoring request to load std because Machine "
                         "is NOT Vandrel"));
}

// The busy texts surround the action even when its number is refused, so a parent sees the same
// pair on success and on failure.
TEST_F(CalibrateTest, InvalidActionsGiveTwentyWithBusyAround) {
    start();
    for (int action : {0, 7, 26, -1}) {
        SCOPED_TRACE(action);
        EXPECT_EQ(DoCalibrateAction(request(action, "std")), 20u);
        EXPECT_EQ(messages(), (std::vector<std::string>{kBusy, kBusy}));
    }
    EXPECT_TRUE(log_.has("Invalid calibrate action requested"));
    EXPECT_TRUE(vendor_pages().empty());
}

// A character outside ASCII gives 2035 and a name of 64 or more characters gives 20. The limit
// holds for the second name and for a list pattern too. Nothing may have been sent by then.
TEST_F(CalibrateTest, NamesTheEngineCannotTakeAreRefusedBeforeSending) {
    start();
    struct Case {
        CalibrateRequest r;
        uint32_t result;
    } cases[] = {
        {request(22, "st\xC3\xA4"), 2035},       {request(5, "std", "n\xC3\xA9w"), 2035},
        {request(22, std::string(64, 'n')), 20}, {request(6, "std", std::string(70, 'n')), 20},
        {request(8, std::string(64, '*')), 20},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DoCalibrateAction(c.r), c.result) << c.r.text1;
        messages();
    }
    EXPECT_TRUE(vendor_pages().empty());
    // 63 characters still go.
    put_file(store() / "sets" / std::string(63, 'n'), "x");
    EXPECT_EQ(DoCalibrateAction(request(22, std::string(63, 'n'))), 0u);
    EXPECT_EQ(vendor_pages().size(), 1u);
}

// Follows a text file into the binary block the engine stores. The readings run on over a line
// end: the 3 after laserpower announces 10, 20 and 30, of which two stand on the next line.
TEST_F(CalibrateTest, DataFileGoesOutAsOneCalibrationBlock) {
    start();
    const fs::path file = dir_ / "laser.txt";
    put_file(file, "rem a laser power set\r\ncalset std\r\nlaserpower 50.5 3 10\r\n20 30\r\n"
                   "filter 2 1.5\r\n");
    EXPECT_EQ(DoCalibrateAction(request(21, file.string())), 0u) << log_.lines();
    // RESERVE, then the WRITE(10), then RELEASE.
    std::vector<uint8_t> order;
    for (const Event& e : commands()) {
        const auto cdb = bytes_of(e.at("cdb"));
        if (cdb[0] == 0x16 || cdb[0] == 0x17 || cdb[0] == 0x2A) order.push_back(cdb[0]);
    }
    EXPECT_EQ(order, (std::vector<uint8_t>{0x16, 0x2A, 0x17}));
    const auto writes = cdbs(0x2A);
    ASSERT_EQ(writes.size(), 1u);
    // The WRITE(10) transfers one block, as bytes 7 and 8 show; that is the 512 bytes found in the
    // store below.
    EXPECT_EQ(pttest::hex(writes[0]), "2A 00 90 00 00 00 00 00 01 00");
    // The engine keeps the block behind an 8-byte head (id, size).
    const std::string kept = file_text(store() / "sets" / "std");
    ASSERT_EQ(kept.size(), 8u + 512u);
    const auto* b = reinterpret_cast<const uint8_t*>(kept.data()) + 8;
    EXPECT_STREQ(reinterpret_cast<const char*>(b), "std");
    auto at = [&](size_t from, size_t n) {
        return pttest::hex(std::vector<uint8_t>(b + from, b + from + n));
    };
    EXPECT_EQ(at(64, 4), "30 01 19 98");
    EXPECT_EQ(at(68, 4), "00 00 00 00");
    EXPECT_EQ(at(72, 4), "01 01 01 01");
    // The filter number is a plain integer, but its value is scaled by 256: 1.5 becomes 384, or
    // 0x180.
    EXPECT_EQ(at(76, 4), "00 00 00 02");
    EXPECT_EQ(at(80, 4), "00 00 01 80");
    // Scaled by 256 as well: 50.5 becomes 12928, or 0x3280. The count of readings follows in two
    // bytes, then four bytes for each reading, so 10 is stored as 0xA00.
    EXPECT_EQ(at(84, 4), "00 00 32 80");
    EXPECT_EQ(at(88, 2), "00 03");
    EXPECT_EQ(at(90, 12), "00 00 0A 00 00 00 14 00 00 00 1E 00");
    // The readings end at byte 102, and the other 410 bytes of the block must be zero.
    EXPECT_EQ(at(102, 410), pttest::hex(std::vector<uint8_t>(410, 0)));
    // The filter of the set reads back.
    char filter[64] = "";
    ASSERT_EQ(GetFilterFromCal("std", filter, sizeof filter), 0u);
    EXPECT_STREQ(filter, "2 1.5000");
    EXPECT_TRUE(log_.has("GetFilterFromCal 2 1.5000"));
}

// Runs through ways a data file can be wrong. An unknown word after calset is passed over and the
// block still goes out. A reading count of 0 gives 2001, one above 65535 does not fit its two
// bytes, and a count higher than the readings given is refused.
TEST_F(CalibrateTest, DataFileFaultsSendNothing) {
    start();
    struct Case {
        std::string text;
        uint32_t result;
        const char* logged;
    } cases[] = {
        {"calset std\r\nzigzag\r\n", 0, nullptr},
        {"no keyword here\r\n", 20, nullptr},
        {std::string("\xFF\xFE") + "c\0a\0l\0", 20, "GetCalData ERROR:Data is UNICODE format"},
        {std::string("\xFE\xFF") + "\0c\0a\0l", 20, "GetCalData ERROR:Data is UNICODE format"},
        {"calset std\r\nlaserpower 50 0\r\n", 2001, nullptr},
        {"calset std\r\nlaserpower 50 70000 1\r\n", 20, "does not fit 16 bits"},
        {"calset std\r\nlaserpower 50 3 1 2\r\n", 20, "2 of 3 laserpower readings found"},
    };
    for (const Case& c : cases) {
        const fs::path file = dir_ / "data.txt";
        put_file(file, c.text);
        EXPECT_EQ(LoadCalDataFile(file.string().c_str()), c.result) << c.text;
        if (c.logged) {
            EXPECT_TRUE(log_.has(c.logged)) << c.logged;
        }
    }
    // Only the zigzag file reached the engine.
    EXPECT_EQ(cdbs(0x2A).size(), 1u);
    EXPECT_EQ(LoadCalDataFile((dir_ / "missing.txt").string().c_str()), 1001u);
}

// One message 25 for each set, placed between the busy texts.
TEST_F(CalibrateTest, CalListReportsEachSet) {
    start();
    for (const char* n : {"alpha", "beta", "gamma"})
        put_file(store() / "sets" / n, "x");
    EXPECT_EQ(DoCalibrateAction(request(8, "*")), 0u);
    EXPECT_EQ(messages(), (std::vector<std::string>{kBusy, "0;25;21;0;alpha;", "0;25;21;0;beta;",
                                                    "0;25;21;0;gamma;", kBusy}));
}

// The sizes sit around the transfer piece of 1000: 3000 and 2000 are exact multiples, 999 stays
// just below one, 4321 leaves a rest of 321, and one file is empty. The existing engine.log must
// be replaced.
TEST_F(CalibrateTest, LogsAndArchivesAreCopiedByteForByte) {
    PtSetTransferPiece(1000);
    start();
    const std::map<std::string, std::string> logs = {{"engine.log", pattern_bytes(3000, 1)},
                                                     {"short.log", pattern_bytes(999, 2)},
                                                     {"empty.log", ""},
                                                     {"whole.log", pattern_bytes(2000, 3)}};
    for (const auto& [name, bytes] : logs)
        put_file(store() / "logs" / name, bytes);
    put_file(store() / "archives" / "set1.arc", pattern_bytes(4321, 4));
    const fs::path host = dir_ / "host";
    fs::create_directories(host);
    put_file(host / "engine.log", "an older copy that is longer than nothing");
    EXPECT_EQ(DoCalibrateAction(request(11, "*.log", host.string())), 0u) << log_.lines();
    for (const auto& [name, bytes] : logs)
        EXPECT_EQ(file_text(host / name), bytes) << name;
    EXPECT_EQ(DoCalibrateAction(request(9, "*", host.string())), 0u) << log_.lines();
    EXPECT_EQ(file_text(host / "set1.arc"), file_text(store() / "archives" / "set1.arc"));
    // Only the copies are left in the folder.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(host)) {
        // A name with a leading dot would be a leftover of the transfer, not one of the copies.
        EXPECT_NE(e.path().filename().string().front(), '.');
        ++files;
    }
    EXPECT_EQ(files, logs.size() + 1);
}

TEST_F(CalibrateTest, ListEndingAtAReadBoundaryEndsWithSuccess) {
    start();
    // 64 records of 64 bytes fill the 4096-byte reply exactly.
    for (int i = 0; i < 64; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "%054d.log", i);
        put_file(store() / "logs" / name, std::to_string(i));
    }
    const fs::path host = dir_ / "host";
    fs::create_directories(host);
    EXPECT_EQ(GetLog("*", host.string().c_str()), 0u) << log_.lines();
    // Record 62 is the last one that must arrive; 50 zeros and 0062 make up the 54 digits of its
    // name.
    EXPECT_EQ(file_text(host / (std::string(50, '0') + "0062.log")), "62");
    // The last record ends at the last valid byte, with no two bytes after
    // its NUL: it is not read.
    EXPECT_FALSE(fs::exists(host / (std::string(50, '0') + "0063.log")));
}

TEST_F(CalibrateTest, EngineNamesThatLeaveTheFolderAreRefused) {
    start({"bad_names=1"});
    // The host folder lies one level deeper than usual, so that a name such as ../x.log would land
    // in "inner", where the test can look for it.
    const fs::path host = dir_ / "inner" / "host";
    fs::create_directories(host);
    EXPECT_EQ(GetLog("*", host.string().c_str()), 20u);
    EXPECT_FALSE(fs::exists(dir_ / "inner" / "x.log"));
    EXPECT_FALSE(fs::exists(host / "a"));
    EXPECT_TRUE(fs::is_empty(host));
    EXPECT_TRUE(log_.has("is not a plain file name"));
    const std::string names[] = {"", ".", "..", "../x.log", "a/b", "a\\b"};
    // The names are also given straight to ArchiveToFile, which must refuse them itself, without
    // help from the list code.
    for (const std::string& n : names)
        EXPECT_EQ(ArchiveToFile(host.string().c_str(), n.c_str(), 0xFB), 20u) << n;
    EXPECT_TRUE(fs::is_empty(host));
}

// Needs two runs with the same commands. The first counts up to the READ(10) that fetches the
// second piece; the second has the engine drop the connection there, when one piece of three is
// already over. The old host file must be unchanged and no partial file may lie beside it.
TEST_F(CalibrateTest, DroppedTransferLeavesTheOldHostFile) {
    PtSetTransferPiece(1000);
    const fs::path host = dir_ / "host";
    fs::create_directories(host);
    // A first engine shows which command reads the second piece.
    start();
    put_file(store() / "logs" / "engine.log", pattern_bytes(3000, 5));
    ASSERT_EQ(GetLog("engine.log", host.string().c_str()), 0u);
    size_t index = 0, reads = 0;
    const auto all = commands();
    for (size_t i = 0; i < all.size() && !index; ++i) {
        const auto cdb = bytes_of(all[i].at("cdb"));
        // The index counts commands from 1, so 0 can mean "not found" and also keeps the loop
        // going.
        if (cdb[0] == 0x28 && cdb[2] == 0x90 && ++reads == 2) index = i + 1;
    }
    ASSERT_GT(index, 0u);
    ptScsiClose();
    engine_.stop();

    put_file(host / "engine.log", "the old copy");
    start({"drop_after=" + std::to_string(index)});
    put_file(store() / "logs" / "engine.log", pattern_bytes(3000, 5));
    EXPECT_NE(GetLog("engine.log", host.string().c_str()), 0u);
    EXPECT_EQ(file_text(host / "engine.log"), "the old copy");
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(host)) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

// The sizes cover an empty file, whole 512-byte blocks (1 MiB is 2048 of them) and a rest: 1500
// bytes end inside the third block. The upper-case pattern must find lower-case names, and the
// folder dir.cal matches but must be passed over. A pattern that finds nothing gives 20.
TEST_F(CalibrateTest, RetrieveSendsHostFilesWholeAndEmpty) {
    start();
    const fs::path host = dir_ / "host";
    put_file(host / "empty.cal", "");
    put_file(host / "whole.cal", pattern_bytes(1u << 20, 6));
    put_file(host / "odd.cal", pattern_bytes(1500, 7));
    put_file(host / "other.txt", "not matched");
    fs::create_directories(host / "dir.cal");
    EXPECT_EQ(DoCalibrateAction(request(10, "*.CAL", host.string())), 0u) << log_.lines();
    for (const char* n : {"empty.cal", "whole.cal", "odd.cal"}) {
        ASSERT_TRUE(fs::exists(store() / "archives" / n)) << n;
        EXPECT_EQ(file_text(store() / "archives" / n), file_text(host / n)) << n;
    }
    EXPECT_FALSE(fs::exists(store() / "archives" / "other.txt"));
    EXPECT_EQ(DoCalRetrieve2("*.none", host.string().c_str()), 20u);
}

// Matching ignores case, and a name without a dot counts as having an empty extension: "*.*" and
// "nodot.*" both find nodot. In c.d.e the "*" of "c.*" also covers the second dot.
TEST_F(CalibrateTest, RetrievePatternsFindWhatAHostSearchFinds) {
    start();
    const fs::path host = dir_ / "host";
    for (const char* n : {"nodot", "a.cal", "B.TXT", "c.d.e"})
        put_file(host / n, n);
    struct Case {
        const char* pattern;
        uint32_t result;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"*.*", 0, {"B.TXT", "a.cal", "c.d.e", "nodot"}},
        {"*", 0, {"B.TXT", "a.cal", "c.d.e", "nodot"}},
        {"nodot.*", 0, {"nodot"}},
        {"NODOT", 0, {"nodot"}},
        {"*.cal", 0, {"a.cal"}},
        {"a.*", 0, {"a.cal"}},
        {"c.*", 0, {"c.d.e"}},
        {"*.t*", 0, {"B.TXT"}},
        {"*.none", 20, {}},
    };
    const fs::path archives = store() / "archives";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        // directory_iterator throws on a missing folder, so it is made first. Emptying it leaves
        // only the files of the current case to compare.
        fs::create_directories(archives);
        for (const auto& e : fs::directory_iterator(archives))
            fs::remove_all(e.path());
        EXPECT_EQ(DoCalRetrieve2(c.pattern, host.string().c_str()), c.result);
        std::vector<std::string> sent;
        for (const auto& e : fs::directory_iterator(archives))
            sent.push_back(e.path().filename().string());
        // The directory gives its entries in no fixed order. Sorting goes by byte value, which
        // puts B.TXT before a.cal.
        std::sort(sent.begin(), sent.end());
        EXPECT_EQ(sent, c.sent);
    }
}

// A missing path and a plain file are refused alike, in both directions of transfer.
TEST_F(CalibrateTest, FoldersThatAreNoDirectoryGiveTwenty) {
    start();
    put_file(dir_ / "plain", "x");
    for (const std::string& folder : {(dir_ / "missing").string(), (dir_ / "plain").string()}) {
        EXPECT_EQ(DoCalibrateAction(request(11, "*", folder)), 20u);
        EXPECT_EQ(DoCalibrateAction(request(9, "*", folder)), 20u);
        EXPECT_EQ(DoCalibrateAction(request(10, "*", folder)), 20u);
    }
    EXPECT_TRUE(log_.has("GetLog Path is not a directory"));
    EXPECT_TRUE(log_.has("DoCalArchive2 Path is not a directory"));
    EXPECT_TRUE(log_.has("DoCalRetrieve2 Path is not a directory"));
}

// Callers must use the returned pointer and not their buffer: when the buffer is too small or
// null, the short text without the names comes back, and its 13 characters would not fit in 8
// bytes.
TEST_F(CalibrateTest, FileStoreErrorTextNamesTheFiles) {
    start();
    // Renaming a set that does not exist leaves status 30.
    EXPECT_NE(RenameCalibration("nothere", "new"), 0u);
    char buffer[128];
    EXPECT_STREQ(FileStoreErrorText(buffer, sizeof buffer, "nothere", "new"),
                 "Bad File Name:nothere,new");
    EXPECT_STREQ(FileStoreErrorText(buffer, 8, "nothere", "new"), "Bad File Name");
    EXPECT_STREQ(FileStoreErrorText(nullptr, 0, "a", "b"), "Bad File Name");
}

} // namespace
