/*
 * Runs one archive, restore or delete job and reports its progress to the host line by line.
 * Archive and Restore share CopyAll, which lets ValidateSettings fill in the job's archive name
 * and path and then hands each ticked item to CopyItem, where the folder pairs and patterns are.
 * CopyFiles expands one pattern and CopyOneFile replaces one target file. Delete goes through the
 * same validation, then asks before it removes the tree. The steps share m_CopyFailure: CopyAll
 * clears it, the first failing MakeFolder or CopyFiles sets it, and CopyAll returns it.
 */
#include "Archiver.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>

#include "KxErrorC.h"
#include "KxErrors.h"
#include "KxFileTools.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace archivepage {

namespace fs = std::filesystem;
using KxErrors::KxErrorT;

namespace {

// 2026 and 2019 go only to the error stack, through ReportError. The other four are also results
// that a run can return, so a changed number changes what callers get.
constexpr KxErrorT kNameNotFound = KxErrorT(2026);
constexpr KxErrorT kFileDeleteError = KxErrorT(2019);
constexpr KxErrorT kCopyFailed = KxErrorT(2057);
constexpr KxErrorT kMakeDirFailed = KxErrorT(2058);
constexpr KxErrorT kDeleteDirFailed = KxErrorT(2065);
constexpr KxErrorT kProcessFailed = KxErrorT(2066);

// Built on the first call and kept for the rest of the program. The values are string literals, so
// a pointer handed out by ArchiveString stays valid.
const std::map<unsigned, const char*>& Strings() {
    static const std::map<unsigned, const char*> table = {
        {kStrNoFolder, "<Browse to select a directory>"},
        {kStrUnknownOp, "<Unknown>"},
        {kStrRestore, "Restore"},
        {kStrArchive, "Archive"},
        {kStrDelete, "Delete"},
        {kStrCreatedDir, "Created directory: '%s'"},
        {kStrExcluding, "Excluding file: %s"},
        {kStrCopying, "Copying file: %s"},
        {kStrDeleteQuestion, "Are you sure you want to delete the archive named '%s'?"},
        {kStrArchiveDir, "Archive directory: %s"},
        {kStrArchiveName, "Archive name: %s"},
        {kStrOptions, "Options selected: %s"},
        {kStrArchiveFormat, "%s%04d%02d%02d_%02d%02d%02d"},
        {kStrSpoolerFiles, "%s Spooler Configuration files"},
        {kStrEngineFiles, "%s ZAD Engine Configuration files"},
        {kStrLayoutFiles, "%s ZAD Engine Layout files"},
        {kStrRipFiles, "%s Rip Configuration files"},
        {kStrStars, "*** %s ***"},
        {kStrCompleted, "*** %s completed OK ***"},
        {kStrFolderTip, "Archive directory is displayed here"},
        {kStrBrowseTitle, "Browse for, and select, the Archive Directory"},
        {kStrBrowseSpooler, "Browse for, and select, the Spooler directory"},
        {kStrBrowseEngine, "Browse for, and select, the ZAD Engine directory"},
        {kStrBrowseRip, "Browse for, and select, the Rip directory"},
        {kStrSpoolerPlaceholder, "<Spooler directory is displayed here>"},
        {kStrEnginePlaceholder, "<ZAD Engine directory is displayed here>"},
        {kStrRipPlaceholder, "<Rip directory is displayed here>"},
        {kStrCancelled, "*** %s Cancelled ***"},
        {kStrRestoreQuestion, "Restoring from an archive will overwrite any existing "
                              "settings.\n\nAre you sure you want to continue?"},
        {kStrNoArchives, "*** No archives present in selected directory."},
        {kStrNoMatch, "*** No files were found matching specification %s"},
        {kStrNothingSelected, "*** Nothing selected to process."},
        {kStrNoArchiveFolder, "Error: No archive directory is specified."},
        {kStrNoArchiveChosen, "Error: No archive name has been selected from the list."},
        {kStrDeleteFailed, "Failed to delete directory '%s'"},
        {kStrError, "Error: %s"},
        {kStrUnknownState, "Error: Unknown State %d"},
        {kStrMakeDirFailed, "Error creating directory '%s' - %s"},
        {kStrRunError, "There was an error during %s."},
        {kStrCopyFailed, "Error copying file: %s - %s"},
        {kStrTestFailed, "Test Failed"},
        {kStrCopyingReadOnly, "Copying file (keeping ReadOnly attribute): %s"},
        {kStrNoEnginePath, "No VEDAvozur path has been selected. Use the Advanced panel to set up "
                           "the correct path."},
        {kStrNoSpoolerPath, "No Spooler path has been selected. Use the Advanced panel to set up "
                            "the correct path."},
        {kStrNoRipPath, "No Rip path has been selected. Use the Advanced panel to set up the "
                        "correct path."},
        {kStrUseAdvanced, "*** Use the Advanced settings dialog to configure one or more options "
                          "and then retry the operation."},
        {kStrClearStatus, " "},
    };
    return table;
}

// The text of the last system error, as the error table gives it.
std::string LastErrorText() {
    // Reads the last error as it stands now, so take the text before another failing call replaces
    // it. Zero becomes e_NoError itself, without the added bit.
    const uint32_t err = plat::last_error();
    return KxErrToStr(err ? KxErrorT(err | 0x20000000u) : KxErrors::e_NoError);
}

// Puts exactly one "/" between the parts: "/a" and "b", or "/a/" and "b", both give "/a/b". An
// empty part leaves the other unchanged, which lets CopyFiles use an empty sub folder for the
// target itself.
std::string Join(const std::string& folder, const std::string& name) {
    if (name.empty()) return folder;
    if (folder.empty()) return name;
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Follows links, so a link to a folder counts as one. A path that cannot be examined, such as a
// dangling link, is not a folder.
bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Entries of the folder whose names match the pattern, in name order.
std::vector<std::string> Matching(const std::string& folder, const std::string& pattern) {
    // A folder that cannot be opened gives an empty list, the same as a folder without a match.
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The case is folded, so "Plate.ICF" matches "*.icf". Without FNM_PERIOD a "*" also takes
        // names that start with a dot.
        if (::fnmatch(pattern.c_str(), name.c_str(), FNM_CASEFOLD) == 0) names.push_back(name);
    }
    // Directory iteration has no defined order; sorting gives repeated runs the same order of
    // copies and lines.
    std::sort(names.begin(), names.end());
    return names;
}

// The size test comes first because the subtraction would wrap round for a text shorter than the
// ending.
bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// These labels go on the error stack. They name CarchivepagePage although the code is in
// CArchiver, and the page tests look for the ValidateSettings one, so keep the spelling.
constexpr const char* kWhereValidate = "CarchivepagePage::ValidateSettings";
constexpr const char* kWhereCopy = "CarchivepagePage::CopyFiles";
constexpr const char* kWhereMake = "CarchivepagePage::MakeFolder";
constexpr const char* kWhereDelete = "CarchivepagePage::DeleteArchiveTree";

} // namespace

// An id without an entry, such as the unused 40, gives "" and not a null pointer, so callers can
// build a std::string from the result directly.
const char* ArchiveString(unsigned id) {
    const auto it = Strings().find(id);
    return it == Strings().end() ? "" : it->second;
}

// Only plain "%s" and "%d" are markers, and the inserted text is not scanned again, so a file name
// that contains "%s" comes out as it is. Anything like "%04d" is copied through, which is why
// MakeArchiveName uses snprintf.
std::string FormatString(const std::string& format, const std::vector<std::string>& args) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() &&
            (format[i + 1] == 's' || format[i + 1] == 'd')) {
            // A marker without an argument is dropped: "%s - %s" with only "a" gives "a - ".
            if (next < args.size()) out += args[next];
            ++next;
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

// --- lines ---------------------------------------------------------------------

void CArchiver::Info(unsigned id, const std::vector<std::string>& args) {
    m_Host.Append(FormatString(ArchiveString(id), args));
}

// Writes the same text twice, to the error stack with its code and place, and to the host as a
// plain line. It does not set m_CopyFailure; the copy steps do that themselves.
void CArchiver::ReportError(const char* where, KxErrorT code, unsigned id,
                            const std::vector<std::string>& args) {
    const std::string text = FormatString(ArchiveString(id), args);
    KxErrorC::Stack(where, code, text.c_str());
    m_Host.Append(text);
}

std::string CArchiver::OperationName(int operation) {
    switch (operation) {
    case kOpArchive:
        return ArchiveString(kStrArchive);
    case kOpRestore:
        return ArchiveString(kStrRestore);
    case kOpDelete:
        return ArchiveString(kStrDelete);
    default:
        return ArchiveString(kStrUnknownOp);
    }
}

void CArchiver::Announce(unsigned id, int operation) {
    Info(id, {OperationName(operation)});
}

std::string CArchiver::MakeArchiveName() {
    const plat::SystemTime t = plat::local_time();
    char name[64];
    // 15 March 2007, 14:25:01 gives "ArchivedOn_20070315_142501", 26 characters of the 64. The
    // zero padding matters, as ListArchives sorts the names as text to get them by time.
    std::snprintf(name, sizeof name, ArchiveString(kStrArchiveFormat), "ArchivedOn_", t.wYear,
                  t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    return name;
}

bool CArchiver::ListArchives(const std::string& folder, std::vector<std::string>& names) {
    names.clear();
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    // Only a folder that cannot be opened is a failure here; one without archives gives true and
    // an empty list.
    if (ec) return false;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The prefix has to match what MakeArchiveName writes. The folder test keeps out a plain
        // file that has such a name.
        if (name.rfind("ArchivedOn_", 0) == 0 && IsFolder(it->path().string()))
            names.push_back(name);
    }
    // Newest first: the names hold the time, so a byte order compare sorts them.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return std::strcmp(a.c_str(), b.c_str()) > 0;
    });
    return true;
}

// --- folders and files -------------------------------------------------------------

bool CArchiver::MakeFolder(const std::string& folder, const std::string& name) {
    const std::string path = Join(folder, name);
    std::error_code ec;
    fs::create_directory(path, ec);
    // The outcome is judged by whether the folder is there afterwards, not by the return of
    // create_directory. A folder that already exists is therefore a success and gets the "Created
    // directory" line too.
    if (!IsFolder(path)) {
        // Set before ReportError, whose arguments read it through LastErrorText. ENOTDIR stands in
        // when creation gave no error and yet the path is no folder.
        plat::set_last_error_from_errno(ec ? ec.value() : ENOTDIR);
        ReportError(kWhereMake, kMakeDirFailed, kStrMakeDirFailed,
                    {name.empty() ? folder : name, LastErrorText()});
        // Only the first failure of a run is kept, so a later copy error does not replace a 2058.
        if (m_CopyFailure == KxErrors::e_NoError) m_CopyFailure = kMakeDirFailed;
        return false;
    }
    Info(kStrCreatedDir, {name.empty() ? folder : name});
    return true;
}

// Writes the whole content to a temporary file beside the target and puts it in place only once it
// is complete. On failure the temporary file is removed, the target is left as it was and the last
// error tells the reason.
bool CArchiver::CopyOneFile(const std::string& from, const std::string& to) {
    // Mend: opened without waiting, so a FIFO in a copied folder is refused
    // below instead of hanging the run until a writer comes.
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) {
        plat::set_last_error_from_errno();
        return false;
    }
    struct stat source {};
    // The check is made on the open descriptor, so it concerns the very file that is read below.
    // Folders, FIFOs and devices are refused.
    if (::fstat(in, &source) != 0 || !S_ISREG(source.st_mode)) {
        plat::set_last_error_from_errno(S_ISDIR(source.st_mode) ? EISDIR : errno ? errno : EINVAL);
        ::close(in);
        return false;
    }
    // The target keeps its own permissions (a read-only target stays so); a
    // new file takes the source's.
    struct stat target {};
    // The mask drops the file type bits and keeps the permissions: a target of 0444 gives 0444
    // even when the source has 0644.
    const mode_t mode =
        (::stat(to.c_str(), &target) == 0 ? target.st_mode : source.st_mode) & 07777;
    // In the target's own folder, because a rename cannot cross file systems. mkstemp replaces the
    // six X in place, so temp then holds the real name.
    std::string temp = to + ".XXXXXX";
    const int out = ::mkstemp(temp.data());
    if (out < 0) {
        plat::set_last_error_from_errno();
        ::close(in);
        return false;
    }
    bool ok = true;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // An interrupted read has delivered nothing and is simply tried again.
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            // A write may take fewer bytes than asked for, so the rest of the block is offered
            // again from where it stopped.
            const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    // Saved before the close below, which could change errno.
    if (!ok) plat::set_last_error_from_errno();
    ::close(in);
    // mkstemp makes the file readable and writable by its owner alone, so the wanted mode has to
    // be set. Doing it before the commit means the target does not appear with the temporary mode.
    if (ok && ::fchmod(out, mode) != 0) ok = (plat::set_last_error_from_errno(), false);
    ::close(out);
    if (ok && plat::commit_file(temp, to) != 0) ok = false;
    if (!ok) {
        // Held across the unlink so that CopyFiles reports why the copy failed and not how the
        // clean-up went.
        const uint32_t err = plat::last_error();
        ::unlink(temp.c_str());
        plat::set_last_error(err);
    }
    return ok;
}

bool CArchiver::CopyFiles(const std::string& source, const std::string& pattern,
                          const std::string& target, const std::string& sub,
                          const std::vector<std::string>& excluded) {
    // A missing source folder is no failure and writes no line, so an installation without a
    // "barcodes" folder still archives its other files.
    if (!IsFolder(source)) return true;
    const std::vector<std::string> names = Matching(source, pattern);
    // Tested before the destination is made, so a pattern without a match leaves no empty folder
    // behind.
    if (names.empty()) {
        Info(kStrNoMatch, {pattern});
        return true;
    }
    const std::string destination = Join(target, sub);
    if (!IsFolder(destination) && !MakeFolder(target, sub)) return false;
    bool ok = true;
    for (const std::string& name : names) {
        const std::string from = Join(source, name);
        // "*" also matches sub folders; they are skipped without a line.
        if (IsFolder(from)) continue;
        if (std::any_of(excluded.begin(), excluded.end(),
                        [&](const std::string& e) { return EndsWith(name, e); })) {
            Info(kStrExcluding, {name});
            continue;
        }
        const std::string to = Join(destination, name);
        struct stat st {};
        // Has to look before the copy replaces the target. It only chooses the wording of the
        // line; the copy itself is the same, and a target that does not exist yet counts as
        // writable.
        const bool readOnly = ::stat(to.c_str(), &st) == 0 && !(st.st_mode & S_IWUSR);
        Info(readOnly ? kStrCopyingReadOnly : kStrCopying, {name});
        // A failed file does not end the loop: the remaining names are still copied, and false is
        // returned at the end.
        if (!CopyOneFile(from, to)) {
            ReportError(kWhereCopy, kCopyFailed, kStrCopyFailed, {name, LastErrorText()});
            if (m_CopyFailure == KxErrors::e_NoError) m_CopyFailure = kCopyFailed;
            ok = false;
        }
    }
    return ok;
}

bool CArchiver::DeleteArchiveTree(const ArchiveJob& job) {
    const std::string path = Join(job.archiveFolder, job.archiveName);
    // DeleteEntireFolder takes a writable char buffer, so the path is copied into one that ends
    // with a NUL.
    std::vector<char> item(path.begin(), path.end());
    item.push_back('\0');
    char sub[] = "";
    if (kxsup::DeleteEntireFolder(item.data(), sub, 1) == 1) return true;
    ReportError(kWhereDelete, kFileDeleteError, kStrDeleteFailed, {job.archiveName});
    ReportError(kWhereDelete, kFileDeleteError, kStrError, {LastErrorText()});
    return false;
}

// --- the run ---------------------------------------------------------------------

bool CArchiver::ValidateSettings(ArchiveJob& job) {
    // Checks a run and completes the job: a new archive gets its name, path and folder here, while
    // restore and delete take the name from the list's selection. Each refusal writes its own
    // line. Once the new folder is made, a refusal also removes it, so a run that cannot start
    // leaves no empty archive.
    if (job.archiveFolder.empty()) {
        ReportError(kWhereValidate, kNameNotFound, kStrNoArchiveFolder);
        return false;
    }
    Info(kStrArchiveDir, {job.archiveFolder});
    const bool archiving = job.operation == kOpArchive;
    if (archiving) {
        job.archiveName = MakeArchiveName();
        job.archivePath = Join(job.archiveFolder, job.archiveName);
        // MakeFolder makes one level only, so the archive folder has to be there before the
        // archive inside it.
        if ((!IsFolder(job.archiveFolder) && !MakeFolder(job.archiveFolder)) ||
            !MakeFolder(job.archiveFolder, job.archiveName)) {
            (void)DeleteArchiveTree(job);
            return false;
        }
    } else {
        if (job.selectedArchive.empty()) {
            ReportError(kWhereValidate, kNameNotFound, kStrNoArchiveChosen);
            return false;
        }
        job.archiveName = job.selectedArchive;
        job.archivePath = Join(job.archiveFolder, job.archiveName);
        Info(kStrArchiveName, {job.archiveName});
        // Deleting needs the name and path but no items, so the checks below do not apply.
        if (job.operation == kOpDelete) return true;
    }
    const ArchiveItems& it = job.items;
    auto refuse = [&](unsigned id) {
        ReportError(kWhereValidate, kProcessFailed, id);
        if (archiving) (void)DeleteArchiveTree(job);
        return false;
    };
    if (!it.DoOstrel && !it.DoSerrat && !it.DoLayouts && !it.DoRip) {
        ReportError(kWhereValidate, kProcessFailed, kStrNothingSelected);
        Info(kStrUseAdvanced);
        if (archiving) (void)DeleteArchiveTree(job);
        return false;
    }
    // The first missing folder decides the message, in the order engine, spooler, RIP.
    if (it.DoSerrat && it.engineFolder.empty()) return refuse(kStrNoEnginePath);
    if (it.DoOstrel && it.spoolerFolder.empty()) return refuse(kStrNoSpoolerPath);
    if (it.DoRip && it.ripFolder.empty()) return refuse(kStrNoRipPath);
    // With spooler, engine and layouts ticked this becomes "Spooler, VEDAvozur, Layouts".
    std::string options;
    if (it.DoOstrel) options = "Spooler";
    if (it.DoSerrat) {
        options += options.empty() ? "VEDAvozur" : ", VEDAvozur";
        if (it.DoLayouts) options += ", Layouts";
    }
    if (it.DoRip) options += options.empty() ? "Rip" : ", Rip";
    // Reached when layouts alone are ticked: they pass the first check but are named only together
    // with the engine, so the text stays empty. This refusal writes lines but puts nothing on the
    // error stack.
    if (options.empty()) {
        Info(kStrNothingSelected);
        Info(kStrUseAdvanced);
        if (archiving) (void)DeleteArchiveTree(job);
        return false;
    }
    Info(kStrOptions, {options});
    return true;
}

bool CArchiver::CopyItem(int operation, unsigned item, ArchiveJob& job) {
    const bool archiving = operation == kOpArchive;
    const std::string& ap = job.archivePath;
    const ArchiveItems& it = job.items;
    // Archive: from the live folder into the archive; restore: back.
    auto copy = [&](const std::string& live, const std::string& stored, const std::string& pattern,
                    const std::vector<std::string>& excluded = {}) {
        // For the engine item this copies "*.icf" from the engine folder to "VEDAvozur_Files" in
        // the archive.
        if (archiving) return CopyFiles(live, pattern, ap, stored, excluded);
        // The same pair turned round, with an empty sub folder so that the files land in the live
        // folder itself. The exclusions are not applied on the way back.
        return CopyFiles(Join(ap, stored), pattern, live, std::string());
    };
    switch (item) {
    case kStrEngineFiles:
        return copy(it.engineFolder, "VEDAvozur_Files", "*.icf");
    case kStrLayoutFiles:
        return copy(it.engineFolder, "Layout_Files", "plotter.*", {".exe", ".dll", ".map", ".pdb"});
    case kStrSpoolerFiles: {
        // Comes first because it makes "Spooler_Files", the parent that the two sub folders below
        // need.
        bool ok = copy(it.spoolerFolder, "Spooler_Files", "*.cfg");
        // The copy stands to the left of "&& ok" so that it runs even after an earlier step
        // failed. Turned round, the first failure would skip the rest.
        ok = copy(Join(it.spoolerFolder, "barcodes"), "Spooler_Files/barcodes", "*") && ok;
        ok =
            copy(Join(it.spoolerFolder, "system"), "Spooler_Files/system", "BarcodeDatabase.xml") &&
            ok;
        ok = copy(Join(it.spoolerFolder, "system"), "Spooler_Files/system", "requeuecfg.ini") && ok;
        return ok;
    }
    case kStrRipFiles: {
        const std::string sw = Join(it.ripFolder, "SW");
        // "CONFIG.PS" belongs to the "VERSION" it was archived with.
        return copy(sw, "Rip_Files", "VERSION") && copy(sw, "Rip_Files", "CONFIG.PS");
    }
    default:
        return true;
    }
}

KxErrorT CArchiver::CopyAll(ArchiveJob& job, int operation) {
    job.operation = operation;
    // Cleared before the validation, because the folders made there can already set it.
    m_CopyFailure = KxErrors::e_NoError;
    // Whatever the reason for a refusal, the caller gets 2066; the details are in the lines
    // already written.
    if (!ValidateSettings(job)) return kProcessFailed;
    const struct {
        bool on;
        unsigned item;
    } items[] = {{job.items.DoSerrat, kStrEngineFiles},
                 {job.items.DoLayouts, kStrLayoutFiles},
                 {job.items.DoOstrel, kStrSpoolerFiles},
                 {job.items.DoRip, kStrRipFiles}};
    // Every item runs; the first failed copy step is the result.
    for (const auto& i : items) {
        if (!i.on) continue;
        Announce(i.item, operation);
        (void)CopyItem(operation, i.item, job);
    }
    // CopyItem's own result is not needed, as each failing step has left its code here. The
    // archive folder stays even when files are missing from it.
    return m_CopyFailure;
}

KxErrorT CArchiver::Archive(ArchiveJob& job) {
    return CopyAll(job, kOpArchive);
}

KxErrorT CArchiver::Restore(ArchiveJob& job) {
    return CopyAll(job, kOpRestore);
}

// A failed check gives 2065 here, where CopyAll would give 2066. The question comes after the
// check, so it can name the archive, and a No returns before anything is touched.
KxErrorT CArchiver::Delete(ArchiveJob& job) {
    job.operation = kOpDelete;
    if (!ValidateSettings(job)) return kDeleteDirFailed;
    if (!m_Host.AskYesNo(FormatString(ArchiveString(kStrDeleteQuestion), {job.archiveName})))
        return kCancelled;
    return DeleteArchiveTree(job) ? KxErrors::e_NoError : kDeleteDirFailed;
}

} // namespace archivepage
