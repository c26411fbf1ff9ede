/*
 * Tests the static KxRegistryC calls for opening, listing, saving, copying and finding keys, on a
 * registry kept in a temporary folder. The fixture's helpers create keys and turn the listing and
 * reading calls into strings and vectors that can be compared. Handles returned by make() and by
 * successful opens are closed by the test, and names and data returned by the calls are released
 * with delete[]. Failures are checked by return code and, for open and flush, by the captured log
 * line too.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KxRegistry.h"
#include "log_capture.h"
#include "persist_temp.h"

namespace {

// Each test gets its own registry folder, so keys made by one test can't be seen by another.
class Registry : public ::testing::Test {
protected:
    void SetUp() override { setenv("PLATE_REGISTRY_DIR", tmp_.file("reg").c_str(), 1); }
    void TearDown() override { unsetenv("PLATE_REGISTRY_DIR"); }

    // The 1 creates the path when it is missing. A failure is recorded but doesn't stop the test,
    // so the handle returned may then be null.
    static HKEY make(HKEY root, const char* path) {
        HKEY key = nullptr;
        EXPECT_EQ(KxRegistryC::OpenKey(root, path, 1, &key), 0) << path;
        return key;
    }
    static std::vector<std::string> subkeys(HKEY key) {
        std::vector<std::string> names;
        for (unsigned i = 0;; ++i) {
            char* name = nullptr;
            EXPECT_EQ(KxRegistryC::GetSubKeyName(key, i, &name, nullptr), 0);
            // The end of the list is a null name with a success code, not an error.
            if (!name) break;
            names.emplace_back(name);
            delete[] name;
        }
        return names;
    }
    static std::vector<std::string> value_names(HKEY key) {
        std::vector<std::string> names;
        for (unsigned i = 0;; ++i) {
            char* name = nullptr;
            EXPECT_EQ(KxRegistryC::GetSubValueName(key, i, &name, nullptr), 0);
            // Only null ends the loop: the default value has an empty but non-null name and is
            // listed like the others.
            if (!name) break;
            names.emplace_back(name);
            delete[] name;
        }
        return names;
    }
    static std::string value(HKEY key, const char* name, unsigned long* type = nullptr) {
        unsigned char* data = nullptr;
        unsigned long size = 0;
        EXPECT_EQ(KxRegistryC::GetKeyData(key, name, &data, &size, type), 0);
        // A missing value also returns 0 from GetKeyData; the null data pointer is what tells it
        // apart.
        if (!data) return "<none>";
        std::string text(reinterpret_cast<char*>(data), size);
        delete[] data;
        return text;
    }

    PersistTempFolder tmp_;
    LogCapture capture_;
};

TEST_F(Registry, OpeningAMissingKeyFailsWithTheSystemCode) {
    HKEY key = nullptr;
    const KxErrors::KxErrorT rc =
        KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", 0, &key);
    // The low part carries the system's error number, here 2, which Windows uses for a file or key
    // not found.
    EXPECT_EQ(static_cast<uint32_t>(rc), 0x20000002u);
    const auto lines = LogCapture::Take();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(" WARNING: KxRegistryC::OpenKey(): "), std::string::npos);
    // The root key is logged as its handle number: 0x80000002 is HKEY_LOCAL_MACHINE.
    EXPECT_NE(lines.back().find(", while opening: 0x80000002\\SOFTWARE\\Missing"),
              std::string::npos)
        << lines.back();
    key = make(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing");
    EXPECT_EQ(KxRegistryC::CloseKey(key, 1), 0);
    EXPECT_EQ(KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", 0, &key), 0);
    EXPECT_EQ(KxRegistryC::CloseKey(key, 0), 0);
}

TEST_F(Registry, AFailedFlushIsReturnedAtOnce) {
    // Empties the capture first, so that the single line counted below can only come from
    // CloseKey.
    LogCapture::Take();
    // The 1 asks for a flush before the close. The null handle makes the flush fail, and exactly
    // one log line shows that nothing further is reported after it.
    const KxErrors::KxErrorT rc = KxRegistryC::CloseKey(nullptr, 1);
    EXPECT_EQ(static_cast<uint32_t>(rc), 0x20000006u);
    const auto lines = LogCapture::Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines.back().find(" ERROR: KxRegistryC::CloseKey() from RegFlushKey(): "),
              std::string::npos)
        << lines.back();
}

TEST_F(Registry, ValuesKeepTheirBytesTypesAndExactNames) {
    HKEY key = make(HKEY_CURRENT_USER, "Values");
    std::vector<unsigned char> blob(300);
    // The bytes run through all 256 values and are zero at index 0 and 256, so code that stopped
    // at a zero byte would lose data.
    for (size_t i = 0; i < blob.size(); ++i)
        blob[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(KxRegistryC::SaveKeyData(key, "blob", REG_BINARY, blob.data(), 300), 0);
    ASSERT_EQ(KxRegistryC::SaveKeyData(key, "number", 7ul), 0);
    ASSERT_EQ(KxRegistryC::SaveKeyData(key, "a-rather-long-value-name-beyond-twenty", "text"), 0);

    unsigned long type = 0;
    EXPECT_EQ(value(key, "blob", &type), std::string(blob.begin(), blob.end()));
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(value(key, "number", &type), std::string("\x07\0\0\0", 4));
    EXPECT_EQ(type, REG_DWORD);
    // The text overload stores just the four characters: a closing zero would make the size 5 and
    // this comparison fail.
    EXPECT_EQ(value(key, "a-rather-long-value-name-beyond-twenty", &type), "text");
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(value(key, "NUMBER"), "<none>") << "case counts";
    EXPECT_EQ(value(key, "absent"), "<none>");
    KxRegistryC::CloseKey(key, 0);
}

TEST_F(Registry, ListingEndsWithANullName) {
    HKEY key = make(HKEY_CURRENT_USER, "List");
    // Created out of order on purpose; the listing is expected sorted by name.
    for (const char* sub : {"b", "a", "c"})
        KxRegistryC::CloseKey(make(key, sub), 0);
    EXPECT_EQ(subkeys(key), (std::vector<std::string>{"a", "b", "c"}));
    // A non-null start value proves that the call itself writes the null. The pointer is never
    // followed or deleted.
    char* name = reinterpret_cast<char*>(1);
    EXPECT_EQ(KxRegistryC::GetSubKeyName(key, 3, &name, nullptr), 0);
    EXPECT_EQ(name, nullptr);
    plat::FileTime written = 0;
    ASSERT_EQ(KxRegistryC::GetSubKeyName(key, 0, &name, &written), 0);
    EXPECT_NE(written, 0u);
    delete[] name;
    KxRegistryC::CloseKey(key, 0);
}

TEST_F(Registry, CopyKeyCopiesTheWholeTree) {
    HKEY src = make(HKEY_LOCAL_MACHINE, "SOFTWARE\\Src");
    const unsigned char bin[3] = {0, 1, 2};
    for (const char* sub : {"one", "two", "three"}) {
        HKEY k = make(src, sub);
        KxRegistryC::SaveKeyData(k, "inner", sub);
        // Only "two" gets a second level, which a copy of just the direct subkeys would miss.
        if (std::strcmp(sub, "two") == 0) KxRegistryC::CloseKey(make(k, "deeper"), 0);
        KxRegistryC::CloseKey(k, 0);
    }
    KxRegistryC::SaveKeyData(src, "v1", 1ul);
    KxRegistryC::SaveKeyData(src, "v2", "two");
    KxRegistryC::SaveKeyData(src, "v3", REG_BINARY, bin, 3);
    // The literal holds four characters and its own closing zero, five bytes in all: a, 0, b, 0,
    // 0. The size must be passed because the data contains zeros.
    KxRegistryC::SaveKeyData(src, "v4", REG_MULTI_SZ,
                             reinterpret_cast<const unsigned char*>("a\0b\0"), 5);
    // An empty name addresses the key's default value, which makes the fifth value counted below.
    KxRegistryC::SaveKeyData(src, "", "default");
    KxRegistryC::CloseKey(src, 0);

    // The target path comes before the target root. "Copies" doesn't exist yet, so the copy has to
    // create the parent as well.
    ASSERT_EQ(
        KxRegistryC::CopyKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Src", "Copies\\Dst", HKEY_CURRENT_USER),
        0);
    HKEY dst = nullptr;
    ASSERT_EQ(KxRegistryC::OpenKey(HKEY_CURRENT_USER, "Copies\\Dst", 0, &dst), 0);
    ASSERT_EQ(KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Src", 0, &src), 0);
    EXPECT_EQ(subkeys(dst), subkeys(src));
    EXPECT_EQ(value_names(dst), value_names(src));
    EXPECT_EQ(value_names(dst).size(), 5u);
    // Names alone could match while contents differ, so bytes and type are compared for each value
    // of the top key.
    for (const auto& name : value_names(src)) {
        unsigned long t1 = 0, t2 = 0;
        EXPECT_EQ(value(dst, name.c_str(), &t1), value(src, name.c_str(), &t2)) << name;
        EXPECT_EQ(t1, t2) << name;
    }
    HKEY deeper = nullptr;
    EXPECT_EQ(KxRegistryC::OpenKey(dst, "two\\deeper", 0, &deeper), 0);
    KxRegistryC::CloseKey(deeper, 0);
    KxRegistryC::CloseKey(dst, 0);
    KxRegistryC::CloseKey(src, 0);

    // A target inside the source is refused, since the copy would keep meeting its own output. The
    // lower-case path shows that this check ignores case, unlike value names and Find.
    EXPECT_EQ(KxRegistryC::CopyKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Src", "software\\src\\again"),
              KxErrors::e_BadCommandLineArguments);
    // A copy onto the key itself rewrites what is there and adds nothing.
    EXPECT_EQ(KxRegistryC::CopyKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Src", "SOFTWARE\\Src"), 0);
    ASSERT_EQ(KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Src", 0, &src), 0);
    char* extra = nullptr;
    // The source has three subkeys, at index 0 to 2, so a null name at index 3 shows that none was
    // added.
    EXPECT_EQ(KxRegistryC::GetSubKeyName(src, 3, &extra, nullptr), 0);
    EXPECT_EQ(extra, nullptr);
    KxRegistryC::CloseKey(src, 0);
}

TEST_F(Registry, FindSearchesTheWholeTree) {
    // Puts the target three levels below Top, out of reach of a search through direct subkeys
    // only.
    KxRegistryC::CloseKey(make(HKEY_CURRENT_USER, "Top\\Middle\\Bottom\\Target"), 0);
    KxRegistryC::CloseKey(make(HKEY_CURRENT_USER, "Top\\Other"), 0);
    HKEY top = make(HKEY_CURRENT_USER, "Top");
    HKEY found = nullptr;
    ASSERT_EQ(KxRegistryC::Find(top, "Target", &found), 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(KxRegistryC::SaveKeyData(found, "marker", 1ul), 0) << "opened with full access";
    KxRegistryC::CloseKey(found, 0);
    // Opens the key again by its full path: finding the marker there proves that Find returned
    // this very key.
    HKEY target = nullptr;
    ASSERT_EQ(KxRegistryC::OpenKey(top, "Middle\\Bottom\\Target", 0, &target), 0);
    EXPECT_EQ(value(target, "marker"), std::string("\x01\0\0\0", 4));
    KxRegistryC::CloseKey(target, 0);

    // 0x103 is the Windows code for no more items: the search ran through the tree without a
    // match. The next line gets the same, because Find compares names with case.
    EXPECT_EQ(static_cast<uint32_t>(KxRegistryC::Find(top, "Nowhere", &found)), 0x20000103u);
    EXPECT_EQ(static_cast<uint32_t>(KxRegistryC::Find(top, "target", &found)), 0x20000103u);
    KxRegistryC::CloseKey(top, 0);
}

} // namespace
