// The web host with the control's module against the stand-in engine: the
// queue page, commands, the file view, and requests from other sites.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "child.h"
#include "host.h"
#include "platetest/temp.h"
#include "platform/clock.h"

namespace fs = std::filesystem;

namespace {

// Builds one job line of the engine's queue file, its fields joined by "::". The seven given here
// end in "shown"; the caller adds the line break.
std::string Entry(int id, int queue, const std::string& name) {
    std::string line =
        std::to_string(id) + "::" + std::to_string(queue) + "::" + name + "::4::1::0::shown";
    // The index counts fields from 1, so 8 to 32 adds 25 zeros and brings the line to 32 fields.
    for (int i = 8; i <= 32; ++i)
        line += "::0";
    return line;
}

using webhosttest::Child;

// Gives each test its own home folder, engine and host on a free port. The paths are set in this
// process's environment, which both children inherit through fork and execv.
class WebHost : public ::testing::Test {
protected:
    // Files and environment come before the two starts, as a child keeps the environment it was
    // started with. A failed ASSERT here skips the test's body, but TearDown still runs.
    void SetUp() override {
        home_ = platetest::MakeTempFolder("webhost");
        fs::create_directories(home_ + "/queue");
        fs::create_directories(home_ + "/state");
        fs::create_directories(home_ + "/proof");
        platetest::WriteFile(home_ + "/Queues.cfg", "Proof::0::" + home_ + "/proof::202\r\n");
        platetest::WriteFile(home_ + "/proof/a.tif", "<raster & bytes>");
        // The literal is split because a hex escape takes every hex digit that follows it: "\x9C"
        // joined to "bersicht" would swallow the "be".
        platetest::WriteFile(home_ + "/proof/M\xC3\xBCller \xC3\x9C"
                                     "bersicht.tif",
                             "umlaut");
        // The tests search answers for the first eight characters of the second field, so a change
        // here must be made there too.
        platetest::WriteFile(home_ + "/Users.cfg", "admin::5f4dcc3b5aa765d61d8327deb882cf99");
        // Three jobs in queue 0: job 3 is a plain name whose file exists, job 4's name is markup,
        // and job 5's has characters beyond ASCII. The closing line has no line break.
        platetest::WriteFile(home_ + "/queue/engine.q",
                             Entry(3, 0, "a.tif") + "\n" +
                                 Entry(4, 0, "<img src=x onerror=alert(1)>.tif") + "\n" +
                                 Entry(5, 0,
                                       "M\xC3\xBCller \xC3\x9C"
                                       "bersicht.tif") +
                                 "\n" + "END OF QUEUE");
        platetest::WriteFile(home_ + "/scenario", "web\n");
        ::setenv("OstrelHOME", home_.c_str(), 1);
        ::setenv("PLATE_SPOOL_HOME", home_.c_str(), 1);
        ::setenv("PLATE_SIM_ENGINE_SCRIPT", (home_ + "/scenario").c_str(), 1);
        ::setenv("PLATE_SIM_ENGINE_RECORD", (home_ + "/record").c_str(), 1);
        ::unsetenv("WORKFLOWHOME");
        // PLATE_BIN_DIR must be set to the folder of Engine and webhost, since a std::string may
        // not be built from the null that getenv gives for an unset name.
        const std::string bin = std::getenv("PLATE_BIN_DIR");
        ASSERT_TRUE(engine_.Start({bin + "/Engine"}));
        // The host reads its options in pairs, so whatever HostArgs adds must also be a name
        // followed by a value.
        std::vector<std::string> args{bin + "/webhost", "--port", "0", "--features", "1"};
        for (const std::string& a : HostArgs())
            args.push_back(a);
        ASSERT_TRUE(host_.Start(args));
        // Waits for the host, which prints this line only after it has bound its port. If it exits
        // early the pipe ends, the line is empty and the next check fails.
        const std::string line = host_.Line();
        ASSERT_EQ(line.rfind("port ", 0), 0u) << line;
        // Skips the five characters of "port ": "port 40123" gives 40123.
        port_ = std::atoi(line.c_str() + 5);
    }
    // The processes are stopped before the folder they work in is removed. Stop returns at once
    // for a child that was never started, so this also serves after a SetUp that failed halfway.
    void TearDown() override {
        host_.Stop();
        engine_.Stop();
        fs::remove_all(home_);
    }

    // More host options for a derived fixture. SetUp calls it rather than a constructor, where the
    // override would not yet be in effect.
    virtual std::vector<std::string> HostArgs() const { return {}; }

    // Makes a new client, and so a new connection, for every request. The library fills in Host
    // with the address and port unless the headers give one; the result tests false when no answer
    // came.
    httplib::Result Get(const std::string& path, const httplib::Headers& headers = {},
                        int timeoutSec = 60) {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(timeoutSec, 0);
        return client.Get(path.c_str(), headers);
    }

    // The queue page once the host's link has reached the engine.
    std::string ConnectedPage() {
        std::string body;
        for (int i = 0; i < 40 && body.find("responding and running") == std::string::npos; ++i) {
            auto r = Get("/ostrelviewer.asp");
            if (r) body = r->body;
        }
        // This is the last page received even if the link never came up, so a test that depends on
        // the link must look for the text again.
        return body;
    }

    std::string home_;
    Child engine_, host_;
    int port_ = 0;
};

} // namespace

TEST(WebHostRules, SameSiteRequests) {
    const struct {
        std::string origin, referer, fetch;
        bool allowed;
    } cases[] = {
        {"", "", "", true},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/ostrelviewer.asp", "same-origin", true},
        {"", "", "none", true},
        {"http://evil.example", "", "", false},
        {"", "http://evil.example/page", "", false},
        {"", "http://127.0.0.1:8080.evil/", "", false},
        {"", "", "cross-site", false},
        {"", "", "same-site", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(webhost::SameSiteRequest("127.0.0.1:8080", c.origin, c.referer, c.fetch),
                  c.allowed)
            << c.origin << " " << c.referer << " " << c.fetch;
    // Characters of one, two, three and four UTF-8 bytes; the last needs a surrogate pair in
    // UTF-16, so both directions must handle pairs.
    EXPECT_EQ(webhost::Utf8(webhost::Utf16("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")),
              "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST_F(WebHost, QueuePageCommandsAndFiles) {
    // The first page may come before the host's link has reached the engine.
    std::string body;
    for (int i = 0; i < 40 && body.find("responding and running") == std::string::npos; ++i) {
        // Written unescaped into a quoted script string, this RefreshType would end the string and
        // run as script; the page is searched for it below.
        auto r = Get("/ostrelviewer.asp?RefreshType=Auto;');alert(1);//");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
        body = r->body;
        if (i == 0) {
            EXPECT_NE(r->get_header_value("Set-Cookie").find(" GMT; Path=/"), std::string::npos);
        }
    }
    EXPECT_NE(body.find("responding and running"), std::string::npos) << body;
    // The host runs with Features 1, so the page must carry command links, here the one that
    // suspends queue 0.
    EXPECT_NE(body.find("ctrl=SuspendTask&TaskID=0"), std::string::npos);
    // Job 4's name must be there in escaped form; the next check alone would also pass if the job
    // were missing from the page.
    EXPECT_NE(body.find("&lt;img src=x onerror=alert(1)&gt;.tif"), std::string::npos);
    EXPECT_EQ(body.find("<img src=x"), std::string::npos);
    EXPECT_EQ(body.find("');alert(1)"), std::string::npos);

    // A command from another site is refused; from the page it runs.
    const std::string suspend =
        "/ostrelviewercontrol/ostrelviewercontrol.asp?ctrl=SuspendFile&JobID=3";
    for (const httplib::Headers& h : {httplib::Headers{{"Origin", "http://evil.example"}},
                                      httplib::Headers{{"Sec-Fetch-Site", "cross-site"}},
                                      httplib::Headers{{"Referer", "http://evil.example/x"}}}) {
        auto r = Get(suspend, h);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403);
    }
    // Must come before the permitted request below, which puts this same text into the record.
    EXPECT_EQ(platetest::ReadFile(home_ + "/record").find("3;30;1;3;"), std::string::npos);
    auto r = Get(suspend, {{"Sec-Fetch-Site", "same-origin"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The engine writes the record in its own process, so the text may come after the answer: up
    // to 200 looks 10 ms apart, about 2 s.
    for (int i = 0; i < 200; ++i) {
        if (platetest::ReadFile(home_ + "/record").find("3;30;1;3;") != std::string::npos) break;
        plat::sleep_ms(10);
    }
    EXPECT_NE(platetest::ReadFile(home_ + "/record").find("web 3;30;1;3;empty1;empty2"),
              std::string::npos);

    // The file view shows queue files escaped, and nothing outside the spool.
    r = Get("/ostrelViewercontrol/ostrelViewercontrolView.asp?ctrl=ViewFile&JobID=3&filepath=" +
            home_ + "/proof&Ostrelfile=a.tif");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("<PRE>&lt;raster &amp; bytes&gt;</PRE>"), std::string::npos) << r->body;
    // Both parts climb: the folder ends in ".." and the name starts with "../". The answer must be
    // the view's error text.
    r = Get("/ostrelViewercontrol/ostrelViewercontrolView.asp?ctrl=ViewFile&JobID=3&filepath=" +
            home_ + "/proof/..&Ostrelfile=../../../etc/passwd");
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("Error: Failed to open file."), std::string::npos);

    r = Get("/ostrelimages/job.gif");
    ASSERT_TRUE(r);
    // rfind from position 0 matches only at the start, so this asks that the body begin with the
    // GIF signature.
    EXPECT_EQ(r->body.rfind("GIF89a", 0), 0u);
    // %2F is an encoded slash, so the path climbs only once it is decoded.
    r = Get("/Workflow/Workflow/..%2F..%2Fetc%2Fpasswd");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
}

TEST_F(WebHost, BrowserShowsOutsideTextsAsText) {
    const std::string chromium = "/usr/bin/chromium";
    if (::access(chromium.c_str(), X_OK) != 0) GTEST_SKIP() << "no chromium";
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) +
                            "/ostrelviewer.asp?RefreshType=Auto;');alert(1);//";
    // The link reaches the engine first, so the page is whole.
    for (int i = 0; i < 40; ++i) {
        auto r = Get("/ostrelviewer.asp");
        if (r && r->body.find("responding and running") != std::string::npos) break;
    }
    // Lies inside the test's home folder, so TearDown removes the browser's profile as well.
    const std::string profile = home_ + "/browser";
    const std::vector<std::string> common = {chromium,
                                             "--headless",
                                             "--no-sandbox",
                                             "--disable-gpu",
                                             "--no-first-run",
                                             "--user-data-dir=" + profile,
                                             "--virtual-time-budget=3000"};
    Child dump;
    auto args = common;
    args.push_back("--dump-dom");
    args.push_back(url);
    // Start uses execv without a shell, so the quote, brackets and semicolons in the URL reach the
    // browser unchanged.
    ASSERT_TRUE(dump.Start(args));
    std::string dom;
    char buf[4096];
    // Reads to the end of the output, as the page has many lines, and does so before waitpid: a
    // child blocked on a full pipe would never exit.
    for (ssize_t n; (n = ::read(dump.out, buf, sizeof buf)) > 0;)
        dom.append(buf, std::size_t(n));
    int status = 0;
    ::waitpid(dump.pid, &status, 0);
    // The child has been waited for, so its number may be given to another process; -1 makes a
    // later Stop do nothing.
    dump.pid = -1;
    ::close(dump.out);
    // Shows that the page was really rendered; on an empty dump the checks for absent text would
    // pass without meaning.
    ASSERT_NE(dom.find("OstrelJobStyle"), std::string::npos) << dom;
    // The job's name is text in its cell; no element came of it.
    EXPECT_NE(dom.find("&lt;img src=x onerror=alert(1)&gt;.tif"), std::string::npos);
    // The browser writes attributes with quotes when it dumps the page, so an element made from
    // the name would read this way and not as the name was typed.
    EXPECT_EQ(dom.find("<img src=\"x\""), std::string::npos);
    EXPECT_EQ(dom.find("');alert(1)"), std::string::npos);

    // A picture of the page, to be looked at (kept when PLATE_WEBHOST_SHOT names a file).
    if (const char* shot = std::getenv("PLATE_WEBHOST_SHOT"); shot && *shot) {
        Child picture;
        args = common;
        args.push_back("--window-size=1100,600");
        args.push_back(std::string("--screenshot=") + shot);
        args.push_back(url);
        ASSERT_TRUE(picture.Start(args));
        ::waitpid(picture.pid, &status, 0);
        picture.pid = -1;
        ::close(picture.out);
        EXPECT_TRUE(fs::exists(shot));
    }
}

TEST(WebHostRules, HostHeaderNamesTheListeningAddress) {
    const std::vector<std::string> allowed{"localhost", "spool.example"};
    const struct {
        const char* host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:8080", true},
        {"localhost:8080", true},
        {"LocalHost:8080", true},
        {"spool.example:8080", true},
        {"evil.example:8080", false},
        {"evil.example", false},
        {"127.0.0.1", false},
        {"127.0.0.1:8081", false},
        {"localhost:80", false},
        {"127.0.0.1:08080x", false},
        {"", false},
        {":8080", false},
        {"127.0.0.1.evil:8080", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(webhost::HostAllowed(c.host, 8080, allowed), c.allowed) << c.host;
    EXPECT_TRUE(webhost::HostAllowed("spool.example", 80, allowed));
    EXPECT_FALSE(webhost::HostAllowed("localhost:8080", 8080, {}));
}

// A page reached under another name (a rebound DNS name of another site) is
// refused whatever it asks; the users' file is never shown, under any name.
TEST_F(WebHost, ForeignHostsAreRefusedAndTheUsersFileIsNeverShown) {
    // The folder is the home itself, where Users.cfg lies, and each use appends a file name.
    const std::string view = "/ostrelViewercontrol/ostrelViewercontrolView.asp?ctrl=ViewFile&"
                             "JobID=3&filepath=" +
                             home_ + "&Ostrelfile=";
    for (const std::string& path :
         {std::string("/ostrelviewer.asp"),
          std::string("/ostrelviewercontrol/ostrelviewercontrol.asp?ctrl=SuspendFile&JobID=3"),
          view + "Users.cfg", std::string("/ostrelimages/job.gif")}) {
        // Origin names the same host as Host, so the two agree with each other and only the check
        // of Host against the listening address can refuse.
        auto r = Get(path, {{"Host", "evil.example:" + std::to_string(port_)},
                            {"Origin", "http://evil.example:" + std::to_string(port_)}});
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 421) << path;
        EXPECT_EQ(r->body.find("5f4dcc3b"), std::string::npos);
    }
    EXPECT_EQ(platetest::ReadFile(home_ + "/record").find("3;30;1;3;"), std::string::npos);
    // Users.cfg as it is, in another case and behind "./", then two more files that exist under
    // the home but are not a job's.
    for (const std::string& name :
         {std::string("Users.cfg"), std::string("users.cfg"), std::string("./Users.cfg"),
          std::string("queue/engine.q"), std::string("Queues.cfg")}) {
        auto r = Get(view + name);
        ASSERT_TRUE(r);
        // A file that cannot be shown is reported in the page's text, not by the status.
        EXPECT_EQ(r->status, 200);
        EXPECT_NE(r->body.find("Error: Failed to open file."), std::string::npos) << name;
        EXPECT_EQ(r->body.find("5f4dcc3b"), std::string::npos) << name;
    }
}

// A body larger than any the pages post is refused, and not kept.
TEST_F(WebHost, LargeBodiesAreRefused) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    client.set_write_timeout(60, 0);
    // 4 << 20 is 4194304 bytes, 64 times the default limit of 65536, which the host's command line
    // cannot change.
    auto r = client.Post("/unknown", std::string(4 << 20, 'x'), "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    // The same path with a body under the limit gets 404, so the 413 above came from the size.
    r = client.Post("/unknown", std::string(1000, 'x'), "application/octet-stream");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
}

// Names are shown as their characters in the page and in link values; the
// move page's pictures load from under the control's folder; commands say
// what they did.
TEST_F(WebHost, Utf8NamesMovePicturesAndCommandTexts) {
    const std::string page = ConnectedPage();
    ASSERT_NE(page.find("responding and running"), std::string::npos) << page;
    EXPECT_NE(page.find(">\r\nM\xC3\xBCller \xC3\x9C"
                        "bersicht.tif\r\n"),
              std::string::npos)
        << page;
    // The link value joins job number, folder and name with "^" and percent-encodes the name byte
    // by byte: C3 BC becomes %C3%BC and the space %20.
    EXPECT_NE(page.find("5^" + home_ + "/proof^M%C3%BCller%20%C3%9Cbersicht.tif"),
              std::string::npos);
    // Encoding the text twice would take the byte C3 for a character of its own and write it as C3
    // 83.
    EXPECT_EQ(page.find("\xC3\x83"), std::string::npos); // no doubly encoded text

    auto r = Get("/ostrelviewercontrol/ostrelviewercontrol.asp?ctrl=GetDestForMove&JobID=5");
    ASSERT_TRUE(r);
    const std::string move = r->body;
    int pictures = 0;
    for (std::size_t at = move.find("src=\""); at != std::string::npos;
         at = move.find("src=\"", at + 1)) {
        // The value starts 5 characters after the match, past src=", and runs to the next quote: a
        // match at 10 with the quote at 30 gives 15 characters from 15.
        std::string src = move.substr(at + 5, move.find('"', at + 5) - at - 5);
        // Resolved against the page's own folder, as a browser does.
        if (src[0] != '/') src = "/ostrelviewercontrol/" + src;
        auto picture = Get(src);
        ASSERT_TRUE(picture) << src;
        EXPECT_EQ(picture->status, 200) << src;
        EXPECT_EQ(picture->body.rfind("GIF89a", 0), 0u) << src;
        ++pictures;
    }
    // Without this, a page with no pictures would pass, as the loop would check nothing.
    EXPECT_GT(pictures, 0) << move;
    auto css = Get("/ostrelstyles.css");
    ASSERT_TRUE(css);
    EXPECT_NE(move.find("href=\"/ostrelstyles.css\""), std::string::npos);

    // The texts say that a command was sent, not what came of it: job 999 is not in the queue and
    // still gets the same wording.
    const struct {
        std::string query, text;
    } commands[] = {
        {"ctrl=DeleteFile&JobID=999", "Job 999: delete sent to Ostrel."},
        {"ctrl=SuspendFile&JobID=3", "Job 3: suspend sent to Ostrel."},
        {"ctrl=MoveFile&DestID=0&JobID=3", "Job 3: move to queue 0 sent to Ostrel."},
        {"ctrl=SuspendTask&TaskID=0", "Queue 0: suspend sent to Ostrel."},
    };
    for (const auto& c : commands) {
        r = Get("/ostrelviewercontrol/ostrelviewercontrol.asp?" + c.query);
        ASSERT_TRUE(r);
        EXPECT_NE(r->body.find(c.text), std::string::npos) << c.query << "\n" << r->body;
    }
}

class IdleWebHost : public WebHost {
protected:
    // Replaces the default 5 s, after which the host would close the idle connections and the test
    // would prove little.
    std::vector<std::string> HostArgs() const override { return {"--idle-timeout", "60"}; }
};

// Idle and half-open connections hold no page back: with forty of them open
// (idle ones kept for the host's 60 s idle time-out), a page and its files
// come within a wait well short of that time-out.
TEST_F(IdleWebHost, IdleConnectionsDoNotHoldPagesBack) {
    // Called for the wait alone, so that the engine link is up before the idle connections are
    // opened.
    ConnectedPage();
    std::vector<int> idle;
    // Forty stay below the default 64 workers, which leaves 24 for the pages even if every idle
    // connection holds one.
    for (int i = 0; i < 40; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        if (i % 2) { // half a request
            // No blank line ends the headers, so the host has to go on waiting for the rest of the
            // request.
            const char half[] = "GET /ostrelviewer.asp HTTP/1.1\r\nHost: 127.0.0.1";
            // The - 1 keeps the literal's closing null out of what is sent.
            ASSERT_GT(::send(fd, half, sizeof half - 1, 0), 0);
        }
        idle.push_back(fd);
    }
    for (const char* path :
         {"/ostrelviewer.asp", "/ostrelstyles.css", "/Ostrelupdate.js", "/ostrelimages/job.gif"}) {
        // 30 s is half the idle time-out, so a page that had to wait for an idle connection to
        // expire would fail here instead of passing late.
        auto r = Get(path, {}, 30);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
    }
    for (int fd : idle)
        ::close(fd);
}
