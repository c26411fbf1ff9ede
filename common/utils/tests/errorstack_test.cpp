// Error objects and the process-wide error stack.
#include "KxErrorC.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"

using KxErrors::KxErrorT;

namespace {

// ToString hands out a char array that the caller owns. It needs delete[], while the default
// deleter of unique_ptr<char> would use plain delete.
struct TextDeleter {
    void operator()(char* text) const { delete[] text; }
};
using Text = std::unique_ptr<char, TextDeleter>;

// Copies the text into a std::string before the owning pointer frees the buffer. With clear set,
// the same call that reads the stack also empties it.
std::string StackText(bool clear) {
    Text text(KxErrorC::GetStack()->ToString(false, clear));
    return text.get();
}

// Splits at CR LF and drops the separators. For "a\r\nb\r\n" the ends are found at 1 and 4, start
// finishes at 6, which is the size, and the result is {"a", "b"}. The text of an empty stack ends
// in a bare LF, so it would fail the check below; pass only the text of a stack that has entries.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "every entry ends in CR LF";
    return lines;
}

// "At: hh:mm:ss.mmm on: dd/mm/yyyy, ERROR: 0x........ "
const std::string kStamp = R"(At: \d\d:\d\d:\d\d\.\d\d\d on: \d\d/\d\d/\d\d\d\d, ERROR: 0x)";

// The stack outlives a single test, so it is cleared on both sides: entries left by earlier code
// cannot change the counts here, and none leak into later tests.
class ErrorStack : public ::testing::Test {
protected:
    void SetUp() override { KxErrorC::ClearStack(); }
    void TearDown() override { KxErrorC::ClearStack(); }
    LogCapture capture_;
};

TEST_F(ErrorStack, EmptyStackSaysSo) {
    EXPECT_TRUE(KxErrorC::IsEmpty());
    EXPECT_EQ(KxErrorC::GetStack(), KxErrorC::NoError);
    EXPECT_EQ(StackText(false), "<Error Stack Empty>\n");
}

TEST_F(ErrorStack, ListsEntriesOldestFirstThenEmpties) {
    // The reason may be a plain string, a Kxstrstream or a Kxostrstream; this test pushes one
    // entry through each overload.
    EXPECT_EQ(KxErrorC::Stack("BallScrewC::Move", KxErrors::e_CommandTimedOut, "no answer"),
              KxErrors::e_NoError);
    Kxstrstream reason;
    reason << "laser " << 3 << " cold";
    EXPECT_EQ(KxErrorC::Stack("LaserC::Warm", KxErrors::e_MemoryAllocationFailed, reason),
              KxErrors::e_NoError);
    Kxostrstream out;
    out << "bar " << 2;
    // A null function name is accepted and printed as empty text, which is why the third pattern
    // below has two spaces after "FUNCTION:".
    EXPECT_EQ(KxErrorC::Stack(nullptr, KxErrors::e_BadMagicNumber, out), KxErrors::e_NoError);
    EXPECT_FALSE(KxErrorC::IsEmpty());

    const std::vector<std::string> lines = Lines(StackText(true));
    ASSERT_EQ(lines.size(), 3u);
    // kStamp ends in "0x", so each pattern goes on with the code as eight hex digits and later
    // repeats it in decimal: 0x7dd is 7*256 + 13*16 + 13 = 2013.
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex(kStamp + "000007dd Command timed out: 2013, in FUNCTION: "
                                      "BallScrewC::Move REASON: no answer")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex(kStamp + "000007d1 Memory allocation failed: 2001, in FUNCTION: "
                                      "LaserC::Warm REASON: laser 3 cold")))
        << lines[1];
    EXPECT_TRUE(std::regex_match(
        lines[2],
        std::regex(kStamp + "000007d2 Bad Magic Number: 2002, in FUNCTION:  REASON: bar 2")))
        << lines[2];

    EXPECT_TRUE(KxErrorC::IsEmpty());
    EXPECT_EQ(StackText(false), "<Error Stack Empty>\n");
    EXPECT_TRUE(capture_.Take().empty()) << "Stack does not log";
}

TEST_F(ErrorStack, ReadingWithoutClearingKeepsTheEntries) {
    // A null reason still makes an entry; its REASON text is simply empty.
    KxErrorC::Stack("A::B", KxErrors::e_CommandTimedOut, nullptr);
    EXPECT_EQ(Lines(StackText(false)).size(), 1u);
    const std::vector<std::string> again = Lines(StackText(false));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again[0].find("in FUNCTION: A::B REASON: "), std::string::npos);
}

TEST_F(ErrorStack, HandleIsCopiedOnceThanksToTheOnStackMark) {
    // The last argument is 0, so creating the handles writes nothing to the log.
    KxErrorC* older = KxErrorC::Error("Older::Fn", KxErrors::e_BadMagicNumber, "one", 0);
    KxErrorC* newer = KxErrorC::Error("Newer::Fn", KxErrors::e_CommandTimedOut, "two", 0);
    // Both directions are linked by hand, giving the chain older -> newer.
    older->SetNext(newer);
    newer->SetPrev(older);

    // Stacking starts at the given handle and does not go back to earlier ones, so older stays
    // unmarked. Stacking older afterwards reaches newer again through the chain, and only the mark
    // keeps it from being added twice.
    EXPECT_EQ(KxErrorC::Stack(newer), KxErrors::e_NoError);
    EXPECT_TRUE(newer->IsOnStack());
    EXPECT_FALSE(older->IsOnStack());
    EXPECT_EQ(KxErrorC::Stack(older), KxErrors::e_NoError); // adds only the older one
    EXPECT_EQ(KxErrorC::Stack(older), KxErrors::e_NoError); // adds nothing

    // Entries stand in the order they were stacked, not in the order the errors were created, so
    // newer comes first.
    const std::vector<std::string> lines = Lines(StackText(false));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Newer::Fn REASON: two"), std::string::npos);
    EXPECT_NE(lines[1].find("Older::Fn REASON: one"), std::string::npos);

    // The stack holds copies: the handles go, the stack stays readable.
    KxErrorC::DisposeHandle(older);
    EXPECT_EQ(Lines(StackText(true)).size(), 2u);
}

TEST_F(ErrorStack, StaticHandles) {
    EXPECT_EQ(KxErrorC::IsEmpty(nullptr), 1);
    EXPECT_EQ(KxErrorC::IsEmpty(KxErrorC::NoError), 1);
    EXPECT_EQ(KxErrorC::IsEmpty(KxErrorC::ErrCreateKxErr), 0);
    // NoError and ErrCreateKxErr are shared objects and are used again below, so disposing them
    // must leave them intact.
    KxErrorC::DisposeHandle(KxErrorC::NoError);
    KxErrorC::DisposeHandle(KxErrorC::ErrCreateKxErr);
    KxErrorC::DisposeHandle(nullptr);
    EXPECT_EQ(&KxErrorC::ToError(nullptr), KxErrorC::NoError);
    EXPECT_EQ(KxErrorC::Stack(KxErrorC::NoError), KxErrors::e_NoError);
    // Stacking this handle reports its own code as the result and adds no entry, as the IsEmpty
    // check after it shows.
    EXPECT_EQ(KxErrorC::Stack(KxErrorC::ErrCreateKxErr), KxErrors::e_FailedToCreateKxErrorHandle);
    EXPECT_TRUE(KxErrorC::IsEmpty());
}

TEST_F(ErrorStack, OneErrorAsText) {
    KxErrorC* error = KxErrorC::Error(nullptr, KxErrors::e_UnableToFindFile, nullptr, 0);
    EXPECT_EQ(&KxErrorC::ToError(error), error);
    EXPECT_EQ(error->ToHandle(), error);
    EXPECT_EQ(error->GetError(), KxErrors::e_UnableToFindFile);
    Text text(error->ToString(true, false));
    EXPECT_TRUE(std::regex_match(
        std::string(text.get()),
        std::regex(kStamp + "000003f6 Unable to find file: 1014, in FUNCTION:  REASON: \r\n")))
        << text.get();

    // The time is the local time of creation.
    plat::FileTime now = 0;
    // The error is stamped in local time, so the comparison must use local time too; UTC would be
    // off by the zone offset. File times count units of 100 ns, hence the division by 1e7.
    // Converting to double before subtracting lets a stamp later than now show up as a negative
    // age.
    plat::system_time_to_file_time(plat::local_time(), now);
    const double ageSeconds =
        (static_cast<double>(now) - static_cast<double>(error->GetErrorTime())) / 1e7;
    EXPECT_GE(ageSeconds, 0.0);
    EXPECT_LT(ageSeconds, 60.0);
    KxErrorC::DisposeHandle(error);
}

TEST_F(ErrorStack, ErrorLogsOnlyWithLogOne) {
    // The fourth argument chooses logging by its exact value: 2 stays silent just as 0 does, and
    // only 1 writes a line.
    KxErrorC::DisposeHandle(
        KxErrorC::Error("Clamp::Open", KxErrors::e_CommandTimedOut, "stuck", 2));
    EXPECT_TRUE(capture_.Take().empty());

    KxErrorC::DisposeHandle(
        KxErrorC::Error("Clamp::Open", KxErrors::e_CommandTimedOut, "stuck", 1));
    // The log line puts the decimal code straight after the function name, with no blank between
    // "Open" and "2013".
    EXPECT_EQ(capture_.Take(), std::vector<std::string>{" ERROR: Clamp::Open2013 Reason: stuck\n"});

    // A string stream's unread text is logged without being consumed.
    Kxstrstream reason;
    reason << "abc";
    char first = 0;
    // Moves the read position past 'a'. The log then shows "bc", what is left to read, while the
    // error object keeps "abc", what was written.
    reason >> first;
    KxErrorC* error = KxErrorC::Error("S::T", KxErrors::e_BadMagicNumber, reason, 1);
    EXPECT_EQ(capture_.Take(), std::vector<std::string>{" ERROR: S::T2002 Reason: bc\n"});
    std::string rest;
    reason >> rest;
    EXPECT_EQ(rest, "bc");
    Text text(error->ToString(true, false));
    EXPECT_NE(std::string(text.get()).find("REASON: abc\r\n"), std::string::npos)
        << "the object keeps everything written";
    KxErrorC::DisposeHandle(error);
}

TEST_F(ErrorStack, ManyThreadsPushingLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kEach = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kEach; ++i)
                KxErrorC::Stack("Worker::Run", KxErrors::e_CommandTimedOut, "busy");
        });
    }
    // Every worker has to finish before the count: 4 threads with 100 pushes each must give 400
    // entries.
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(Lines(StackText(true)).size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_TRUE(KxErrorC::IsEmpty());
}

// Covers the copy constructor, assignment and Clone. It works on handles alone and never touches
// the stack, so it needs no fixture.
TEST(ErrorObjects, CopiesOwnTheirTexts) {
    KxErrorC* original = KxErrorC::Error("Copy::Me", KxErrors::e_BadMagicNumber, "why", 0);
    KxErrorC copy(*original);
    KxErrorC assigned;
    assigned = *original;
    KxErrorC cloned;
    cloned.Clone(*original);
    const plat::FileTime time = original->GetErrorTime();
    // The original goes before the copies are read, so a copy that merely shared its text pointers
    // would now read freed memory.
    KxErrorC::DisposeHandle(original);

    for (KxErrorC* e : {&copy, &assigned, &cloned}) {
        EXPECT_EQ(e->GetError(), KxErrors::e_BadMagicNumber);
        EXPECT_EQ(e->GetErrorTime(), time);
        Text text(e->ToString(true, false));
        EXPECT_NE(std::string(text.get()).find("in FUNCTION: Copy::Me REASON: why\r\n"),
                  std::string::npos);
    }
}

TEST(Exceptions, CarryTheirCode) {
    try {
        throw KxExceptionC(KxErrors::e_CommandTimedOut);
    } catch (const KxExceptionC& e) {
        KxExceptionC copy(e);
        EXPECT_EQ(copy.GetError(), KxErrors::e_CommandTimedOut);
        // The exception converts implicitly to its error code, so a handler can use it where a
        // KxErrorT is expected.
        const KxErrorT code = copy;
        EXPECT_EQ(code, KxErrors::e_CommandTimedOut);
    }
}

} // namespace
