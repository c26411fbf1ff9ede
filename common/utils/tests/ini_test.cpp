/*
 * Checks a coder that XORs data with a key register and puts a header in front, and the INI reader
 * that opens files coded that way. The coder tests go through the encode and decode helpers, which
 * wrap the stream calls, and compare header, checksum and body byte by byte. The reader tests use
 * a fixture that writes the same INI text once in plain form and once coded under the public key.
 * Because the fixture points TMPDIR at its own folder, those tests can also count the decoded
 * copies a reader leaves there and see when they go.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "KxGUIDEncrypt.h"
#include "KxIni.h"
#include "log_capture.h"
#include "persist_temp.h"

namespace {

const GUID kZeroKey{};

GUID key_with_bytes(uint32_t data1) {
    GUID g{};
    g.Data1 = data1; // the first four bytes of the register, little-endian
    return g;
}

// The result code is optional, so tests that only need the bytes can leave it out.
std::string encode(const std::string& plain, const GUID& key, KxErrors::KxErrorT* rc = nullptr) {
    std::stringstream src(plain), dst;
    const KxErrors::KxErrorT r = KxGUIDEncryptC::Encode(src, dst, key);
    if (rc) *rc = r;
    return dst.str();
}

// The output is assigned even when decoding fails, so a caller sees exactly how much was written
// before the error.
KxErrors::KxErrorT decode(const std::string& coded, const GUID& key, std::string& plain) {
    std::stringstream src(coded), dst;
    const KxErrors::KxErrorT rc = KxGUIDEncryptC::Decode(src, dst, key);
    plain = dst.str();
    return rc;
}

const std::string kHeaderStart = "{5e0c7a91-3b2d-4f6a-9c81-2d7e4b1a0f36}";

// The register's lowest byte is XORed onto each data byte, then the whole register rotates right
// by one bit. With 0x80 the successive masks are 0x80, 0x40, 0x20, 0x10 and 0x08. With 0x0100 the
// first mask is 0, and the bit then drops from byte 1 into the top of byte 0, giving 0x80 and
// 0x40.
TEST(GuidCoder, CodedFormAndKeyStream) {
    struct Case {
        const char* what;
        GUID key;
        std::string plain;
        std::string body;
    } cases[] = {
        {"empty", kZeroKey, "", ""},
        {"zero key leaves bytes", kZeroKey, "hello", "hello"},
        {"bit 0 of byte 0 moves to byte 15", key_with_bytes(0x01), "hello", "iello"},
        {"register rotates right",
         key_with_bytes(0x80),
         "hello",
         {char('h' ^ 0x80), char('e' ^ 0x40), char('l' ^ 0x20), char('l' ^ 0x10),
          char('o' ^ 0x08)}},
        {"bits move down across bytes",
         key_with_bytes(0x0100),
         "hel",
         {'h', char('e' ^ 0x80), char('l' ^ 0x40)}},
    };
    for (const auto& c : cases) {
        // Starting from -1 shows that the 0 checked below was really handed back by encode.
        KxErrors::KxErrorT rc = KxErrors::KxErrorT(-1);
        const std::string coded = encode(c.plain, c.key, &rc);
        EXPECT_EQ(rc, 0) << c.what;
        ASSERT_EQ(coded.size(), KxGUIDEncryptC::kHeaderLength + c.body.size()) << c.what;
        EXPECT_EQ(coded.substr(0, 38), kHeaderStart) << c.what;
        // The checksum covers the coded bytes, not the plain ones. For the body "hello" it is
        // 104+101+108+108+111 = 532, written as "00000214".
        uint32_t sum = 0;
        for (const char b : c.body)
            sum += static_cast<unsigned char>(b);
        // Eight hex digits and the terminating NUL.
        char digits[9];
        std::snprintf(digits, sizeof digits, "%08x", sum);
        EXPECT_EQ(coded.substr(38, 8), digits) << c.what;
        // The body begins at 46: 38 characters of header start and 8 checksum digits.
        EXPECT_EQ(coded.substr(46), c.body) << c.what;
        std::string back;
        EXPECT_EQ(decode(coded, c.key, back), 0) << c.what;
        EXPECT_EQ(back, c.plain) << c.what;
    }
}

TEST(GuidCoder, DecodingResults) {
    LogCapture capture;
    const GUID key = KxGUIDEncryptC::GetPublicKey();
    std::string plain;
    // Since 31 is odd, i * 31 + 7 runs through all 256 byte values before it repeats, so NUL and
    // bytes above 0x7F are covered too.
    for (int i = 0; i < 1000; ++i)
        plain += static_cast<char>(i * 31 + 7);
    const std::string coded = encode(plain, key);

    std::string back;
    EXPECT_EQ(decode(coded, key, back), 0);
    EXPECT_EQ(back, plain);

    // Another key gives other bytes, but the checksum of the coded bytes holds.
    EXPECT_EQ(decode(coded, key_with_bytes(0x12345678), back), 0);
    EXPECT_NE(back, plain);
    EXPECT_EQ(back.size(), plain.size());

    // A changed body byte is decoded whole and then reported.
    std::string changed = coded;
    // Offset 600 lies well behind the 46 header characters, so only the body changes. Flipping the
    // lowest bit moves the byte sum by one, which the stored checksum no longer matches.
    changed[600] ^= 0x01;
    EXPECT_EQ(decode(changed, key, back), KxErrors::KxErrorT(33537));
    EXPECT_EQ(back.size(), plain.size());

    // No valid header: nothing is decoded.
    for (const std::string& bad : {std::string(), std::string("[mail]\r\nsubject=x\r\n"),
                                   coded.substr(0, 30), "{" + coded.substr(1, 37) + "0000000g"}) {
        // Preset text makes sure the empty result comes from this decode and not from the pass
        // before.
        back = "unchanged";
        EXPECT_EQ(decode(bad, key, back), KxErrors::KxErrorT(2056)) << bad;
        EXPECT_EQ(back, "");
    }
}

TEST(GuidCoder, ABodyStartingWithAHexDigitKeepsItsChecksumApart) {
    // The first body byte codes to 'a' under the public key.
    const GUID key = KxGUIDEncryptC::GetPublicKey();
    // XOR undoes itself: a plain byte of 'a' ^ k, with k the lowest key byte, is coded to k ^ 'a'
    // ^ k = 'a'.
    const uint8_t first = static_cast<uint8_t>('a' ^ (key.Data1 & 0xFF));
    const std::string plain = std::string(1, static_cast<char>(first)) + "rest of the data";
    const std::string coded = encode(plain, key);
    // Secures the premise of the test: a ninth hex digit directly follows the eight of the
    // checksum. Reading digits for as long as they last would give a wrong sum.
    ASSERT_EQ(coded[KxGUIDEncryptC::kHeaderLength], 'a');
    std::string back;
    EXPECT_EQ(decode(coded, key, back), 0);
    EXPECT_EQ(back, plain);
}

class IniFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be set before a coded file is read, because temporaries() looks for the decoded
        // copies in this folder only.
        setenv("TMPDIR", tmp_.path().c_str(), 1);
        PersistTempFolder::write(plain_, kIni);
        // A fatal failure here keeps the test body from running without its coded file.
        ASSERT_EQ(
            KxGUIDEncryptC::Encode(plain_.c_str(), coded_.c_str(), KxGUIDEncryptC::GetPublicKey()),
            0);
    }
    // The environment belongs to the whole process, so later tests must not inherit this folder.
    void TearDown() override { unsetenv("TMPDIR"); }

    int temporaries() const {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(tmp_.path()))
            if (e.path().filename().string().rfind("kxini-", 0) == 0) ++n;
        return n;
    }

    // Permission bits of every decoded copy present.
    std::vector<unsigned> temporaryModes() const {
        std::vector<unsigned> modes;
        for (const auto& e : std::filesystem::directory_iterator(tmp_.path()))
            if (e.path().filename().string().rfind("kxini-", 0) == 0) {
                struct stat st {};
                // The mask drops the file type bits from st_mode and keeps the permissions, so the
                // result compares directly with 0600.
                if (::stat(e.path().c_str(), &st) == 0) modes.push_back(st.st_mode & 07777);
            }
        return modes;
    }

    // kLong has to stay ahead of kIni, whose initialiser reads it; these members are initialised
    // in order of definition.
    static inline const std::string kLong = std::string(100, 'r');
    static inline const std::string kIni = "[manufacturer]\r\nproduct = Platesetter 8\r\n"
                                           "version=\"4.0.2\"\r\n[mail]\r\nrecipients=" +
                                           kLong + "\r\nsubject=Log files\r\n";
    // Declared before the two paths below, because their initialisers call tmp_.file().
    PersistTempFolder tmp_;
    LogCapture capture_;
    std::string plain_ = tmp_.file("plain.ini");
    std::string coded_ = tmp_.file("oemconfig.ini");
};

// The table fixes that names match without regard to case, that blanks around '=' and quotes
// around a value are dropped, and that a missing entry yields the default without an error. A
// missing plain file does the same, while a missing coded file gives 1001 and a file without the
// coded header gives 2056, both still delivering the default.
TEST_F(IniFile, ReadsEntriesOfPlainAndCodedFiles) {
    struct Case {
        const char* file;
        int encoded;
        const char* section;
        const char* key;
        const char* defaultValue;
        KxErrors::KxErrorT result;
        std::string value;
    } cases[] = {
        {"plain.ini", 0, "manufacturer", "product", "d", KxErrors::e_NoError, "Platesetter 8"},
        {"plain.ini", 0, "MANUFACTURER", "Version", nullptr, KxErrors::e_NoError, "4.0.2"},
        {"plain.ini", 0, "mail", "recipients", "d", KxErrors::e_NoError, kLong},
        {"plain.ini", 0, "mail", "missing", "d", KxErrors::e_NoError, "d"},
        {"oemconfig.ini", 1, "mail", "subject", "d", KxErrors::e_NoError, "Log files"},
        {"oemconfig.ini", 1, "mail", "recipients", "d", KxErrors::e_NoError, kLong},
        {"oemconfig.ini", 1, "mail", "missing", "d", KxErrors::e_NoError, "d"},
        {"missing.ini", 0, "mail", "subject", "d", KxErrors::e_NoError, "d"},
        {"missing.ini", 1, "mail", "subject", "d", KxErrors::KxErrorT(1001), "d"},
        {"plain.ini", 1, "mail", "subject", "d", KxErrors::KxErrorT(2056), "d"},
    };
    for (const auto& c : cases) {
        KxIniFileC ini(tmp_.file(c.file).c_str(), c.encoded);
        // Read appends to its output: with this start, "Log files" must come back as "> Log
        // files".
        KxCString out("> ");
        const KxCString def(c.defaultValue);
        // The default is passed by pointer, so nullptr means that the caller has none.
        EXPECT_EQ(ini.Read(c.section, c.key, c.defaultValue ? &def : nullptr, out), c.result)
            << c.file << " " << c.key;
        EXPECT_EQ(std::string(out), "> " + c.value) << c.file << " " << c.key;
    }
    EXPECT_EQ(temporaries(), 0) << "decoded copies are removed";
}

TEST_F(IniFile, ACodedFileIsDecodedOnceWhileTheObjectLives) {
    // With no umask in force, a copy created with wider permissions would show them, so 0600 has
    // to come from the creating code itself.
    const mode_t before = ::umask(0);
    {
        KxIniFileC ini(coded_.c_str(), 1);
        KxCString a, b;
        ASSERT_EQ(ini.Read("manufacturer", "product", nullptr, a), 0);
        EXPECT_EQ(temporaries(), 1);
        // The decoded text is for its owner only, whatever the umask.
        EXPECT_EQ(temporaryModes(), std::vector<unsigned>{0600});
        ASSERT_EQ(ini.Read("mail", "subject", nullptr, b), 0);
        // Reading another section leaves the count at one: the copy of the first read is still
        // there and no second one was added.
        EXPECT_EQ(temporaries(), 1);
        EXPECT_STREQ(b, "Log files");
    }
    ::umask(before);
    // The inner block has ended, so the reader's destruction must have removed its copy.
    EXPECT_EQ(temporaries(), 0);
    const std::string coded = PersistTempFolder::read(coded_);
    EXPECT_EQ(coded.find("Log files"), std::string::npos) << "the text is not in the clear";
    EXPECT_STREQ(KxIniFileC::OEM_CONFIG_INI_FILE, "oemconfig.ini");
}

} // namespace
