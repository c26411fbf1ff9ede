/*
 * Checks how a comms message is written to and read from a stream, and how shared comms objects
 * are locked, counted and deleted. A message has an XML form, used by default, and a
 * semicolon-separated text form, chosen by passing false to the constructor. The message tests
 * mostly send text through the stream operators and judge the outcome by the fields, GetLastError,
 * the stream state and the captured log. The shared-object tests use threads to compete for the
 * lock, and pointer objects whose attaching and detaching moves the reference count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>

#include "KxCommsMessage.h"
#include "log_capture.h"
#include "KxSharedComms.h"
#include "platform/sync.h"

namespace {

// The message is taken by non-const reference because writing can record an error in it, as the
// over-long text below does.
std::string Write(KxCommMsgC& m) {
    std::ostringstream os;
    os << m;
    return os.str();
}

TEST(CommsMessage, XmlFormWritesHexNumbersInOrder) {
    KxCommMsgC m;
    m.m_Code = 208;
    m.m_Val = 4;
    m.SetMessageString("1.5");
    m.SetQualifierString("mm");
    // Numbers are written in hexadecimal without a prefix, so 208 becomes d0.
    EXPECT_EQ(Write(m), "<KxCommMsgC m_Type=\"0\" m_Code=\"d0\" m_ID=\"0\" m_Val=\"4\" "
                        "m_pString=\"1.5\" m_pQualifier=\"mm\" />");
    m.m_Type = 31;
    // A negative number is written as its 32-bit two's complement pattern, so -2 becomes fffffffe.
    m.m_Val = -2;
    m.m_ID = 65535;
    EXPECT_NE(Write(m).find("m_Type=\"1f\" m_Code=\"d0\" m_ID=\"ffff\" m_Val=\"fffffffe\""),
              std::string::npos);
}

TEST(CommsMessage, XmlRoundTripKeepsNumbersAndAwkwardStrings) {
    // Mixes quotes and markup characters with control bytes and bytes above 0x7f, which need
    // different kinds of escape.
    const std::string awkward = std::string("q\"a&b<c>d'e\x01\x1f\x7f") + "\xE9\xFF end";
    KxCommMsgC out;
    out.m_Type = 31;
    out.m_Code = -7;
    out.m_ID = 513;
    // The lowest int is written as a subtraction because 2147483648 does not fit in an int.
    out.m_Val = -2147483647 - 1;
    out.SetMessageString(awkward.c_str());
    out.SetQualifierString("units; \"mm\"");
    const std::string text = Write(out);
    // 0xE9 is 233, or -23 as a signed char, and -23 + 65536 = 65513. Reading keeps the low 8 bits,
    // which gives 233 again.
    EXPECT_NE(text.find("&#65513;"), std::string::npos); // 0xE9 as its signed value + 65536
    EXPECT_NE(text.find("&#1;"), std::string::npos);
    // The apostrophe is written as it is; the reader does not know &apos; and refuses it.
    EXPECT_NE(text.find("'e"), std::string::npos);

    KxCommMsgC in;
    // White space before the object is skipped, and the text after it shows that the reader stops
    // at the object's end: the stream is still good, so it has not run into the end of the input.
    std::istringstream is("  \r\n" + text + " trailing");
    is >> in;
    EXPECT_EQ(in.GetLastError(), 0);
    EXPECT_TRUE(is.good());
    EXPECT_EQ(in.m_Type, 31);
    EXPECT_EQ(in.m_Code, -7);
    EXPECT_EQ(in.m_ID, 513);
    EXPECT_EQ(in.m_Val, -2147483647 - 1);
    EXPECT_EQ(std::string(in.GetMessageString()), awkward);
    EXPECT_STREQ(in.GetQualifierString(), "units; \"mm\"");

    // Copies are deep.
    KxCommMsgC copy(in);
    in.SetMessageString("changed");
    EXPECT_EQ(std::string(copy.GetMessageString()), awkward);
}

// Names and values are read whole, however long: a value longer than 65535
// bytes, written with an eight-character escape for each of its bytes, reads
// back as it was; a long element name is an unknown name.
TEST(CommsMessage, LongValuesAndNamesAreReadWhole) {
    std::string value(70000, '\xE9');
    // Different text at both ends makes a value that was cut or shifted show up in the comparison.
    value.replace(0, 5, "start");
    value.replace(value.size() - 3, 3, "end");
    KxCommMsgC out;
    out.m_Val = 9;
    out.SetMessageString(value.c_str());
    out.SetQualifierString(std::string(100000, 'q').c_str());
    const std::string text = Write(out);
    // Of the 70000 bytes 69992 are still 0xE9, and eight characters for each make 559936, above
    // the 524272 asked for here. This proves that the long path is really taken.
    ASSERT_GT(text.size(), 8u * 65534);

    KxCommMsgC in;
    std::istringstream is(text);
    is >> in;
    EXPECT_EQ(in.GetLastError(), 0);
    EXPECT_FALSE(is.fail());
    // Stops here on a null string, since building a std::string from a null pointer is undefined.
    ASSERT_NE(in.GetMessageString(), nullptr);
    EXPECT_EQ(std::string(in.GetMessageString()), value);
    ASSERT_NE(in.GetQualifierString(), nullptr);
    EXPECT_EQ(std::string(in.GetQualifierString()), std::string(100000, 'q'));
    EXPECT_EQ(in.m_Val, 9);

    KxCommMsgC named;
    std::istringstream longName("<" + std::string(70000, 'N') + " m_Val=\"1\" />");
    longName >> named;
    // The long name fails as a wrong object name, 2101, and the long attribute below as an unknown
    // one, 2006: the same codes that short names get.
    EXPECT_EQ(named.GetLastError(), 2101);
    KxCommMsgC attribute;
    std::istringstream longAttribute("<KxCommMsgC " + std::string(70000, 'a') + "=\"1\" />");
    longAttribute >> attribute;
    EXPECT_EQ(attribute.GetLastError(), 2006);
}

struct BadXml {
    const char* text;
    int code;
};

// Text that ends too early and malformed escapes share 33664, an attribute without a value gives
// 33665, a wrong element name 2101 (case matters) and an unknown attribute 2006. Rows 8 and 13 are
// used by index in the test below, so new rows belong at the end.
const BadXml kBadXml[] = {
    {"<KxCommMsgC/>", 33664},
    {"<KxCommMsgC />", 33664},
    {"<KxCommMsgC", 33664},
    {"<KxCommMsg m_Type=\"1\" />", 2101},
    {"<kxcommmsgc m_Type=\"1\" />", 2101},
    {"<KxCommMsgC m_Type />", 33665},
    {"<KxCommMsgC m_Type=\"1/>", 33664},
    {"<KxCommMsgC m_Type=\"1", 33664},
    {"<KxCommMsgC m_pString=\"&#65536;\" />", 33664},
    {"<KxCommMsgC m_pString=\"&#12x\" />", 33664},
    {"<KxCommMsgC m_pString=\"&apos;\" />", 33664},
    {"<KxCommMsgC m_pString=\"&quote;\" />", 33664},
    {"<KxCommMsgC m_pString=\"&;\" />", 33664},
    {"<KxCommMsgC m_Type=\"5\" m_Colour=\"red\" m_Code=\"6\" />", 2006},
};

TEST(CommsMessage, MalformedXmlFailsWithItsCodeAndFailsTheStream) {
    for (const auto& c : kBadXml) {
        KxCommMsgC m;
        std::istringstream is(c.text);
        is >> m;
        EXPECT_EQ(m.GetLastError(), c.code) << c.text;
        // fail() is also true when only the bad bit is set, so bad() is the stricter half of this
        // check.
        EXPECT_TRUE(is.fail() && is.bad()) << c.text;
    }
    // A malformed escape is logged as a value cut short, with the value read.
    {
        LogCapture capture;
        KxCommMsgC bad;
        std::istringstream is(kBadXml[8].text);
        is >> bad;
        EXPECT_TRUE(capture.Contains("KxCommMsgC::FromString(): unexpected object termination "
                                     "while reading parameter value: &#65536;"));
    }
    // Attributes before an unknown one are stored.
    KxCommMsgC m;
    // The row sets m_Type, then an unknown attribute, then m_Code. Reading stops at the unknown
    // one, so m_Type is 5 while m_Code keeps its 0.
    std::istringstream is(kBadXml[13].text);
    is >> m;
    EXPECT_EQ(m.m_Type, 5);
    EXPECT_EQ(m.m_Code, 0);
}

// Only a malformed escape and an unknown attribute are logged as errors; the
// other reading failures are plain lines.
TEST(CommsMessage, ReadingFailuresAreLoggedWithTheirOwnMark) {
    struct Case {
        const char* text;
        const char* line;
        // Tells whether the line directly follows the " ERROR: " mark. The same "while reading
        // parameter value" text occurs both ways: plain when the input runs out, marked when an
        // escape is malformed.
        bool error;
    } cases[] = {
        {"<KxCommMsgC", "unexpected object termination while reading object name: KxCommMsgC",
         false},
        {"<KxCommMsg m_Type=\"1\" />", "Invalid comms object name, expected: \"KxCommMsgC\"",
         false},
        {"<KxCommMsgC />", "unexpected object termination while reading parameter name: ", false},
        {"<KxCommMsgC m_Type />", "unexpected object termination while seeking parameter value.",
         false},
        {"<KxCommMsgC m_Type=\"1",
         "KxCommMsgC::FromString(): unexpected object termination while reading parameter value: 1",
         false},
        {"<KxCommMsgC m_pString=\"&#65536;\" />",
         "KxCommMsgC::FromString(): unexpected object termination while reading parameter value: "
         "&#65536;",
         true},
        {"<KxCommMsgC m_Colour=\"red\" />",
         "KxCommMsgC::StoreParameter(): Invalid parameter:", true},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so that a line logged by an earlier case is not taken for
        // this one's.
        LogCapture capture;
        KxCommMsgC m;
        std::istringstream is(c.text);
        is >> m;
        ASSERT_TRUE(capture.Contains(c.line)) << c.text;
        // The line is already known to be present, so this comparison decides only about its mark.
        EXPECT_EQ(capture.Contains(std::string(" ERROR: ") + c.line), c.error) << c.text;
    }
}

// A failed parse of the text form still hands over what the parse left in
// its buffers: the strings held before do not survive it.
TEST(CommsMessage, FailedTextParseReplacesTheStrings) {
    KxCommMsgC m(false);
    m.SetMessageString("old");
    m.SetQualifierString("older");
    // The qualifier does not fit its 2048-byte buffer; the string does.
    std::istringstream is("1;2;3;4;kept;" + std::string(3000, 'q'));
    is >> m;
    EXPECT_EQ(m.GetLastError(), KxErrors::e_BufferTooSmall);
    EXPECT_TRUE(is.fail());
    EXPECT_STREQ(m.GetMessageString(), "kept");
    // Null and not "older": the qualifier that did not fit is dropped, and the one held before is
    // not kept.
    EXPECT_EQ(m.GetQualifierString(), nullptr);
}

TEST(CommsMessage, EscapesAreUndone) {
    struct Case {
        // Placed inside m_pString with m_ID after it, so a correct m_ID shows that the reader
        // found the end of the value. An escape cut off by the closing quote is dropped without an
        // error, whereas a wrong character inside one fails.
        const char* value;
        const char* expected;
    } cases[] = {
        {"&#300;", ","},        // low 8 bits: 300 - 256 = 44
        {"&#65513;x", "\xE9x"}, // the widened byte
        {"a&quot;b&amp;c&lt;d&gt;e", "a\"b&c<d>e"},
        {"cut&#12", "cut"}, // the value ends inside an escape
        {"cut&am", "cut"},
        {"", ""},
    };
    for (const auto& c : cases) {
        KxCommMsgC m;
        std::istringstream is(std::string("<KxCommMsgC m_pString=\"") + c.value +
                              "\" m_ID=\"0x1F\"/>");
        is >> m;
        ASSERT_EQ(m.GetLastError(), 0) << c.value;
        // An empty value that was read is an empty string, not null, unlike SetMessageString("")
        // further down.
        ASSERT_NE(m.GetMessageString(), nullptr) << c.value;
        EXPECT_STREQ(m.GetMessageString(), c.expected) << c.value;
        // The reader accepts a 0x prefix, though the writer does not put one.
        EXPECT_EQ(m.m_ID, 0x1F);
    }
}

TEST(CommsMessage, TextFormBuildsAndParsesTheMessageText) {
    KxCommMsgC out(false);
    out.m_Type = 3;
    out.m_Code = 135;
    out.m_ID = 7;
    out.m_Val = 25;
    out.SetMessageString("/jobs/plate_000.txt");
    // The numbers are decimal here, and the last semicolon is followed by the qualifier, which is
    // empty.
    EXPECT_EQ(Write(out), "3;135;7;25;/jobs/plate_000.txt;");

    KxCommMsgC in(false);
    std::istringstream is("1;2;3;4;a;b;c");
    is >> in;
    EXPECT_EQ(in.GetLastError(), 0);
    EXPECT_EQ(in.m_Val, 4);
    EXPECT_STREQ(in.GetMessageString(), "a");
    // Only the first five semicolons separate fields; the rest of the line belongs to the
    // qualifier. A semicolon within the message string would therefore end that string early.
    EXPECT_STREQ(in.GetQualifierString(), "b;c");

    // Too long for the 256-byte text: nothing written, the code recorded.
    out.SetMessageString(std::string(300, 'x').c_str());
    EXPECT_EQ(Write(out), "");
    EXPECT_EQ(out.GetLastError(), 2113);

    // Longer input than any message is refused rather than cut.
    KxCommMsgC big(false);
    std::istringstream huge("1;2;3;4;" + std::string(10000, 'y'));
    huge >> big;
    EXPECT_EQ(big.GetLastError(), 124);
}

TEST(CommsMessage, EmptyStringsAndFormSwitch) {
    KxCommMsgC m;
    m.SetMessageString("");
    // Setting an empty string is the same as having none.
    EXPECT_EQ(m.GetMessageString(), nullptr);
    m.SetMessageString("x");
    m.Clear();
    EXPECT_EQ(m.GetMessageString(), nullptr);
    EXPECT_EQ(m.SetFormat(0), 1);
    EXPECT_EQ(m.SetFormat(5), 0);
}

} // namespace

// ---- shared communication objects ----------------------------------------------

namespace {

// Counts its own destruction so the tests see when auto-delete happened.
struct Tracked : KxCommObjectC {
    Tracked(std::atomic<int>& gone, bool autoDelete)
        : KxCommObjectC("tracked", autoDelete), gone_(gone) {}
    ~Tracked() override { ++gone_; }
    // The destructor writes to this counter, so it must outlive the object; the tests declare it
    // first.
    std::atomic<int>& gone_;
};

TEST(SharedComms, FirstLockCreatesTheMutexLockedAndItIsRecursive) {
    KxCommObjectC o("status");
    EXPECT_EQ(o.Lock("first", 0), 0);
    // The same thread gets the lock again at once, even with a time-out of 0, and the output below
    // still names "first" as the owner.
    EXPECT_EQ(o.Lock(0), 0);
    std::ostringstream os;
    os << o;
    EXPECT_NE(
        os.str().find("KxCommObjectC(\"status\") = { m_pCurrentOwnerName=first, m_nRefCount=0 "),
        std::string::npos);
    EXPECT_NE(os.str().find("m_bAutoDelete=false }"), std::string::npos);

    std::atomic<int> other{-1};
    std::thread t([&] { other = o.Lock("second", 0); });
    t.join();
    // The mutex is held by the main thread, so a wait of 0 ms ends at once with 2013.
    EXPECT_EQ(other.load(), 2013);

    // Nothing sets this event later, so it has to be signalled from the start. The waiting thread
    // then gives up with 2049 instead of using its 5000 ms.
    plat::Event kill(true, true);
    std::thread k([&] { other = o.Lock(5000, &kill); });
    k.join();
    EXPECT_EQ(other.load(), 2049);

    // Two locks were taken, so two unlocks are needed before the third one fails.
    EXPECT_EQ(o.Unlock(), 0);
    EXPECT_EQ(o.Unlock(), 0);
    EXPECT_NE(o.Unlock(), 0); // not held any more
}

TEST(SharedComms, TwoThreadsLockingAFreshObjectShareOneMutex) {
    for (int round = 0; round < 50; ++round) {
        // A new object each round makes both threads race for the first lock, which creates the
        // mutex. If each made its own, both could be inside at once.
        KxCommObjectC o;
        std::atomic<int> inside{0}, overlap{0};
        auto body = [&] {
            if (o.Lock(5000) != 0) return;
            // The thread that enters second would raise the count to 2 and record an overlap; the
            // yield gives it time to do so.
            if (++inside > 1) ++overlap;
            std::this_thread::yield();
            --inside;
            o.Unlock();
        };
        std::thread a(body), b(body);
        a.join();
        b.join();
        EXPECT_EQ(overlap.load(), 0);
    }
}

TEST(SharedComms, AutoDeleteObjectGoesWithTheLastPointer) {
    std::atomic<int> gone{0};
    // Not deleted by the test: the last Detach does it, so `shared` must not be used after that
    // and only `gone` is read.
    auto* shared = new Tracked(gone, true);
    KxCommObjectPtrC a, b;
    EXPECT_EQ(a.Attach(*shared), 0);
    EXPECT_EQ(b.Attach(*shared), 0);
    EXPECT_EQ(shared->GetReferenceCount(), 2);
    // Attaching again to the object already held is refused with 2104 and must not count twice, or
    // the object would outlive its last pointer.
    EXPECT_EQ(a.Attach(*shared), 2104);
    EXPECT_EQ(shared->GetReferenceCount(), 2);
    EXPECT_EQ(a.Detach(), 0);
    EXPECT_EQ(gone.load(), 0);
    EXPECT_EQ(b.Detach(), 0);
    EXPECT_EQ(gone.load(), 1);
    // Detaching a pointer that holds nothing succeeds and does not delete again.
    EXPECT_EQ(b.Detach(), 0);
}

TEST(SharedComms, WithoutAutoDeleteTheOwnerDeletes) {
    std::atomic<int> gone{0};
    {
        Tracked owned(gone, false);
        KxCommObjectPtrC p;
        EXPECT_EQ(p.Attach(owned), 0);
        EXPECT_EQ(p.Detach(), 0);
        EXPECT_EQ(gone.load(), 0);
        // Attaching to another object lets the first one go.
        Tracked other(gone, false);
        EXPECT_EQ(p.Attach(owned), 0);
        EXPECT_EQ(p.Attach(other), 0);
        EXPECT_EQ(owned.GetReferenceCount(), 0);
        EXPECT_EQ(other.GetReferenceCount(), 1);
        // `other` was declared after `p` and is destroyed before it, so the pointer has to let go
        // here.
        p.Detach();
    }
    // Each object was destroyed once, by leaving its scope and not by a Detach.
    EXPECT_EQ(gone.load(), 2);
}

} // namespace
