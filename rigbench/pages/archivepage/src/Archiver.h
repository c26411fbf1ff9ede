#pragma once
// The archive page's work apart from its windows: listing the archives of
// an archive folder, checking a run's settings, and archiving, restoring
// and deleting an archive. Every step is written as one line through the
// host (the page's information box and the log).
//
// An archive is the folder "ArchivedOn_YYYYMMDD_hhmmss" in the archive
// folder, holding "VEDAvozur_Files" (the engine folder's "*.icf"),
// "Layout_Files" (its "plotter.*", without programs and libraries),
// "Spooler_Files" (the spooler's "*.cfg", its "barcodes" and two files of
// its "system") and "Rip_Files" ("VERSION", then "CONFIG.PS" of the RIP's
// "SW"). Only files directly in those folders are copied. Each copy is
// written under a temporary name in the target folder and renamed over the
// target, so a target is either the old or the new file; a read-only
// target stays read-only.
//
// Results: 0; 2050 cancelled; 2057 a file not copied (the others still
// are); 2058 a folder not made; 2065 an archive not deleted; 2066 settings
// that do not allow the run; 2067 an unknown operation.
#include <cstdint>
#include <string>
#include <vector>

#include "KxErrors.h"

namespace archivepage {

enum Operation : int { kOpNone = 0, kOpArchive = 1, kOpRestore = 2, kOpDelete = 3 };

// The result of a run that was cancelled or declined.
constexpr KxErrors::KxErrorT kCancelled = KxErrors::KxErrorT(2050);

// String ids of the page's table.
enum : unsigned {
    kStrNoFolder = 10,
    kStrUnknownOp = 11,
    kStrRestore = 12,
    kStrArchive = 13,
    kStrDelete = 14,
    kStrCreatedDir = 15,
    kStrExcluding = 16,
    kStrCopying = 17,
    kStrDeleteQuestion = 18,
    kStrArchiveDir = 19,
    kStrArchiveName = 20,
    kStrOptions = 21,
    kStrArchiveFormat = 22,
    kStrSpoolerFiles = 23,
    kStrEngineFiles = 24,
    kStrLayoutFiles = 25,
    kStrRipFiles = 26,
    kStrStars = 27,
    kStrCompleted = 28,
    kStrFolderTip = 29,
    kStrBrowseTitle = 30,
    kStrBrowseSpooler = 31,
    kStrBrowseEngine = 32,
    kStrBrowseRip = 33,
    kStrSpoolerPlaceholder = 34,
    kStrEnginePlaceholder = 35,
    kStrRipPlaceholder = 36,
    kStrCancelled = 37,
    kStrRestoreQuestion = 38,
    kStrNoArchives = 39,
    kStrNoMatch = 41,
    kStrNothingSelected = 42,
    kStrNoArchiveFolder = 43,
    kStrNoArchiveChosen = 44,
    kStrDeleteFailed = 47,
    kStrError = 48,
    kStrUnknownState = 49,
    kStrMakeDirFailed = 50,
    kStrRunError = 51,
    kStrCopyFailed = 52,
    kStrTestFailed = 53,
    kStrCopyingReadOnly = 54,
    kStrNoEnginePath = 55,
    kStrNoSpoolerPath = 56,
    kStrNoRipPath = 57,
    kStrUseAdvanced = 58,
    kStrClearStatus = 59,
};

// The page's string table (English).
const char* ArchiveString(unsigned id);
// A string with its "%s" and "%d" filled in order by the arguments.
std::string FormatString(const std::string& format, const std::vector<std::string>& args);

// Which items take part and where their folders are (from the advanced
// page; a flag counts only while its box there is enabled).
struct ArchiveItems {
    bool DoOstrel = false;  // spooler configuration
    bool DoSerrat = false;  // engine configuration
    bool DoLayouts = false; // engine plate layouts
    bool DoRip = false;     // RIP configuration
    std::string spoolerFolder;
    std::string engineFolder;
    std::string ripFolder;
};

// One run.
struct ArchiveJob {
    int operation = kOpNone;
    ArchiveItems items;
    std::string archiveFolder;   // empty: none
    std::string selectedArchive; // the list's selection (restore, delete)
    std::string archiveName;
    std::string archivePath;
};

class IArchiveHostC {
public:
    virtual ~IArchiveHostC() = default;
    // One line of the information box (and the log).
    virtual void Append(const std::string& line) = 0;
    // A Yes/No box; true for Yes.
    virtual bool AskYesNo(const std::string& text) = 0;
};

class CArchiver {
public:
    explicit CArchiver(IArchiveHostC& host) : m_Host(host) {}

    // The operation's steps after the run's opening lines: 0 or the code.
    KxErrors::KxErrorT Archive(ArchiveJob& job);
    KxErrors::KxErrorT Restore(ArchiveJob& job);
    KxErrors::KxErrorT Delete(ArchiveJob& job);

    bool ValidateSettings(ArchiveJob& job);
    // Copies the files of `source` matching `pattern` (wildcards, any
    // letter case) into target (/ sub); names ending in one of `excluded`
    // (exact case) are left out. False when a file was not copied or the
    // target folder could not be made.
    bool CopyFiles(const std::string& source, const std::string& pattern, const std::string& target,
                   const std::string& sub, const std::vector<std::string>& excluded = {});
    // Makes folder (/ name), one level: its parent must be there; false when
    // it cannot.
    bool MakeFolder(const std::string& folder, const std::string& name = std::string());
    bool DeleteArchiveTree(const ArchiveJob& job);

    void Info(unsigned id, const std::vector<std::string>& args = {});
    void ReportError(const char* where, KxErrors::KxErrorT code, unsigned id,
                     const std::vector<std::string>& args = {});
    void Announce(unsigned id, int operation);
    static std::string OperationName(int operation);

    // "ArchivedOn_" and the local time.
    static std::string MakeArchiveName();
    // The archives in the folder, newest first (false when it cannot be
    // read).
    static bool ListArchives(const std::string& folder, std::vector<std::string>& names);

private:
    // The copy steps of one item; false when one failed.
    bool CopyItem(int operation, unsigned item, ArchiveJob& job);
    bool CopyOneFile(const std::string& from, const std::string& to);
    KxErrors::KxErrorT CopyAll(ArchiveJob& job, int operation);

    IArchiveHostC& m_Host;
    // The first failure of a copy step (2057 or 2058).
    KxErrors::KxErrorT m_CopyFailure = KxErrors::e_NoError;
};

} // namespace archivepage
