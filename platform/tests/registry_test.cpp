/*
 * Exercises a registry kept in text files, one per root, from single values up to several
 * processes writing at once. The fixture points PLATE_REGISTRY_DIR at a temporary folder, so a
 * test starts empty and can read the files directly or plant broken ones. Tests create or open a
 * key below a root, work through the handle they get and close it again; the fixture's helpers
 * wrap the calls that need a size first or an index loop. The tests near the end fork children
 * that open the same keys, to show that a change made in one process is seen by the others.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/registry.h"
#include "platetest/temp.h"

using namespace plat;
namespace fs = std::filesystem;

namespace {

// Each test gets its own registry folder below the test's temporary folder.
class Registry : public ::testing::Test {
protected:
    // The "reg" folder itself is not made here: the registry has to create it on first use, and
    // tests that plant a file make it themselves.
    void SetUp() override {
        folder_ = platetest::MakeTempFolder("registry_test");
        setenv("PLATE_REGISTRY_DIR", (folder_ + "/reg").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("PLATE_REGISTRY_DIR");
        std::error_code ec;
        // The error_code form keeps a failed clean-up from throwing out of the fixture.
        fs::remove_all(folder_, ec);
    }

    static std::string read_file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string hive_file(const char* name) const { return folder_ + "/reg/" + name + ".reg"; }

    // A failure is recorded but does not stop the test; the handle, null if the call left it so,
    // goes to the caller, who has to close it.
    static HKEY create(HKEY root, const char* path) {
        HKEY key = nullptr;
        EXPECT_EQ(reg_create_key(root, path, KEY_ALL_ACCESS, &key), 0u);
        return key;
    }
    // Asks twice: a null buffer yields the size, then the data is read into a string of that size.
    // Any error in the first call gives "<missing>". Stored terminators are part of the result, so
    // a text "old" written with 4 bytes comes back as 4 bytes.
    static std::string query(HKEY key, const char* name, unsigned long* type = nullptr) {
        uint32_t size = 0;
        if (reg_query_value(key, name, type, nullptr, &size) != 0) return "<missing>";
        std::string data(size, '\0');
        EXPECT_EQ(reg_query_value(key, name, type, data.data(), &size), 0u);
        data.resize(size);
        return data;
    }
    static std::vector<std::string> subkeys(HKEY key) {
        std::vector<std::string> names;
        char name[256];
        for (uint32_t i = 0;; ++i) {
            // Reset on each pass, because the call replaces the buffer size with the length of the
            // name; otherwise a short name would leave too little room for the next one.
            uint32_t length = sizeof name;
            const uint32_t rc = reg_enum_key(key, i, name, &length, nullptr);
            if (rc == kErrNoMoreItems) break;
            EXPECT_EQ(rc, 0u);
            // An error other than the end of the list must leave the loop too, or it could go on
            // for ever.
            if (rc != 0) break;
            names.emplace_back(name, length);
        }
        return names;
    }
    static std::vector<std::string> values(HKEY key) {
        std::vector<std::string> names;
        char name[256];
        for (uint32_t i = 0;; ++i) {
            uint32_t length = sizeof name;
            // Null for type, data and size asks for the name alone.
            const uint32_t rc = reg_enum_value(key, i, name, &length, nullptr, nullptr, nullptr);
            if (rc == kErrNoMoreItems) break;
            EXPECT_EQ(rc, 0u);
            if (rc != 0) break;
            names.emplace_back(name, length);
        }
        return names;
    }

    std::string folder_;
};

TEST_F(Registry, LocationFollowsTheEnvironment) {
    EXPECT_EQ(registry_folder(), folder_ + "/reg");
    HKEY key = create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test");
    EXPECT_EQ(reg_close_key(key), 0u);
    EXPECT_TRUE(fs::exists(hive_file("local_machine")));
    // A root that was not written to gets no file.
    EXPECT_FALSE(fs::exists(hive_file("current_user")));
    // Exactly the owner's rights: group and others have no access to the folder.
    EXPECT_EQ(fs::status(folder_ + "/reg").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Registry, ValuesOfEveryTypeRoundTrip) {
    struct Case {
        const char* name;
        unsigned long type;
        std::string data;
    };
    const std::string dword("\x07\x00\x00\x00", 4);
    const std::string qword("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    std::string binary;
    // Going past 255 wraps round, so each byte value occurs at least once, zero and line ends
    // included.
    for (int i = 0; i < 300; ++i)
        binary += static_cast<char>(i);
    const Case cases[] = {
        {"text", REG_SZ, std::string("hello world\0", 12)},
        {"escapes", REG_SZ, std::string("100% = a\\b\r\n\t\"x\"\0", 17)},
        {"empty", REG_SZ, std::string()},
        {"number", REG_DWORD, dword},
        {"big", REG_QWORD, qword},
        {"blob", REG_BINARY, binary},
        {"list", REG_MULTI_SZ, std::string("one\0two\0\0", 9)},
        {"", REG_SZ, std::string("default\0", 8)},
        {"name with blanks = and %", REG_SZ, std::string("v\0", 2)},
    };
    HKEY key = create(HKEY_CURRENT_USER, "SOFTWARE\\Types");
    // The values are all written before the first is read, so one that overwrote or damaged
    // another would show up.
    for (const auto& c : cases)
        ASSERT_EQ(
            reg_set_value(key, c.name, c.type, c.data.data(), static_cast<uint32_t>(c.data.size())),
            0u)
            << c.name;
    for (const auto& c : cases) {
        // Starts at a value that no case uses, so a call that leaves the type unset is noticed.
        unsigned long type = 99;
        EXPECT_EQ(query(key, c.name, &type), c.data) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
    }
    EXPECT_EQ(reg_close_key(key), 0u);

    // The text form keeps every field on one line of blank-free tokens.
    const std::string text = read_file(hive_file("current_user"));
    EXPECT_EQ(text.rfind("plate-registry 1\n", 0), 0u);
    // In the file a blank becomes %20, "=" becomes %3D, "%" becomes %25 and the zero byte %00. The
    // "=" in front of a field keeps it visible even when its text is empty, as with the default
    // value's name.
    EXPECT_NE(text.find("value =name%20with%20blanks%20%3D%20and%20%25 1 =v%00\n"),
              std::string::npos);
}

TEST_F(Registry, RootsAreSeparateAndKeysMustExistToOpen) {
    HKEY key = create(HKEY_CURRENT_USER, "SOFTWARE\\Only\\User");
    EXPECT_EQ(reg_close_key(key), 0u);
    HKEY other = nullptr;
    EXPECT_EQ(reg_open_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\Only\\User", KEY_READ, &other),
              kErrFileNotFound);
    // A failed open must leave the handle null.
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(reg_open_key(HKEY_CURRENT_USER, "software\\ONLY\\user", KEY_READ, &other), 0u);
    EXPECT_EQ(reg_close_key(other), 0u);
}

TEST_F(Registry, CreateReportsWhetherItMadeTheKey) {
    HKEY key = nullptr;
    bool created = false;
    ASSERT_EQ(reg_create_key(HKEY_CURRENT_USER, "A\\B\\C", KEY_ALL_ACCESS, &key, &created), 0u);
    // The missing parents A and A\B are made on the way. The same path in lower case then opens
    // the existing key and reports false.
    EXPECT_TRUE(created);
    EXPECT_EQ(reg_close_key(key), 0u);
    ASSERT_EQ(reg_create_key(HKEY_CURRENT_USER, "a\\b\\c", KEY_ALL_ACCESS, &key, &created), 0u);
    EXPECT_FALSE(created);

    // Relative to an open key.
    HKEY child = nullptr;
    ASSERT_EQ(reg_create_key(key, "D", KEY_ALL_ACCESS, &child, &created), 0u);
    EXPECT_TRUE(created);
    EXPECT_EQ(reg_close_key(child), 0u);
    EXPECT_EQ(reg_close_key(key), 0u);
    ASSERT_EQ(reg_open_key(HKEY_CURRENT_USER, "A\\B\\C\\D", KEY_READ, &key), 0u);
    EXPECT_EQ(reg_close_key(key), 0u);
}

TEST_F(Registry, EnumerationOrderIsStable) {
    HKEY key = create(HKEY_CURRENT_USER, "Order");
    for (const char* name : {"zeta", "Alpha", "beta", "Gamma"}) {
        HKEY k = create(key, name);
        reg_close_key(k);
    }
    for (const char* name : {"second", "first", "third"})
        ASSERT_EQ(reg_set_value(key, name, REG_SZ, "x", 2), 0u);
    // Replacing a value keeps its place.
    ASSERT_EQ(reg_set_value(key, "FIRST", REG_SZ, "y", 2), 0u);

    // Subkeys come sorted without regard to case; by plain byte order "Gamma" would stand before
    // "beta". Values come in the order they were first written.
    EXPECT_EQ(subkeys(key), (std::vector<std::string>{"Alpha", "beta", "Gamma", "zeta"}));
    EXPECT_EQ(values(key), (std::vector<std::string>{"second", "first", "third"}));

    RegKeyInfo info;
    ASSERT_EQ(reg_query_info_key(key, &info), 0u);
    EXPECT_EQ(info.subKeys, 4u);
    // Name lengths leave out the terminator: 5 for "Alpha" and 6 for "second". The data length of
    // 2 counts the bytes stored, here a letter and its zero byte.
    EXPECT_EQ(info.maxSubKeyLength, 5u);
    EXPECT_EQ(info.values, 3u);
    EXPECT_EQ(info.maxValueNameLength, 6u);
    EXPECT_EQ(info.maxValueLength, 2u);
    EXPECT_NE(info.lastWrite, 0u);
    reg_close_key(key);
}

TEST_F(Registry, SmallBuffersReportTheSizeNeeded) {
    HKEY key = create(HKEY_CURRENT_USER, "Sizes");
    HKEY sub = create(key, "a-rather-long-subkey-name");
    reg_close_key(sub);
    const std::string data(40, 'd');
    ASSERT_EQ(reg_set_value(key, "a-long-value-name", REG_BINARY, data.data(), 40), 0u);

    char name[4];
    uint32_t length = sizeof name;
    EXPECT_EQ(reg_enum_key(key, 0, name, &length, nullptr), kErrMoreData);
    // The length needed is that of the whole name, 25 characters, without a terminator.
    EXPECT_EQ(length, 25u);

    char buffer[8];
    uint32_t size = sizeof buffer;
    EXPECT_EQ(reg_query_value(key, "a-long-value-name", nullptr, buffer, &size), kErrMoreData);
    EXPECT_EQ(size, 40u);

    // The failed calls above left the needed sizes in both variables, so they must be set back to
    // the real buffer sizes.
    length = sizeof name;
    size = sizeof buffer;
    EXPECT_EQ(reg_enum_value(key, 0, name, &length, nullptr, buffer, &size), kErrMoreData);
    EXPECT_EQ(length, 17u);
    EXPECT_EQ(size, 40u);
    EXPECT_EQ(reg_enum_value(key, 1, name, &length, nullptr, buffer, &size), kErrNoMoreItems);
    reg_close_key(key);
}

TEST_F(Registry, RightsAndHandlesAreChecked) {
    HKEY key = create(HKEY_CURRENT_USER, "Rights");
    reg_close_key(key);
    ASSERT_EQ(reg_open_key(HKEY_CURRENT_USER, "Rights", KEY_READ, &key), 0u);
    // Rights belong to the handle, not the key: the same key was created with full access a moment
    // ago, but this handle was opened for reading.
    EXPECT_EQ(reg_set_value(key, "v", REG_SZ, "x", 2), kErrAccessDenied);
    HKEY child = nullptr;
    EXPECT_EQ(reg_create_key(key, "child", KEY_ALL_ACCESS, &child), kErrAccessDenied);
    EXPECT_EQ(reg_close_key(key), 0u);
    // A handle that was already closed is recognised and reported.
    EXPECT_EQ(reg_close_key(key), kErrInvalidHandle);
    EXPECT_EQ(reg_set_value(nullptr, "v", REG_SZ, "x", 2), kErrInvalidHandle);
    // A root needs no opening, and closing one succeeds.
    EXPECT_EQ(reg_close_key(HKEY_CURRENT_USER), 0u);
}

TEST_F(Registry, CorruptFileIsRefusedAndKeptAsItIs) {
    fs::create_directories(folder_ + "/reg");
    // "%ZZ" is not a valid escape; the rest of the file is well formed.
    const std::string bad = "plate-registry 1\nkey =A 1\nvalue =x 1 =%ZZ\n";
    std::ofstream(hive_file("current_user"), std::ios::binary) << bad;
    HKEY key = nullptr;
    EXPECT_EQ(reg_open_key(HKEY_CURRENT_USER, "A", KEY_READ, &key), kErrBadDb);
    // Adding an unrelated key must fail as well, since saving it would mean writing over contents
    // that could not be read.
    EXPECT_EQ(reg_create_key(HKEY_CURRENT_USER, "B", KEY_ALL_ACCESS, &key), kErrBadDb);
    EXPECT_EQ(reg_set_value(HKEY_CURRENT_USER, "v", REG_SZ, "x", 2), kErrBadDb);
    EXPECT_EQ(read_file(hive_file("current_user")), bad);
}

TEST_F(Registry, MalformedFilesAreRefused) {
    const char* files[] = {
        "not a registry\n",
        "plate-registry 1\nvalue =x 1 =y\n",            // value before any key
        "plate-registry 1\nkey =A\n",                   // missing time
        "plate-registry 1\nkey =A 12x\n",               // bad number
        "plate-registry 1\nkey A 1\n",                  // field without '='
        "plate-registry 1\nkey =A 1\nvalue =x 1 =%4\n", // cut escape
        "plate-registry 1\nkey =A 1\nvalue =x 99999999999 =y\n",
        "plate-registry 1\nfoo\n",
    };
    fs::create_directories(folder_ + "/reg");
    for (const char* text : files) {
        // Truncating replaces the previous text, and each open must judge the new contents instead
        // of an earlier result.
        std::ofstream(hive_file("local_machine"), std::ios::binary | std::ios::trunc) << text;
        HKEY key = nullptr;
        EXPECT_EQ(reg_open_key(HKEY_LOCAL_MACHINE, "A", KEY_READ, &key), kErrBadDb) << text;
    }
}

// Runs `body` in a child process and returns its exit status.
template <class F> int in_child(F body) {
    const pid_t pid = fork();
    // _exit ends the child at once, so it does not return into the test or run the clean-up of the
    // parent's copy. A child ended by a signal gives -1, which no expected status equals.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Registry, AValueWrittenByOneProcessIsReadByAnother) {
    HKEY key = create(HKEY_LOCAL_MACHINE, "Shared");
    ASSERT_EQ(reg_set_value(key, "v", REG_SZ, "old", 4), 0u);
    // Reading before the child writes matters: the parent has now seen the old contents and must
    // notice the change through the handle it already holds.
    EXPECT_EQ(query(key, "v"), std::string("old\0", 4));

    // The codes 1 to 3 tell which step failed, since expectations recorded in the child would be
    // lost with it.
    const int status = in_child([] {
        HKEY k = nullptr;
        if (reg_open_key(HKEY_LOCAL_MACHINE, "Shared", KEY_ALL_ACCESS, &k) != 0) return 1;
        if (reg_set_value(k, "v", REG_SZ, "new", 4) != 0) return 2;
        return reg_close_key(k) == 0 ? 0 : 3;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(query(key, "v"), std::string("new\0", 4));

    // Now the other way round: the parent writes and a new child reads all 7 bytes, terminator
    // included.
    ASSERT_EQ(reg_set_value(key, "w", REG_SZ, "parent", 7), 0u);
    EXPECT_EQ(in_child([] {
                  HKEY k = nullptr;
                  if (reg_open_key(HKEY_LOCAL_MACHINE, "Shared", KEY_READ, &k) != 0) return 1;
                  char buf[16];
                  uint32_t size = sizeof buf;
                  if (reg_query_value(k, "w", nullptr, buf, &size) != 0) return 2;
                  return std::string(buf, size) == std::string("parent\0", 7) ? 0 : 3;
              }),
              0);
    reg_close_key(key);
}

TEST_F(Registry, ConcurrentWritersLoseNothing) {
    HKEY key = create(HKEY_CURRENT_USER, "Busy");
    reg_close_key(key);
    constexpr int kWriters = 3;
    constexpr int kEach = 25;
    std::vector<pid_t> children;
    // The writers are started before any is waited for, so that their writes can overlap.
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = fork();
        if (pid == 0) {
            HKEY k = nullptr;
            if (reg_open_key(HKEY_CURRENT_USER, "Busy", KEY_ALL_ACCESS, &k) != 0) _exit(1);
            for (int i = 0; i < kEach; ++i) {
                // Writer and index make each name unique, such as "w2_24", so no write replaces
                // another and a lost one lowers the count.
                const std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
                if (reg_set_value(k, name.c_str(), REG_DWORD, &i, 4) != 0) _exit(2);
            }
            // Without this the child would go on with the loop and fork writers of its own.
            _exit(0);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_EQ(reg_open_key(HKEY_CURRENT_USER, "Busy", KEY_READ, &key), 0u);
    // 3 writers with 25 values each: 75 names must have survived.
    EXPECT_EQ(values(key).size(), static_cast<size_t>(kWriters * kEach));
    reg_close_key(key);
}

} // namespace
