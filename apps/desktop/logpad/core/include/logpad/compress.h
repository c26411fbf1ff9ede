#pragma once
// The outside compressor and the mail of a log.
//
// The compressor is started with an argument vector, never through a shell:
// the program is COMPRESS EXE; COMPRESS CMD is split into arguments first
// (blanks separate, double quotes group and are removed), then the
// placeholders $EXE, $FILENAME, $PATH and $FILE are replaced inside each
// argument, so a file name with blanks or quotes stays one argument. Its
// standard input is the null device.
#include <functional>
#include <string>
#include <vector>

#include "logpad/settings.h"

namespace logpad {

// The offset of `name` in `text` where the byte after it is not a letter or
// digit ("$FILE" is not found inside "$FILENAME"), or -1.
long FindToken(const std::string& text, const std::string& name, std::size_t from = 0);
std::string ReplaceToken(const std::string& text, const std::string& name,
                         const std::string& value);

struct Placeholders {
    std::string exe;
    std::string fileName; // the file to compress
    std::string path;     // the document's folder with its final "/"
    std::string file;     // the document's title without its extension
};
std::string ExpandPlaceholders(const std::string& text, const Placeholders& values);

// The compressor's argument vector: the words of CMD, each expanded; the
// first word is the name the compressor sees as its own (EXE is the file run).
std::vector<std::string> CompressorArguments(const std::string& cmd, const Placeholders& values);

// The document as the compressor and the mail see it.
struct LogFileSource {
    std::string path;  // empty for a document never saved
    std::string title; // its file name, or the name of a new document
    bool modified = false;
    // Saves the text into a temporary copy; false when that failed (shown
    // in a box).
    std::function<bool(std::string& copy)> makeTempCopy;
    std::function<void(const std::string& copy)> removeTempCopy;
    // Writes the text into `file`, the document keeping its path and its
    // modified flag; false when that failed (nothing is shown).
    std::function<bool(const std::string& file)> saveCopyTo;
};

Placeholders PlaceholdersFor(const LogFileSource& doc, const std::string& exe,
                             const std::string& fileName);

// -1: settings incomplete; 0: nothing ran, the compressor failed or no
// archive name; 1: the compressor ended with status 0 and, when an archive
// was asked for, the archive exists. `archive` (when given) receives the
// archive's path. The compressor is waited for without limit. `started`
// (when given) tells whether the archive is this call's own: the compressor
// was started and either succeeded or no file of the archive's name was
// there before it.
int Compress(const LogFileSource& doc, std::string* archive, bool* started = nullptr);

// The text of the bug report.
struct BugReport {
    std::string date; // "dd/mm/yyyy"
    std::string serviceRef;
    std::string name;
    std::string installation;
    std::string contact;
    std::string description;
};
std::string TodayForReport();
std::string BugReportText(const BugReport& report);

// Mails the log (recipient and options from the settings). `note` is the
// message text (a bug report) or empty.
enum class MailOutcome { Sent, NotAvailable, Cancelled, Failed, NoFile };
MailOutcome SendLogMail(const LogFileSource& doc, const std::string& note);

} // namespace logpad
