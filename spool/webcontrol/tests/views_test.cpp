// The web control's queue and move pages over a small spool home.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ostrel/Utf8.h"
#include "ostrel/Views.h"
#include "platetest/temp.h"

using namespace ostrel;
namespace fs = std::filesystem;

namespace {

// Turns a page into plain bytes so that the tests can search it with ordinary strings. Each UTF-16
// unit from 0x80 up becomes one '?', so the length in units stays the same, but different
// non-ASCII characters can no longer be told apart. A test about such characters has to compare
// the UTF-16 text itself.
std::string Narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s)
        out += c < 0x80 ? char(c) : '?';
    return out;
}

// Widens byte by byte and decodes no UTF-8, so it fits ASCII text only. Paths that may hold other
// characters go through Utf16 instead.
std::u16string W(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

// Builds one line of Queues.cfg. With the default of 4 fields the loop adds nothing:
// QueueLine("Proof", "/p") gives "Proof::1::/p::202" and CR LF. The picture is field 40, so it is
// dropped when fields is below 40, ends the line at exactly 40, and has "x" fields behind it above
// that.
std::string QueueLine(const std::string& name, const std::string& folder, int fields = 4,
                      const std::string& picture = "") {
    std::string line = name + "::1::" + folder + "::202";
    for (int i = 5; i <= fields; ++i)
        line += "::" + (i == 40 ? picture : "x");
    return line + "\r\n";
}

// Builds one job line of 17 fields. The queue is a position in Queues.cfg counted from 0, so with
// a single queue only 0 finds a row. The display text defaults to one blank, which keeps its field
// from being empty.
std::string JobLine(int id, int queue, const std::string& file, int state, int priority = 4,
                    const std::string& display = " ") {
    std::string line = std::to_string(id) + "::" + std::to_string(queue) + "::" + file +
                       "::" + std::to_string(priority) + "::2::" + std::to_string(state) +
                       "::" + display;
    // Fields 8 to 17 are ten zeros that the tests never look at; they only fill the line up.
    for (int i = 8; i <= 17; ++i)
        line += "::0";
    return line + "\r\n";
}

// Counts places where the part starts. The search goes on one character after each hit, so
// overlapping hits count too.
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Gives each test a spool home of its own and points the environment at it. The variables belong
// to the whole process, and TearDown leaves them as they are, so SetUp has to put both into a
// known state: a WORKFLOWHOME set by one test would otherwise change the links and pictures in the
// next. For the same reason these tests cannot run side by side in one process.
class Pages : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = platetest::MakeTempFolder("ostrelpages");
        fs::create_directories(home_ + "/state");
        fs::create_directories(home_ + "/queue");
        ::setenv("OstrelHOME", home_.c_str(), 1);
        ::unsetenv("WORKFLOWHOME");
    }
    void TearDown() override { fs::remove_all(home_); }

    // Writes the three files the pages are made from. A test with several cases calls it again
    // before each render. The jobs text gets its closing "END OF QUEUE" here, so callers pass job
    // lines only.
    void Files(const std::string& queues, const std::string& jobs, const std::string& sta = "") {
        platetest::WriteFile(home_ + "/Queues.cfg", queues);
        platetest::WriteFile(home_ + "/queue/engine.q", jobs + "END OF QUEUE");
        platetest::WriteFile(home_ + "/state/queues.sta", sta);
    }

    // Renders the queue page from start to end: the query is parsed first, then the page is
    // collected piece by piece through the writer. Each call uses a new CWorld, so nothing held
    // there from an earlier case can reach the next one after a test has changed files or
    // variables.
    std::string Main(ViewFlags flags, const std::string& query = "", int refreshMs = 0) {
        CWorld world;
        world.retryPauseMs = 1;
        ViewQuery q;
        ParseViewQuery(W(query), q);
        std::u16string out;
        RenderMainPage(
            world, [&](std::u16string_view t) { out += t; }, flags, q, refreshMs);
        return Narrow(out);
    }

    std::string home_;
};

} // namespace

// Keys are found in any case and also behind a leading '?'. Only a lower-case offset is cut out of
// the rest: "OFFSETX=-3" sets x to -3 and still stays in the text, while "offsetx=5" leaves just
// "a=b;". A bare "offsetx" counts as 0 and is cut out as well.
TEST(ViewQueryParse, KeysAndTheRest) {
    const struct {
        std::string query;
        int autoRefresh, x, y;
        std::string rest;
    } cases[] = {
        {"offsetx=10;offsety=20;RefreshType=Auto", 1, 10, 20, "RefreshType=Auto"},
        {"RefreshType=manualish;OFFSETX=-3", 0, -3, 0, "RefreshType=manualish;OFFSETX=-3"},
        {"?refreshtype=Auto;offsety=7", 1, 0, 7, "?refreshtype=Auto;"},
        {"a=b;offsetx=5", 0, 5, 0, "a=b;"},
        {"", 0, 0, 0, ""},
        {"offsetx", 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        ViewQuery q;
        ParseViewQuery(W(c.query), q);
        EXPECT_EQ(q.autoRefresh, c.autoRefresh) << c.query;
        EXPECT_EQ(q.offsetx, c.x) << c.query;
        EXPECT_EQ(q.offsety, c.y) << c.query;
        EXPECT_EQ(Narrow(q.rest), c.rest) << c.query;
    }
}

TEST_F(Pages, FirstRowCarriesTheWidths) {
    // Job 5 names queue 1, but there is only queue 0.
    Files(QueueLine("Proof", "/spool/proof"),
          JobLine(3, 0, "a.tif", 0) + JobLine(4, 0, "b.tif", 2) + JobLine(5, 1, "orphan.tif", 0));
    const std::string page = Main({});
    const std::string firstCell =
        "<td id=\"OstrelJobStyle\" title=\"/spool/proof\\a.tif\" width=\"";
    std::vector<std::string> widths;
    for (auto at = page.find(firstCell); at != std::string::npos;
         at = page.find(firstCell, at + 1)) {
        // Starts just behind the opening quote of the width and reads up to the next quote.
        const std::size_t from = at + firstCell.size();
        widths.push_back(page.substr(from, page.find('"', from) - from));
    }
    EXPECT_EQ(widths, (std::vector<std::string>{"10%", "10%", "250", "15%", "15%", "15%", "5%"}));
    // The tag closes right after the title, so the seven cells of the second row are shown to have
    // no width. State 2 is what gives this row the active style.
    EXPECT_EQ(Count(page, "<td id=\"OstrelJobActiveStyle\" title=\"/spool/proof\\b.tif\">\r\n"),
              7u);
    // The two hits are the first row's own, so no other cell on the page repeats that width.
    EXPECT_EQ(Count(page, "width=\"10%\""), 2u);
    // A job whose queue does not exist is on no row.
    EXPECT_EQ(page.find("orphan.tif"), std::string::npos);
    EXPECT_NE(page.find("copies: 2\r\n"), std::string::npos);
    EXPECT_NE(page.find("priority: Normal\r\n"), std::string::npos);
    // With a start of 0, rfind can only match at the very beginning, which makes this a test of
    // the page's first characters.
    EXPECT_EQ(page.rfind("<HEAD>\r\n", 0), 0u);
    EXPECT_NE(page.find("</SCRIPT>\r\n</BODY>\r\n"), std::string::npos);
}

TEST_F(Pages, LinksByFeaturesStateAndWorkflow) {
    // The folder has backslashes and the file name a blank, so that both conversions show: links
    // carry "D:/Spool/In" and "a%20b.tif".
    Files(QueueLine("Proof", "D:\\Spool\\In"), JobLine(7, 0, "a b.tif", 4));
    const std::string viewLink =
        "<a href='./ostrelViewercontrol/ostrelViewercontrolView.asp?ctrl=ViewFile&JobID=7&"
        "filepath=D:/Spool/In&Ostrelfile=a%20b.tif'>7</a>\r\n";
    const std::string requeue = "ctrl=RequeueFile&JobID=7'><img src=\"/ostrelimages/"
                                "jobcompleted.gif\" border=0 alt=\"Requeue\"";
    const std::string resume = "ctrl=ResumeFile&JobID=7'>";
    // One job in state 4 is drawn four ways. With neither flag its number is plain text. With the
    // first flag it gets control links, and its picture offers Requeue, or Resume once
    // WORKFLOWHOME is set. With the second flag only the number is a link, to the viewer.
    const struct {
        ViewFlags flags;
        bool workflow;
        std::vector<std::string> present, absent;
    } cases[] = {
        {{false, false},
         false,
         {"<img src=\"/ostrelimages/jobcompleted.gif\" width=16 height=17>7\r\n"},
         {"<a ", "show_links"}},
        {{true, false},
         false,
         {requeue,
          "<a onmousedown=\"show_links('7^D:/Spool/In^a%20b.tif');\" href='OstrelViewer.asp' "
          "title=\"Control?\">7</a>\r\n",
          "ctrl=SuspendTask&TaskID=0"},
         {resume, viewLink}},
        {{true, false}, true, {resume}, {requeue}},
        {{false, true},
         false,
         {"<img src=\"/ostrelimages/jobcompleted.gif\" width=16 height=17> " + viewLink},
         {"show_links", requeue}},
    };
    for (const auto& c : cases) {
        // Set or cleared for every case, because the last case follows one that sets the variable
        // and must not inherit it.
        if (c.workflow)
            ::setenv("WORKFLOWHOME", home_.c_str(), 1);
        else
            ::unsetenv("WORKFLOWHOME");
        const std::string page = Main(c.flags);
        for (const auto& p : c.present)
            EXPECT_NE(page.find(p), std::string::npos) << p << "\n" << page;
        for (const auto& a : c.absent)
            EXPECT_EQ(page.find(a), std::string::npos) << a;
        // Outside the links the folder keeps its backslashes.
        EXPECT_NE(page.find("D:\\Spool\\In\r\n"), std::string::npos);
    }
}

TEST_F(Pages, RefreshScript) {
    Files(QueueLine("Proof", "/p"), "");
    // A refresh time that is given wins, as 2500 does with Manual. Auto without a time falls back
    // to 5000 ms, and Manual without one gets no timer. The address in the timer carries the
    // query's rest, so the old offsets are not in it; they go into SetDocOffset, as 0,0 when the
    // query has none.
    const struct {
        std::string query;
        int refreshMs;
        std::string script; // empty: no timer at all
    } cases[] = {
        {"offsetx=10;offsety=20;RefreshType=Auto", 0,
         "SetDocOffset(10,20);\r\nscrollTo(GetDocOffsetX(),GetDocOffsetY());\r\n"
         "setTimeout(\"updateURL('ostrelviewer.asp','RefreshType=Auto')\", 5000);\r\n"},
        {"RefreshType=Manual", 2500,
         "SetDocOffset(0,0);\r\nscrollTo(GetDocOffsetX(),GetDocOffsetY());\r\n"
         "setTimeout(\"updateURL('ostrelviewer.asp','RefreshType=Manual')\", 2500);\r\n"},
        {"RefreshType=Manual", 0, ""},
    };
    for (const auto& c : cases) {
        const std::string page = Main({}, c.query, c.refreshMs);
        if (c.script.empty())
            EXPECT_EQ(page.find("setTimeout"), std::string::npos);
        else
            EXPECT_NE(page.find(c.script), std::string::npos) << page;
    }
}

TEST_F(Pages, OutsideTextsCannotAddMarkupOrScript) {
    // Queue name, folder, file name and display text each bring characters that mean something in
    // HTML, so each way onto the page is tried.
    Files(QueueLine("<b>Q</b>", "/spool/\"x\"%s"),
          JobLine(9, 0, "<img src=x onerror=alert(1)>.tif", 0, 4, "<script>alert(2)</script>"));
    // The query's tail would end the timer's string and start a call of its own if it were copied
    // in unchanged. The first flag is on so that the queue name also appears inside a link.
    const std::string page = Main({true, false}, "RefreshType=Auto;');alert(1);//");
    for (const char* injected : {"<img src=x", "<script>alert", "<b>Q", "');alert(1)", "\"x\""})
        EXPECT_EQ(page.find(injected), std::string::npos) << injected << "\n" << page;
    EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;.tif\r\n"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(2)&lt;/script&gt;\r\n"), std::string::npos);
    EXPECT_NE(page.find("title=\"Suspend Queue\">&lt;b&gt;Q&lt;/b&gt;</a>"), std::string::npos);
    // A "%s" in a folder is shown as it is, not taken as a template.
    EXPECT_NE(page.find("title=\"/spool/&quot;x&quot;%s\\"), std::string::npos);
    // Inside the timer's string of a string the quote is escaped twice: the
    // outer string gives back the inner escape, which gives back the quote.
    EXPECT_NE(page.find("'RefreshType=Auto;\\u005Cu0027);alert(1);//')"), std::string::npos)
        << page;
}

TEST_F(Pages, QueuePicturesAndStates) {
    fs::create_directories(home_ + "/Workflow");
    platetest::WriteFile(home_ + "/Workflow/Proof.GIF", "x");
    // It has a picture's name, so a lookup that asks only whether the path exists would pick it.
    // Plates must get the stock picture instead.
    fs::create_directories(home_ + "/Workflow/Plates.JPG"); // a folder, not a picture
    ::setenv("WORKFLOWHOME", home_.c_str(), 1);
    // Three queues but only two state lines: Proof goes with "1" and is shown running, Plates goes
    // with "2" and is shown suspended. Split has no line and is expected as suspended too. The
    // jobs use priority 9 and states 13 and 8, which no other test here does.
    Files(QueueLine("Proof", "/p", 40, "C:\\pics\\Proof.bmp") +
              QueueLine("Plates", "/q", 40, "Plates.bmp") + "Split::1::/s::101\r\n",
          JobLine(1, 0, "a.tif", 13, 9) + JobLine(2, 0, "b.tif", 8), "1\r\n2\r\n");
    const std::string page = Main({});
    // The queue's picture and its state picture are matched as one string, which ties the state to
    // the right queue.
    EXPECT_NE(page.find("<img src=\"/Workflow/Workflow/Proof.GIF\" width=32 height=32><td width "
                        "=1%><img src=\"/ostrelimages/runningblank.gif\""),
              std::string::npos);
    EXPECT_NE(page.find("<img src=\"/ostrelimages/targetsuspended.gif\" width=32 height=32><td "
                        "width =1%><img src=\"/ostrelimages/suspendedcone.gif\""),
              std::string::npos);
    EXPECT_NE(page.find("<img src=\"/ostrelimages/loadbalsuspended.gif\""), std::string::npos);
    EXPECT_EQ(Count(page, "<td id=\"OstrelTargetSuspendedStyle\" width=\"30%\">"), 6u);
    EXPECT_NE(page.find("???\r\n"), std::string::npos);
    EXPECT_NE(page.find("<tr id=\"OstrelJobSettlingStyle\">"), std::string::npos);
    EXPECT_NE(page.find("NewFile;Waiting to settle\r\n"), std::string::npos);
}

// The picture's name is its text less the last four characters and less any
// folder; a picture that ends its line counts its line end as one of them.
// So "Proof.bmp" ending a line (LF or CR LF) is looked up as "Proof.GIF",
// and in the middle of a line, where the configuration editor writes it
// (42 fields), as "ProofGIF".
TEST_F(Pages, QueuePictureNameCountsTheLineEnd) {
    fs::create_directories(home_ + "/Workflow");
    // Both names exist, so a wrong count of the line end shows the other picture instead of
    // falling back to the stock one.
    platetest::WriteFile(home_ + "/Workflow/Proof.GIF", "x");
    platetest::WriteFile(home_ + "/Workflow/ProofGIF", "x");
    ::setenv("WORKFLOWHOME", home_.c_str(), 1);
    // QueueLine ends in CR LF; erasing one character at size - 2 takes out the CR and keeps the
    // LF.
    auto lf = [](std::string line) {
        line.erase(line.size() - 2, 1);
        return line;
    };
    // At the end of a line "Proof.bmp" and its line end lose four characters, which leaves
    // "Proof." and gives "Proof.GIF". A doubled CR still counts as one line end. With 42 fields no
    // line end follows, so "Proof" is left and the dot is lost.
    const struct {
        const char* what;
        std::string line;
        const char* shown;
    } cases[] = {
        {"last field, CR LF", QueueLine("Proof", "/p", 40, "C:\\pics\\Proof.bmp"),
         "/Workflow/Workflow/Proof.GIF"},
        {"last field, LF", lf(QueueLine("Proof", "/p", 40, "C:\\pics\\Proof.bmp")),
         "/Workflow/Workflow/Proof.GIF"},
        {"last field, CR CR LF", QueueLine("Proof", "/p", 40, "C:\\pics\\Proof.bmp\r"),
         "/Workflow/Workflow/Proof.GIF"},
        {"editor's line", QueueLine("Proof", "/p", 42, "C:\\pics\\Proof.bmp"),
         "/Workflow/Workflow/ProofGIF"},
    };
    for (const auto& c : cases) {
        Files(c.line, "");
        const std::string page = Main({});
        EXPECT_NE(page.find(std::string("<img src=\"") + c.shown + "\" width=32 height=32>"),
                  std::string::npos)
            << c.what << "\n"
            << page;
    }
}

// An empty name is still looked up ("GIF" here). A text shorter than four
// characters (its line end counted) names no file and gives the target
// picture.
TEST_F(Pages, QueuePictureNamesThatComeOutEmpty) {
    fs::create_directories(home_ + "/Workflow");
    platetest::WriteFile(home_ + "/Workflow/GIF", "x");
    ::setenv("WORKFLOWHOME", home_.c_str(), 1);
    // The picture ends its line here, so "bmp" is four characters long and leaves an empty name,
    // to which "GIF" is added. "C:\pics\bmp" leaves only its folder, which is dropped, with the
    // same result. "bm" comes to three and is too short.
    const struct {
        const char* picture;
        const char* shown;
    } cases[] = {
        {"bmp", "/Workflow/Workflow/GIF"},
        {"C:\\pics\\bmp", "/Workflow/Workflow/GIF"},
        {"bm", "/ostrelimages/target.gif"},
        {"b", "/ostrelimages/target.gif"},
    };
    for (const auto& c : cases) {
        Files(QueueLine("Proof", "/p", 40, c.picture), "");
        const std::string page = Main({});
        EXPECT_NE(page.find(std::string("<img src=\"") + c.shown + "\" width=32 height=32>"),
                  std::string::npos)
            << c.picture << "\n"
            << page;
    }
}

// A workflow home with a name beyond ASCII (UTF-8, as every 8-bit text
// here) still holds the queues' pictures.
TEST_F(Pages, QueuePicturesUnderANonAsciiWorkflowHome) {
    // The literal is split because a hex escape takes in every hex digit that follows: without the
    // break the "c" of "cher" would become part of \xBC.
    const std::string workflow = home_ + "/B\xC3\xBC"
                                         "cher \xE2\x82\xAC";
    fs::create_directories(workflow + "/Workflow");
    platetest::WriteFile(workflow + "/Workflow/Proof.GIF", "x");
    ::setenv("WORKFLOWHOME", workflow.c_str(), 1);
    // Plates has no picture file in this home, so it shows that the stock picture is still used
    // when a lookup finds nothing.
    Files(QueueLine("Proof", "/p", 40, "C:\\pics\\Proof.bmp") +
              QueueLine("Plates", "/q", 40, "Plates.bmp"),
          "");
    const std::string page = Main({});
    EXPECT_NE(page.find("<img src=\"/Workflow/Workflow/Proof.GIF\" width=32 height=32>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("<img src=\"/ostrelimages/target.gif\" width=32 height=32>"),
              std::string::npos)
        << page;
}

TEST_F(Pages, MovePageAndNoQueues) {
    // No job lines are written: the move page takes job number 7 from its caller and only puts it
    // into the links.
    Files(QueueLine("Proof", "/p") + QueueLine("Plates", "/q"), "");
    CWorld world;
    world.retryPauseMs = 1;
    std::u16string out;
    RenderMovePage(
        world, [&](std::u16string_view t) { out += t; }, {true, false}, 7);
    const std::string page = Narrow(out);
    // The queue is given by its position, so 1 is Plates. The picture's link calls it DestID and
    // the name's link TaskID, and both must stay as they are.
    EXPECT_NE(page.find("<a href='./ostrelviewercontrol.asp?ctrl=MoveFile&DestID=1&JobID=7'><img "
                        "src=\"/ostrelimages/target.gif\" alt=\"Move File to this Queue\""),
              std::string::npos);
    EXPECT_NE(page.find("<a href='./ostrelviewercontrol.asp?ctrl=MoveFile&TaskID=1&JobID=7' "
                        "title=\"Move File to this Queue\">Plates</a>"),
              std::string::npos);
    EXPECT_EQ(page.find("<SCRIPT"), std::string::npos);
    // "</BODY>" and CR LF are nine characters, so nothing may follow them.
    EXPECT_EQ(page.substr(page.size() - 9), "</BODY>\r\n");

    // From here on the queue page is rendered without a queue file. The message names the file in
    // lower case, unlike the name the fixture writes.
    fs::remove(home_ + "/Queues.cfg");
    const std::string empty = Main({});
    EXPECT_NE(empty.find("There are no Ostrel targets in: " + home_ +
                         "/queues.cfg or file access denied, restart Ostrel and server.\r\n"),
              std::string::npos);
    EXPECT_NE(empty.find("<SCRIPT LANGUAGE=\"javascript\">\r\n<!--"), std::string::npos);

    // Without OstrelHOME the path is built from an empty home.
    ::unsetenv("OstrelHOME");
    // The variable stays unset after this; SetUp sets it again for the next test, and TearDown
    // removes the folder by home_, not by the variable.
    const std::string homeless = Main({});
    EXPECT_NE(homeless.find("There are no Ostrel targets in: /queues.cfg or file access denied, "
                            "restart Ostrel and server.\r\n"),
              std::string::npos);
}

// A spool home whose path is not ASCII is shown as it is named.
TEST_F(Pages, NoQueuesShowsAHomeThatIsNotAscii) {
    // This home is left without a queue file, so both pages have to print its path in their
    // message.
    const std::string home = home_ + "/M\xC3\xBCnchen \xE5\xB0\x81";
    fs::create_directories(home);
    ::setenv("OstrelHOME", home.c_str(), 1);
    // Compared as UTF-16, since Narrow would turn any wrong character into the same '?'. The two
    // bytes C3 BC must arrive as the single unit 00FC, and the three bytes E5 B0 81 as 5C01.
    const std::u16string expected = u"There are no Ostrel targets in: " + Utf16(home_) +
                                    u"/M\u00FCnchen \u5C01/queues.cfg or file access denied, "
                                    u"restart Ostrel and server.\r\n";
    const struct {
        const char* page;
        // The two render functions take different arguments, so each case wraps its own call in
        // one common form.
        std::function<void(CWorld&, const PageWriter&)> render;
    } cases[] = {
        {"queue page", [](CWorld& w, const PageWriter& p) { RenderMainPage(w, p, {}, {}, 0); }},
        {"move page", [](CWorld& w, const PageWriter& p) { RenderMovePage(w, p, {}, 7); }},
    };
    for (const auto& c : cases) {
        CWorld world;
        world.retryPauseMs = 1;
        std::u16string out;
        c.render(world, [&](std::u16string_view t) { out += t; });
        EXPECT_NE(out.find(expected), std::u16string::npos) << c.page << ": " << Narrow(out);
    }
}
