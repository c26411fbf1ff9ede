// Text printing: the page layout on a scripted device, and a real print to
// PDF read back with pdftotext.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QFont>
#include <QPrinter>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../tests/log_capture.h"
#include "KxPrintText.h"
#include "platform/error.h"
#include "platetest/temp.h"

namespace {

// A device of fixed geometry that records what is drawn; any job call can
// be made to fail.
class ScriptedDevice : public KxPrintDeviceI {
public:
    // The default page gives round numbers: 400 high less two margins of 100 leaves 200, so at
    // most 20 lines of 10 fit between the margins.
    int lineHeight = 10;
    int height = 400; // 10 mm margins at 254 dpi: 100 each
    // Name of the job call that is to fail, spelled as the overrides below pass it to Call().
    std::string failAt;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
    std::vector<std::string> headers, footers;
    bool aborted = false;

    int PhysicalOffsetX() override { return 0; }
    int PhysicalOffsetY() override { return 0; }
    int HorzRes() override { return 300; }
    int VertRes() override { return height; }
    int LogPixelsY() override { return 254; }
    int LineHeight() override { return lineHeight; }
    // Records the call first and fails it afterwards, so a failing step still appears in calls.
    // The last error is set because the printer builds its return code from it.
    bool Call(const char* name) {
        calls.push_back(name);
        if (failAt == name) {
            plat::set_last_error(plat::kErrNotReady);
            return false;
        }
        return true;
    }
    bool StartDoc(const char*, const char*) override { return Call("StartDoc"); }
    bool StartPage() override { return Call("StartPage"); }
    bool EndPage() override { return Call("EndPage"); }
    bool EndDoc() override { return Call("EndDoc"); }
    void AbortDoc() override { aborted = true; }
    // Each 30 characters take one line.
    int MeasureText(const std::string& text, const KxRect&) override {
        // Rounds up to whole lines: 75 characters give (75 + 29) / 30 = 3. An empty text would
        // come to 0, so the result is held at one line.
        return lineHeight * std::max<int>(1, int((text.size() + 29) / 30));
    }
    void DrawText(const std::string& text, const KxRect&) override { lines.push_back(text); }
    // Headers and footers arrive through the same call and are told apart by position alone: a
    // rectangle that starts at the top edge is the header.
    void DrawCentredLine(const std::string& text, const KxRect& r) override {
        (r.top == 0 ? headers : footers).push_back(text);
    }
};

std::string TempFolder() {
    return platetest::MakeTempFolder("print");
}

} // namespace

TEST(PrintLayout, ThreeShortLinesMakeOnePage) {
    ScriptedDevice dc;
    KxPrintTextC printer;
    ASSERT_EQ(printer.PrintText2("one\ntwo\r\nthree", &dc, "report.txt", nullptr),
              KxErrors::e_NoError);
    // In text handed over directly, CR and LF each end a line, so the pair after "two" yields an
    // empty line. Another empty line is drawn after the last one.
    EXPECT_EQ(dc.lines, (std::vector<std::string>{"one", "two", "", "three", ""}));
    EXPECT_EQ(dc.headers, std::vector<std::string>{"report.txt"});
    EXPECT_EQ(dc.footers, std::vector<std::string>{"Page: 1"});
    EXPECT_EQ(dc.calls, (std::vector<std::string>{"StartDoc", "StartPage", "EndPage", "EndDoc"}));
}

TEST(PrintLayout, PagesRunOnWithoutLosingLinesAndLongLinesWrap) {
    ScriptedDevice dc;
    std::string text;
    for (int i = 1; i <= 40; ++i)
        text += "line " + std::to_string(i) + "\n";
    // 75 characters at 30 to a line, so this one is measured as three lines.
    text += std::string(75, 'x') + "\n"; // three lines high
    KxPrintTextC printer;
    ASSERT_EQ(printer.PrintText2(text.c_str(), &dc, nullptr, nullptr), KxErrors::e_NoError);
    std::vector<std::string> printed;
    for (const auto& l : dc.lines)
        if (!l.empty()) printed.push_back(l);
    // The long line counts once: it is measured three lines high but still drawn by a single
    // DrawText call, which gives 40 + 1 texts.
    ASSERT_EQ(printed.size(), 41u);
    for (int i = 1; i <= 40; ++i)
        EXPECT_EQ(printed[std::size_t(i - 1)], "line " + std::to_string(i));
    // 40 single lines and one of three make 43 line heights. With at most 20 to a page, that needs
    // three pages or more.
    ASSERT_GE(dc.footers.size(), 3u);
    for (std::size_t p = 0; p < dc.footers.size(); ++p)
        EXPECT_EQ(dc.footers[p], "Page: " + std::to_string(p + 1));
    EXPECT_EQ(dc.headers.size(), dc.footers.size());
    // A null document name: a unique name in the temporary folder, kept for
    // the print only.
    const std::string prefix = std::string(P_tmpdir) + "/file";
    // rfind with position 0 tests only the start of the string, so this checks that the name
    // begins with the prefix.
    EXPECT_EQ(dc.headers[0].rfind(prefix, 0), 0u) << dc.headers[0];
    EXPECT_GT(dc.headers[0].size(), prefix.size());
    // access() returns 0 for an existing file; any other result shows that the file behind the
    // name has gone by the time the print returns.
    EXPECT_NE(::access(dc.headers[0].c_str(), F_OK), 0) << "left behind: " << dc.headers[0];
    ScriptedDevice second;
    ASSERT_EQ(printer.PrintText2("a", &second, nullptr, nullptr), KxErrors::e_NoError);
    ASSERT_FALSE(second.headers.empty());
    EXPECT_NE(second.headers[0], dc.headers[0]);
}

TEST(PrintLayout, AReportPrintsTheSameLinesWhateverItsLineEnds) {
    // A file is read as text: CR LF line ends print as many lines as LF ones,
    // and as many pages.
    const std::string folder = TempFolder();
    std::vector<std::string> lines;
    for (int i = 0; i < 40; ++i)
        lines.push_back("line " + std::to_string(i));
    struct Case {
        const char* what;
        const char* end;
    } cases[] = {{"LF", "\n"}, {"CR LF", "\r\n"}};
    std::vector<std::vector<std::string>> printed;
    std::vector<std::vector<std::string>> pages;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder + "/report.txt";
        {
            // Binary mode writes the line ends exactly as the case gives them, with no translation
            // on the way to the file.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            for (const auto& l : lines)
                out << l << c.end;
        }
        ScriptedDevice dc;
        KxPrintTextC printer;
        ASSERT_EQ(printer.PrintText(path.c_str(), &dc, nullptr), KxErrors::e_NoError);
        printed.push_back(dc.lines);
        pages.push_back(dc.footers);
    }
    EXPECT_EQ(printed[1], printed[0]);
    EXPECT_EQ(pages[1], pages[0]);
    std::vector<std::string> expected = lines;
    // The empty line that closes each print, as in the test with three short lines.
    expected.push_back("");
    EXPECT_EQ(printed[0], expected);
    // rmdir removes only an empty folder, so the report has to go first.
    std::remove((folder + "/report.txt").c_str());
    rmdir(folder.c_str());
}

// An abort stops the print before its next line and leaves the document
// open: neither its end nor an abort of the job is asked for.
TEST(PrintLayout, AnAbortStopsBeforeTheNextLineAndLeavesTheDocumentOpen) {
    // Sets the abort event from inside the first DrawText. No second thread is involved, so the
    // point of the abort is the same in every run: "a" has been drawn and "b" has not.
    struct AbortingDevice : ScriptedDevice {
        KxPrintTextC* printer = nullptr;
        void DrawText(const std::string& text, const KxRect& r) override {
            ScriptedDevice::DrawText(text, r);
            printer->GetAbortEvent().set();
        }
    } dc;
    KxPrintTextC printer;
    // Must be set before the print starts, as DrawText goes through this pointer.
    dc.printer = &printer;
    // An abort is not an error to the caller: the print still returns e_NoError.
    EXPECT_EQ(printer.PrintText2("a\nb\nc\n", &dc, "x", nullptr), KxErrors::e_NoError);
    EXPECT_EQ(dc.lines, std::vector<std::string>{"a"});
    EXPECT_FALSE(dc.aborted);
    EXPECT_EQ(std::count(dc.calls.begin(), dc.calls.end(), "EndDoc"), 0);
}

TEST(PrintLayout, FailuresAreReportedAndTheJobAbandoned) {
    // Each step of the job fails in turn. The system's error code comes back with 0x20000000 set
    // on top, so a caller can tell it from the printer's own codes such as 2117.
    for (const char* step : {"StartDoc", "StartPage", "EndPage", "EndDoc"}) {
        ScriptedDevice dc;
        dc.failAt = step;
        KxPrintTextC printer;
        EXPECT_EQ(printer.PrintText2("a\nb\n", &dc, "x", nullptr),
                  KxErrors::KxErrorT(0x20000000 | plat::kErrNotReady))
            << step;
        // When StartDoc itself fails there is no job yet, so AbortDoc is expected only for the
        // three later steps.
        EXPECT_EQ(dc.aborted, std::string(step) != "StartDoc") << step;
    }
    ScriptedDevice tall;
    // A line of 500 cannot fit on a page of 400. That is found out before StartDoc, so no job call
    // is made at all.
    tall.lineHeight = 500;
    KxPrintTextC printer;
    EXPECT_EQ(printer.PrintText2("a", &tall, "x", nullptr), KxErrors::KxErrorT(2117));
    EXPECT_TRUE(tall.calls.empty());
    // No device has no room for a line.
    EXPECT_EQ(printer.PrintText2("a", nullptr, "x", nullptr), KxErrors::KxErrorT(2117));
}

// A file that cannot be opened, or that opens but cannot be read (a folder),
// is an open failure: its log line, 1001 and nothing printed.
TEST(PrintLayout, AFileThatCannotBeReadIsAnOpenFailure) {
    const std::string folder = TempFolder();
    const std::string missing = folder + "/no/such/file.txt";
    // The path pointers belong to the strings missing and folder above, which have to outlive this
    // table. A null path is logged as "(null)".
    const struct {
        const char* name;
        const char* path;
        std::string logged;
    } cases[] = {
        {"missing", missing.c_str(), missing},
        {"folder", folder.c_str(), folder},
        {"no name", nullptr, "(null)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created before the print so that it is in place when the error line is logged.
        LogCapture capture;
        ScriptedDevice dc;
        KxPrintTextC printer;
        EXPECT_EQ(printer.PrintText(c.path, &dc, nullptr), KxErrors::KxErrorT(1001));
        EXPECT_TRUE(dc.calls.empty());
        EXPECT_TRUE(dc.lines.empty());
        EXPECT_TRUE(
            LogCapture::Contains(" ERROR: KxPrintTextC::PrintText(): failed to open: " + c.logged));
    }
    rmdir(folder.c_str());
}

TEST(PrintToPdf, EveryLineAndAPageFooterOnEachPage) {
    const std::string folder = TempFolder();
    ASSERT_FALSE(folder.empty());
    const std::string source = folder + "/report.txt", pdf = folder + "/report.pdf",
                      txt = folder + "/report.out";
    {
        // The inner block closes the stream, so all 200 lines are in the file before the printer
        // reads it.
        std::ofstream out(source);
        for (int i = 1; i <= 200; ++i)
            out << "Line " << i << " of the calibration report\n";
    }
    QPrinter qprinter(QPrinter::HighResolution);
    QFont font("Monospace", 10);
    KxQtPrintDeviceC device(qprinter, font);
    KxPrintTextC printer;
    ASSERT_EQ(printer.PrintText(source.c_str(), &device, pdf.c_str()), KxErrors::e_NoError);

    // Needs pdftotext on the path; a missing tool gives a non-zero status and stops the test here.
    ASSERT_EQ(std::system(("pdftotext -layout '" + pdf + "' '" + txt + "'").c_str()), 0);
    std::ifstream in(txt);
    std::stringstream all;
    all << in.rdbuf();
    std::vector<std::string> pages;
    std::string page;
    for (char c : all.str()) {
        // pdftotext ends every page with a form feed, so each one closes the page collected so
        // far.
        if (c == '\f') {
            pages.push_back(page);
            page.clear();
        } else {
            page += c;
        }
    }
    // What follows the last form feed counts as a page only if it holds more than blanks and
    // newlines; otherwise the page count would be one too high.
    if (page.find_first_not_of(" \n") != std::string::npos) pages.push_back(page);
    ASSERT_GE(pages.size(), 2u);
    for (std::size_t p = 0; p < pages.size(); ++p) {
        EXPECT_NE(pages[p].find("Page: " + std::to_string(p + 1)), std::string::npos)
            << "page " << p + 1;
        EXPECT_NE(pages[p].find("report.txt"), std::string::npos) << "page " << p + 1;
    }
    const std::string text = all.str();
    for (int i = 1; i <= 200; ++i)
        EXPECT_NE(text.find("Line " + std::to_string(i) + " of the calibration report"),
                  std::string::npos)
            << i;
    (void)!std::system(("rm -rf '" + folder + "'").c_str());
}

TEST(PrintToPdf, AnOutputThatCannotBeWrittenIsAnError) {
    QPrinter qprinter(QPrinter::HighResolution);
    KxQtPrintDeviceC device(qprinter, QFont("Monospace", 10));
    KxPrintTextC printer;
    const KxErrors::KxErrorT err =
        printer.PrintText2("text", &device, "doc", "/no/such/folder/out.pdf");
    EXPECT_NE(err, KxErrors::e_NoError);
    // Only the bit that marks a system error is checked. The code in the lower bits is left open,
    // as it depends on how the output failed.
    EXPECT_EQ(uint32_t(err) & 0x20000000u, 0x20000000u);
}
