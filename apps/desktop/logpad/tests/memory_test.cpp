// The memory a search of a large log takes: a 50 MB log whose every line
// matches is searched, and the process's peak resident size grows by less
// than opening the log made it grow: the result pane, an edit pane like the
// text pane, holds the listed lines once, with no copy of the whole list
// beside them. A program of its own, so that no other test has raised the
// peak before it.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <fstream>
#include <string>

#include "logpad/settings.h"
#include "main_window.h"
#include "panes.h"
#include "platetest/temp.h"

using namespace logpad_ui;

namespace {

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS").
std::size_t StatusBytes(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::stoull(line.substr(field.size() + 1)) * 1024;
    return 0;
}

TEST(LogpadMemory, SearchingA50MBLogTakesLessThanOpeningIt) {
    platetest::TempDir dir;
    ::setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);
    logpad::SetDefaultIniPath(dir.path() + "/logpad default.ini");
    const std::string path = dir.path() + "/big.log";
    std::size_t size = 0;
    long lines = 0;
    {
        std::ofstream out(path, std::ios::binary);
        char line[128];
        while (size < std::size_t(50) << 20) {
            const int n = std::snprintf(line, sizeof line,
                                        "2026-12-15 10:%02ld:%02ld job %ld: error writing block "
                                        "%ld of the plate\r\n",
                                        lines / 60 % 60, lines % 60, lines / 100, lines);
            out.write(line, n);
            size += std::size_t(n);
            ++lines;
        }
    }

    MainWindow window{logpad::CommandLine{}};
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
    }
    const std::size_t start = StatusBytes("VmRSS");
    ChildFrame* f = window.OpenDocument(path);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Text()->document()->blockCount(), lines + 1) << "the whole log is in the pane";
    const std::size_t loaded = StatusBytes("VmHWM");
    // The peak is measured from here: "5" sets it back to the resident size.
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";
    }
    const std::size_t before = StatusBytes("VmRSS");
    ASSERT_LE(StatusBytes("VmHWM"), before + (std::size_t(8) << 20)) << "the peak starts here";

    f->FindInFile("error", logpad::kMatchCase | logpad::kWholeWords);
    ASSERT_EQ(f->Results()->RowCount(), lines + 1) << "every line and the summary";
    EXPECT_EQ(f->Results()->RowText(int(lines - 1)).left(10), QString::asprintf("%08ld: ", lines));
    const std::size_t peak = StatusBytes("VmHWM");
    ASSERT_GT(before, 0u);
    ASSERT_GT(loaded, start);
    EXPECT_LT(peak - before, loaded - start)
        << "peak " << peak / 1024 / 1024 << " MB, peak after opening " << loaded / 1024 / 1024
        << " MB, before opening " << start / 1024 / 1024 << " MB, resident once opened "
        << before / 1024 / 1024 << " MB, file " << size / 1024 / 1024 << " MB";

    // The pane search lists the same lines from the pane's text.
    f->FindInView("plate", logpad::kMatchCase | logpad::kWholeWords);
    EXPECT_EQ(f->Results()->RowCount(), lines);
    f->Results()->ActivateRow(int(lines / 2));
    EXPECT_EQ(f->Text()->textCursor().blockNumber(), lines / 2);
}

} // namespace
