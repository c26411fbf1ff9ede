// "Preferences.cfg": the spool system's global settings, "KEY value" lines
// between comments.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "key_lines.h"
#include "spool/fields.h"
#include "spoolcfg/files.h"

namespace spoolcfg {

// SpoolerGlobals::ripRow is an index into this table, or -1 when the masks fit no row. The file
// stores the masks and not the index, so a changed mask here makes files with the old masks read
// as self-defined ones.
const std::array<RipRow, 2> kRipRows = {{
    {"Quillon RIP (V4.5 or V5.0 with sep numbers)", "01>011.TIF", "00>100.TIF"},
    {"Quillon RIP (V4.1 or V5.0 without sep numbers)", "1>011.TIF", "0>100.TIF"},
}};

namespace {

// Any other word, such as "YES" or "1", reads as false.
bool IsTrue(std::string_view value) {
    return spool::EqualsNoCase(value, "TRUE");
}

const char* TrueFalse(bool v) {
    return v ? "TRUE" : "FALSE";
}

// A path that already begins with a quote is left alone, so reading and saving again and again
// does not pile up quotes.
std::string Quoted(std::string_view path) {
    if (!path.empty() && path[0] == '"') return std::string(path);
    return "\"" + std::string(path) + "\"";
}

bool MasksMatch(const RipRow& row, const SpoolerGlobals& g) {
    return spool::EqualsNoCase(row.jobMask, g.groupMask) &&
           spool::EqualsNoCase(row.colourMask, g.sepIdMask);
}

} // namespace

// Brings ripRow in line with the two masks. The current row stays if it still fits; otherwise the
// first row whose masks both match is taken, letter case ignored. The masks "1>011.tif" and
// "0>100.tif" give row 1; one mask from each row gives -1.
void MatchRip(SpoolerGlobals& g) {
    if (g.ripRow >= 0 && g.ripRow < static_cast<int>(kRipRows.size()) &&
        MasksMatch(kRipRows[g.ripRow], g))
        return;
    g.ripRow = -1;
    for (std::size_t i = 0; i < kRipRows.size(); ++i) {
        if (MasksMatch(kRipRows[i], g)) {
            g.ripRow = static_cast<int>(i);
            return;
        }
    }
}

// Reads the file over the values already in `g`: a setting whose key is absent keeps its value,
// except for the four cleared here. FormatPreferences leaves out the plate search and port keys
// when they are unset, so their absence has to read as unset.
void ParsePreferences(std::string_view text, SpoolerGlobals& g) {
    g.plateSearchApp.clear();
    g.commsPort = -1;
    g.commsPortHex = false;
    // Without this a second read into the same globals would add the foreign lines twice, and the
    // next save would write them twice.
    g.otherLines.clear();
    for (std::string_view line : spool::SplitLines(text)) {
        // Only a '#' in the first column marks a comment here. An indented one goes on as a key,
        // matches no name, and is dropped because IsKeyLine refuses '#'.
        if (line.empty() || line[0] == '#') continue;
        const std::size_t keyStart = line.find_first_not_of(" \t");
        if (keyStart == std::string_view::npos) continue;
        const std::size_t keyEnd = line.find_first_of(" \t", keyStart);
        // When the key runs to the end of the line, keyEnd is npos and the count is still huge;
        // substr cuts it to what is there.
        const std::string_view key = line.substr(keyStart, keyEnd - keyStart);
        std::string_view value;
        if (keyEnd != std::string_view::npos) {
            // Blanks before the value are skipped however many there are: "SPOOLER_MAX_LOGSIZE
            // 5000" gives the value "5000". Blanks after it are kept.
            value = line.substr(keyEnd);
            const std::size_t start = value.find_first_not_of(" \t");
            value = start == std::string_view::npos ? std::string_view() : value.substr(start);
        }
        // A value that does not begin with a number leaves the setting as
        // it was; the range rules below apply all the same.
        const std::optional<int> number = spool::ParseInt(value);
        auto take = [&](int& setting) {
            if (number) setting = *number;
        };
        if (key == "SPOOLER_FILE_SETTLE_TIME") {
            take(g.settleTime);
            // The clamp also runs when no number was read, so an old value out of range is mended
            // too. 5000 becomes 1200.
            g.settleTime = std::clamp(g.settleTime, 0, 1200);
        } else if (key == "SPOOLER_MAX_LOGSIZE") {
            take(g.maxLogSize);
            // Pulls down a minimum that the maximum read here does not exceed: 500 against a
            // maximum of 200 becomes 199. The floor of 1 comes second, because a maximum of 1
            // would otherwise leave a minimum of 0.
            if (g.minLogSize >= g.maxLogSize) g.minLogSize = g.maxLogSize - 1;
            if (g.minLogSize < 1) g.minLogSize = 1;
        } else if (key == "SPOOLER_MIN_LOGSIZE") {
            take(g.minLogSize);
            g.maxLogSize = std::clamp(g.maxLogSize, 10, 1000000);
        } else if (key == "SPOOLER_MAX_HIST_RECORDS") {
            take(g.maxHistRecords);
            g.maxHistRecords = std::clamp(g.maxHistRecords, 1, 1000000);
        } else if (key == "SPOOLER_TRUNC_HIST_EVERY") {
            take(g.truncHistEvery);
        } else if (key == "SPOOLER_USE_MINIMISED_IMAGE_WINDOWS") {
            g.minimisedImageWindows = IsTrue(value);
        } else if (key == "SPOOLER_DRAW_WHOLE_IMAGES_ONLY") {
            g.wholeImagesOnly = IsTrue(value);
        } else if (key == "SPOOLER_JOBNAME_GROUPMASK") {
            g.groupMask = std::string(value);
        } else if (key == "SPOOLER_JOBNAME_SEPIDMASK") {
            g.sepIdMask = std::string(value);
        } else if (key == "SPOOLER_PIM") {
            g.pim = IsTrue(value);
        } else if (key == "PIM_AUTO_RESUME_JOB") {
            g.pimAutoResume = IsTrue(value);
        } else if (key == "PLATE_SEARCH_APP") {
            // An empty value stays empty: quoted, it would be written back as a
            // plate search application of "", and the console would then offer a
            // search that can never find a plate.
            g.plateSearchApp = value.empty() ? std::string() : Quoted(value);
        } else if (key == "REQUIRE_LOGIN") {
            g.requireLogin = IsTrue(value);
        } else if (key == "SPOOLER_LOGFILE_ADDRESS") {
            g.logfileAddress = std::string(value);
        } else if (key == "HONOUR_SUBDIRS") {
            g.honourSubdirs = IsTrue(value);
        } else if (key == "OPEN_QUEUE_FOLDER") {
            g.openQueueFolder = IsTrue(value);
        } else if (key == "SHOW_COMMS_SERVER") {
            g.showCommsServer = IsTrue(value);
        } else if (key == "COMMS_SERVER_PORT") {
            unsigned hex = 0;
            char tail = 0;
            const std::string v(value);
            // "0x1F90" gives port 8080 and sets commsPortHex, so it is written back in
            // hexadecimal. The limit keeps the value within a positive int, as negative numbers
            // mean no port.
            if (v.rfind("0x", 0) == 0 && std::sscanf(v.c_str() + 2, "%8X%c", &hex, &tail) >= 1 &&
                hex <= 0x7FFFFFFF) {
                g.commsPort = static_cast<int>(hex);
                g.commsPortHex = true;
            } else if (auto port = spool::ParseInt(value)) {
                g.commsPort = *port;
                g.commsPortHex = false;
            } else {
                // Leaves the port unset, and FormatPreferences then writes no port key.
                g.commsPort = -1;
            }
        } else if (detail::IsKeyLine(line)) {
            // Kept to be written back (see FormatPreferences).
            g.otherLines.emplace_back(line);
        }
    }
    // Has to wait until the loop is done: the two mask lines may come in either order, and a row
    // fits only when both are known.
    MatchRip(g);
}

// Builds the whole file anew in a fixed order with CR LF line ends. The explanations start with
// '#', so ParsePreferences skips them; comments somebody added to the old file are not carried
// over.
std::string FormatPreferences(const SpoolerGlobals& g) {
    std::string t;
    auto line = [&](const std::string& s) { t += s + "\r\n"; };
    auto empties = [&](int n) {
        for (int i = 0; i < n; ++i)
            t += "\r\n";
    };
    empties(1);
    line("#    c o n f i g    f i l e   f o r    S  P  O  O  L  E  R   2");
    empties(4);
    line("SPOOLER_FILE_SETTLE_TIME " + std::to_string(g.settleTime));
    empties(1);
    line("# The number of seconds before a new file in a queue is deemed \"processable\"");
    empties(2);
    line("SPOOLER_MAX_LOGSIZE  " + std::to_string(g.maxLogSize));
    line("SPOOLER_MIN_LOGSIZE  " + std::to_string(g.minLogSize));
    empties(1);
    line("# Max and min log file size (number of messages to retain)");
    empties(2);
    line(std::string("SPOOLER_USE_MINIMISED_IMAGE_WINDOWS ") + TrueFalse(g.minimisedImageWindows));
    empties(1);
    line("# Set to TRUE to minimise all low res image windows on creation");
    line("# Set to FALSE to display as normal windows");
    empties(2);
    line(std::string("SPOOLER_DRAW_WHOLE_IMAGES_ONLY ") + TrueFalse(g.wholeImagesOnly));
    empties(1);
    line("# Set to TRUE to always show low res images completely");
    line("# Set to FALSE to show low res images gradually, in proportion to progress");
    empties(2);
    // The masks are written and ripRow is not; MatchRip finds the row again on the next read.
    line("SPOOLER_JOBNAME_GROUPMASK " + g.groupMask);
    empties(1);
    line("# String mask to use for extracting the group name from a job separation's filename");
    empties(2);
    line("SPOOLER_JOBNAME_SEPIDMASK " + g.sepIdMask);
    empties(1);
    line("# String mask to use for extracting the separation colour letter from a job "
         "separation's filename");
    empties(2);
    line("SPOOLER_TRUNC_HIST_EVERY  " + std::to_string(g.truncHistEvery));
    empties(1);
    line("# Run code to truncate history table every (day, hour, mins, secs system timer)");
    empties(2);
    line("SPOOLER_MAX_HIST_RECORDS  " + std::to_string(g.maxHistRecords));
    empties(1);
    line("# Max number of history records (number of records to retain)");
    empties(2);
    line(std::string("SPOOLER_PIM ") + TrueFalse(g.pim));
    empties(1);
    line("# Set to TRUE to enable the PIM (barcode/filename auto requeue)");
    empties(2);
    line(std::string("PIM_AUTO_RESUME_JOB ") + TrueFalse(g.pimAutoResume));
    empties(1);
    line("# Set to TRUE so jobs requeued by PIM are resumed regardless of the settings for the "
         "initial job state configured for the queue");
    empties(2);
    // An empty setting leaves out the key along with its explanation, which reads back as empty.
    if (!g.plateSearchApp.empty()) {
        line("PLATE_SEARCH_APP " + Quoted(g.plateSearchApp));
        empties(1);
        line("# Path of application that searches for plates when given a plate ID");
        empties(2);
    }
    line(std::string("REQUIRE_LOGIN ") + TrueFalse(g.requireLogin));
    empties(1);
    line("# Set to TRUE to require Ostrel users to log-in to Ostrel");
    empties(2);
    line("SPOOLER_LOGFILE_ADDRESS " + g.logfileAddress);
    empties(1);
    line("# String list of recipients for mailing logfile.");
    empties(2);
    line(std::string("HONOUR_SUBDIRS ") + TrueFalse(g.honourSubdirs));
    empties(1);
    line("# Honour subdirectories when moving jobs, if they exist in the target.");
    empties(2);
    line(std::string("OPEN_QUEUE_FOLDER ") + TrueFalse(g.openQueueFolder));
    empties(1);
    line("# Display the entry \"Open folder\" on the queue's context menu.");
    empties(1);
    line(std::string("SHOW_COMMS_SERVER ") + TrueFalse(g.showCommsServer));
    empties(1);
    line("# Show the comms server dialog, if running.");
    empties(1);
    // Port 0 is written like any other; only a negative one leaves the key out.
    if (g.commsPort >= 0) {
        // The longest line, "COMMS_SERVER_PORT 2147483647", has 28 characters, and the largest
        // hexadecimal port takes as many, so both fit with the closing zero.
        char port[48];
        if (g.commsPortHex)
            std::snprintf(port, sizeof port, "COMMS_SERVER_PORT 0x%X", g.commsPort);
        else
            std::snprintf(port, sizeof port, "COMMS_SERVER_PORT %d", g.commsPort);
        line(port);
        empties(1);
        line("# Comms server port to publish.");
        empties(1);
    }
    // Mends a loss of settings: the keys of other programs (the console's
    // SPOOLER_WORKFLOW_MANAGEMENT, say) were dropped by every save, which
    // writes only the editor's own keys; they are written back after them.
    for (const std::string& other : g.otherLines)
        line(other);
    // Foreign lines end the text in the order they were read, so another read and save keeps that
    // order.
    return t;
}

} // namespace spoolcfg
