// The logged system calls (failures give their error with bit 0x20000000
// and one error line) and the small value types with their printers.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>

#include "SystemCalls.h"
#include "ValueTypes.h"
#include "engine_log_capture.h"
#include "platform/error.h"
#include "platform/sync.h"

using namespace KxErrors;

namespace {
// Expected texts are made with the same printer that the wrappers' lines are compared against, so
// the tests do not depend on the system's wording of a message.
std::string Text(uint32_t code) {
    std::ostringstream os;
    os << LastErrorC(code);
    return os.str();
}
// Formats an address as a stream does, which is the form the log lines carry and which differs
// between platforms.
std::string Ptr(const void* p) {
    std::ostringstream os;
    os << p;
    return os.str();
}
} // namespace

TEST(SystemCalls, FailuresCarryTheOperatingSystemBitAndOneLine) {
    EngineLogCapture capture;
    plat::Event stranger(true, false); // not made through the wrappers
    plat::Mutex mutex;
    // The calls are lambdas without captures, so they convert to plain function pointers. Each
    // receives both objects and uses the one its case needs.
    struct Case {
        const char* name;
        bool (*call)(plat::Event&, plat::Mutex&);
        uint32_t error;
        std::string line;
    };
    // The mutex cases pass a mutex where an event is needed, and the event cases pass an object
    // the wrappers did not make; both give 6. Releasing a mutex that this thread does not own
    // gives 288.
    const Case cases[] = {
        {"close",
         [](plat::Event& e, plat::Mutex&) {
             KxHandle h = &e;
             // CloseHandle takes the variable itself and clears it even when it fails. The lambda
             // therefore gives false, as the loop expects, only if the call failed and h became
             // null.
             const bool ok = CloseHandle("T::Close()", h);
             return ok || h != nullptr;
         },
         6, " ERROR: T::Close(): CloseHandle(" + Ptr(&stranger) + ") failed: " + Text(6) + "\n"},
        {"release", [](plat::Event&, plat::Mutex& m) { return ReleaseMutex("T::Release()", &m); },
         288,
         " ERROR: T::Release(): ReleaseMutex(" + Ptr(&mutex) + ") failed: " + Text(288) + "\n"},
        {"set", [](plat::Event&, plat::Mutex& m) { return SetEvent("T::Set()", &m); }, 6,
         " ERROR: T::Set(): SetEvent(" + Ptr(&mutex) + ") failed: " + Text(6) + "\n"},
        {"reset", [](plat::Event&, plat::Mutex& m) { return ResetEvent("T::Reset()", &m); }, 6,
         " ERROR: T::Reset(): ResetEvent(" + Ptr(&mutex) + ") failed: " + Text(6) + "\n"},
        {"resume", [](plat::Event& e, plat::Mutex&) { return ResumeThread("T::Resume()", &e); }, 6,
         " ERROR: T::Resume(): ResumeThread(" + Ptr(&stranger) + ") failed: " + Text(6) + "\n"},
        {"priority",
         [](plat::Event& e, plat::Mutex&) { return SetThreadPriority("T::Prio()", &e, 2); }, 6,
         " ERROR: T::Prio(): ::SetThreadPriority(" + Ptr(&stranger) + ", 2) failed: " + Text(6) +
             "\n"},
    };
    for (const Case& c : cases) {
        // Drops whatever is left from the case before, so that the count of one line belongs to
        // this call alone.
        EngineLogCapture::Take();
        EXPECT_FALSE(c.call(stranger, mutex)) << c.name;
        EXPECT_EQ(plat::last_error(), 0x20000000u | c.error) << c.name;
        // LastErrorC without an argument picks up the current last error. Its conversion must not
        // lose the 0x20000000 bit or change the code.
        EXPECT_EQ(static_cast<uint32_t>(static_cast<KxErrorT>(LastErrorC())), 0x20000000u | c.error)
            << c.name;
        const auto lines = EngineLogCapture::Take();
        // Must be an ASSERT, since lines[0] is read straight afterwards.
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].text, c.line) << c.name;
        EXPECT_EQ(lines[0].level, 0u) << c.name;
    }
}

TEST(SystemCalls, MadeObjectsWorkAndCloseOnce) {
    EngineLogCapture capture;
    // No name is given, so the wrapper makes one from the caller's text, "T::Make()_0x" and more,
    // and logs it.
    KxHandle mutex = CreateMutexA("T::Make()", nullptr, false, nullptr);
    ASSERT_NE(mutex, nullptr);
    EXPECT_TRUE(EngineLogCapture::Contains(" INFO: T::Make(): Mutex: T::Make()_0x"));
    KxHandle event = CreateEventA("T::Make()", nullptr, true, false, "Engine Event");
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(plat::last_error(), 0u);
    EngineLogCapture::Take();
    // The name exists already, so this opens the first event again. It returns the same handle,
    // yet it sets the last error to 183 and logs an error line, so a non-null result alone does
    // not mean a new object.
    KxHandle same = CreateEventA("T::Make()", nullptr, false, true, "Engine Event");
    EXPECT_EQ(same, event);
    EXPECT_EQ(plat::last_error(), 0x200000B7u); // 183 in its engine form
    const auto lines = EngineLogCapture::Texts();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              " ERROR: T::Make(): CreateEvent(0, false, true, Engine Event): " + Text(183) + "\n");

    // A wait of 0 ms succeeds because the mutex was made without an owner. The thread now owns it,
    // which the ReleaseMutex call below depends on.
    EXPECT_EQ(WaitForSingleObject("T::Wait()", mutex, 0, false), 0u);
    EXPECT_TRUE(ReleaseMutex("T::Wait()", mutex));
    EXPECT_TRUE(SetEvent("T::Wait()", event));
    EXPECT_TRUE(ResetEvent("T::Wait()", event));
    // Clears only the variable passed in. event holds the same address and stays usable, because
    // the object was opened twice and needs two closes.
    EXPECT_TRUE(CloseHandle("T::Close()", same));
    EXPECT_EQ(same, nullptr);
    EXPECT_TRUE(CloseHandle("T::Close()", event)); // the second open
    EXPECT_TRUE(CloseHandle("T::Close()", mutex));
    KxHandle none = nullptr;
    EngineLogCapture::Take();
    // Closing a null handle counts as success and logs nothing, so callers need not test for null
    // first.
    EXPECT_TRUE(CloseHandle("T::Close()", none));
    EXPECT_TRUE(EngineLogCapture::Take().empty());
}

TEST(SystemCalls, WaitTexts) {
    EngineLogCapture capture;
    plat::Event quiet(true, false);
    plat::Event other(true, false);
    // The last argument says whether a time-out is expected: with true it is returned without a
    // log line, with false it is logged as an error.
    EXPECT_EQ(WaitForSingleObject("T::W()", &quiet, 5, true), 0x102u);
    EXPECT_TRUE(EngineLogCapture::Take().empty());
    EXPECT_EQ(WaitForSingleObject("T::W()", &quiet, 5, false), 0x102u);
    // A null handle fails at once in spite of the endless limit. The line shows the handle as 0
    // and the limit as INFINITE.
    EXPECT_EQ(WaitForSingleObject("T::W()", nullptr, 0xFFFFFFFFul, false), 0xFFFFFFFFu);
    KxHandle both[2] = {&quiet, &other};
    EXPECT_EQ(WaitForMultipleObjects("T::W()", 2, both, false, 5, true), 0x102u);
    EXPECT_EQ(WaitForMultipleObjects("T::W()", 2, both, true, 5, false), 0x102u);
    other.set();
    // Any one object is enough here, and other is at index 1, so the result is 1. A satisfied wait
    // writes no line, which leaves three lines from the six waits.
    EXPECT_EQ(WaitForMultipleObjects("T::W()", 2, both, false, 5, false), 1u);
    const auto lines = EngineLogCapture::Texts();
    ASSERT_EQ(lines.size(), 3u);
    // A time-out is not a system failure, so the error shown with it is 0; the failed wait below
    // shows 6.
    EXPECT_EQ(lines[0], " ERROR: T::W(): WaitForSingleObject(" + Ptr(&quiet) +
                            ", 5) = WAIT_TIMEOUT, e=" + Text(0) + "\n");
    EXPECT_EQ(lines[1], " ERROR: T::W(): WaitForSingleObject(0, INFINITE) = WAIT_FAILED, e=" +
                            Text(6) + "\n");
    EXPECT_EQ(lines[2], " ERROR: T::W(): WaitForMultipleObjects([ " + Ptr(&quiet) + " " +
                            Ptr(&other) + "], WaitAll, 5) = WAIT_TIMEOUT, e=" + Text(0) + "\n");
}

namespace {
std::atomic<int> g_started{0};
// Adds the pointed-to number instead of just counting, so the final value of 1 also shows that the
// argument arrived intact.
void Started(void* arg) {
    g_started += *static_cast<int*>(arg);
}
} // namespace

TEST(SystemCalls, BeginThread) {
    EngineLogCapture capture;
    int one = 1;
    // A stack size of zero is refused before any thread starts. Had one started anyway, g_started
    // would end up as 2.
    EXPECT_EQ(BeginThread("T::Start()", &Started, 0, &one), kBeginThreadFailed);
    EXPECT_TRUE(EngineLogCapture::Contains(" ERROR: T::Start(): BeginThread(): Zero stack size"));
    const uintptr_t thread = BeginThread("T::Start()", &Started, 100, &one);
    ASSERT_NE(thread, kBeginThreadFailed);
    // Polls for up to 1000 * 5 ms = 5 s and stops as soon as the thread has run. The thread reads
    // one, a local of this test, so the test has to outlast that read.
    for (int i = 0; i < 1000 && g_started.load() == 0; ++i)
        plat::sleep_ms(5);
    EXPECT_EQ(g_started.load(), 1);
}

TEST(ValueTypes, Printers) {
    const auto text = [](auto value) {
        std::ostringstream os;
        os << value;
        return os.str();
    };
    // Thread ids are padded to at least four hexadecimal digits; longer ones are printed in full.
    EXPECT_EQ(text(ThreadIdC(0x1a)), "0x001a");
    EXPECT_EQ(text(ThreadIdC(0x12345)), "0x12345");
    // 1024 itself gets no short form, while 2048 does. The unit grows with the size: 3 * 1048576
    // is shown in M and 5 * 1073741824 in G.
    EXPECT_EQ(text(MemorySizeC(1024)), "1024");
    EXPECT_EQ(text(MemorySizeC(2048)), "2048 (2K)");
    EXPECT_EQ(text(MemorySizeC(3 * 1048576ull)), "3145728 (3M)");
    EXPECT_EQ(text(MemorySizeC(5368709120ull)), "5368709120 (5G)");
    EXPECT_EQ(text(WaitForObjectResultT(0xFFFFFFFFu)), "WAIT_FAILED");
    EXPECT_EQ(text(WaitForObjectResultT(0x102)), "WAIT_TIMEOUT");
    EXPECT_EQ(text(WaitForObjectResultT(3)), "WAIT_OBJECT_3");
    // Abandoned results start at 0x80, so 0x81 is object 1. Values outside the known ranges print
    // as "Bad" with the decimal number.
    EXPECT_EQ(text(WaitForObjectResultT(0x81)), "WAIT_ABANDONED_1");
    EXPECT_EQ(text(WaitForObjectResultT(0x80000000u)), "Bad (WaitForObjectResultT): 2147483648");
    const BinaryStringC one('\n');
    const BinaryStringC copy = one;
    EXPECT_EQ(text(copy), "<LF>");
    EXPECT_EQ(BinaryStringC().Length(), 0u);
    // A null pointer gives an empty string whatever length is passed with it.
    EXPECT_EQ(BinaryStringC(nullptr, 5).Length(), 0u);
    EXPECT_EQ(text(LastErrorC(2)), Text(2));
    // 77777 is 0x12fd1. The system has no text for it, so the printer shows the code and the error
    // of the failed lookup, both in hexadecimal.
    EXPECT_EQ(text(LastErrorC(77777)), "FormatMessage(12fd1) -> 13d");
    // The bit that marks the origin is taken off before the lookup, so the text is the same as for
    // the plain code 2.
    EXPECT_EQ(text(static_cast<KxErrorT>(0x20000002)), Text(2));
    // A run-time library code is the system's text of its number too.
    EXPECT_EQ(text(static_cast<KxErrorT>(0x40000002)), Text(2));
    EXPECT_EQ(text(static_cast<KxErrorT>(0x40000000u | 77777u)), "FormatMessage(12fd1) -> 13d");
    EXPECT_EQ(text(e_CommandTimedOut), std::string(KxErrToStr(e_CommandTimedOut)));
    // Zero must stay zero: adding the system bit to it would turn success into an error.
    EXPECT_EQ(static_cast<int32_t>(static_cast<KxErrorT>(LastErrorC(0))), 0);
}

TEST(ValueTypes, WhereTextsAndStreamHelpers) {
    const MakeFNC fn("BrakkaEepromC", "Shutter");
    char buffer[256];
    EXPECT_STREQ(fn.MakeFN("BrakkaEepromC()", buffer, sizeof(buffer)),
                 "BrakkaEepromC::BrakkaEepromC() (Shutter)");
    char tiny[1] = {'x'};
    // One byte has room only for the terminator. The cuts below follow the same rule: 8 bytes keep
    // 7 characters and 256 keep 255.
    EXPECT_STREQ(fn.MakeFN("F()", tiny, 1), "");
    char small[8];
    EXPECT_STREQ(fn.MakeFN("F()", small, sizeof(small)), "BrakkaE");
    const std::string longName(400, 'n');
    const MakeFNC cut(longName.c_str(), longName.c_str());
    EXPECT_EQ(std::string(cut.MakeFN("F()", buffer, sizeof(buffer))).size(), 255u);

    std::ostringstream os;
    // The stream is set up awkwardly on purpose. Inside the saver's scope 0xAB must print as 00ab,
    // with no base, upper case or '*' fill.
    os << std::showbase << std::uppercase;
    os.fill('*');
    {
        IoSaverC saver(os);
        os << std::setw(4) << 0xAB;
    }
    // The saver has put the old format back. If hexadecimal had remained, this would print an a
    // instead of 10.
    os << 10;
    EXPECT_EQ(os.str(), "00ab10");
    // The first Next() gives the first text, here empty, and later calls give the second, so no
    // separator leads or trails.
    ListSeparatorC sep("", ", ");
    std::string list;
    for (const char* item : {"a", "b", "c"})
        list += std::string(sep.Next()) + item;
    EXPECT_EQ(list, "a, b, c");
}

// Every byte value by its printed form, and the line ends that a long string
// gets once a line has reached 71 columns.
TEST(ValueTypes, BinaryStringPrinter) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string printed;
    };
    const std::string p71(71, 'x'), p70(70, 'x'), p29(29, 'y'), p9(9, 'y');
    // A line ends after the piece that brings it to 71 columns or more; a name in angle brackets
    // is never split. Exactly 71 characters therefore get a line end even with nothing behind
    // them. Strings holding a NUL in the middle are built with an explicit length, because a plain
    // literal would stop there.
    const Case cases[] = {
        {"empty", "", ""},
        {"mixed", std::string("A\0\xFF\n", 4), "A<NUL><ff><LF>"},
        {"first controls", std::string("\x01\x02\x03\x04\x05\x06\x07", 7),
         "<SOH><STX><ETX><EOT><ENQ><ACK><BEL>"},
        {"format controls", "\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F", "<BS><HT><LF><VT><FF><CR><SO><SI>"},
        {"link controls", "\x10\x11\x12\x13\x14\x15\x16\x17",
         "<DLE><DC1><DC2><DC3><DC4><NAK><SYN><ETB>"},
        {"separators", "\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F", "<CAN><EM><SUB><ESC><FS><GS><RS><US>"},
        {"printable edges and DEL", " ~\x7F", " ~<DEL>"},
        {"high bytes", "\x80\x9F\xA0\xFE", "<80><9f><a0><fe>"},
        {"80 printable", p71 + p9, p71 + "\n" + p9},
        {"100 printable", p71 + p29, p71 + "\n" + p29},
        {"exactly 71", p71, p71 + "\n"},
        // 70 columns, then a 5-column name: the line ends after the name.
        {"name across the edge", p70 + std::string(1, '\0') + "z", p70 + "<NUL>\nz"},
        // 68 + 4 = 72 columns: the line ends after the high byte.
        {"high byte across the edge", std::string(68, 'x') + "\xC3" + "z",
         std::string(68, 'x') + "<c3>\nz"},
        // Every line starts counting anew: 100 high bytes are 18 to a line.
        {"100 high bytes", std::string(100, '\xAB'),
         [] {
             std::string cell = "<ab>", line, out;
             // Each byte prints as 4 columns: 17 of them make 68, still below 71, and the 18th
             // makes 72 and ends the line. 100 bytes are thus 5 full lines of 18 and a rest of 10
             // without a line end.
             for (int i = 0; i < 18; ++i)
                 line += cell;
             for (int i = 0; i < 5; ++i)
                 out += line + "\n";
             for (int i = 0; i < 10; ++i)
                 out += cell;
             return out;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream os;
        // With these flags a printer that used the stream's format would write <FF>, but the table
        // expects <ff>.
        os << std::hex << std::uppercase; // the stream's own format plays no part
        os << BinaryStringC(c.bytes.data(), static_cast<unsigned>(c.bytes.size()));
        EXPECT_EQ(os.str(), c.printed);
        // The caller's flags must survive the printing.
        EXPECT_TRUE((os.flags() & std::ios::uppercase) != 0);
    }
    // Each string counts its own columns: two 40-column strings on one line.
    std::ostringstream twice;
    // Together they are 80 columns, so a count carried over from the first string would break the
    // line.
    const std::string p40(40, 'x');
    twice << BinaryStringC(p40.data(), 40) << BinaryStringC(p40.data(), 40);
    EXPECT_EQ(twice.str(), p40 + p40);
}
