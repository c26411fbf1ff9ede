/*
 * Walks a folder tree and gathers the paths that pass a name mask and a set of switchable filters.
 * Find resets the stop flag and hands the base folder to SearchFolder, which goes into sub-folders
 * first, then matches the folder's own names and passes the matching ones to Accepts. Accepts asks
 * CPathName for sizes and times and ContainsText for contents. Accepted paths are appended to
 * m_Results, which Find does not empty, so the results of several searches add up. Both folder
 * loops look at m_Stop before each name.
 */
#include "pathname/FileSearch.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>

namespace {

std::string Upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && Upper(a) == Upper(b);
}

bool MatchesMask(const std::string& mask, const std::string& name) {
    // fnmatch wants a real dot for "*.*", so without this shortcut a name such as "README" would
    // be missed.
    if (mask == "*.*" || mask == "*") return true;
    return ::fnmatch(mask.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
}

// The entries of a folder other than "." and "..", sorted so that a search
// gives the same order every time; none when the folder cannot be read.
std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Both ends belong to the range; with from later than to, no time fits.
bool InRange(std::time_t t, std::time_t from, std::time_t to) {
    return from <= t && t <= to;
}

} // namespace

void FileSearchOptions::Reset() {
    baseFolder.clear();
    fileMask = "*.*";
    text.clear();
    includeSubFolders = false;
    flags = 0;
    // With flags at 0 these limits have no effect. A caller who sets kSize must set them too, or
    // just entries of size 0 pass.
    minSize = maxSize = 0;
    attributeMask = 0;
    const std::time_t now = std::time(nullptr);
    creationFrom = creationTo = lastWriteFrom = lastWriteTo = lastAccessFrom = lastAccessTo = now;
}

int CFileSearch::FindFiles(const std::string& folder, const std::string& mask,
                           bool includeSubFolders) {
    FileSearchOptions options;
    options.baseFolder = folder;
    options.fileMask = mask;
    options.includeSubFolders = includeSubFolders;
    options.flags = FileSearchOptions::kAttributes;
    options.attributeMask = kFindFilesAttributes;
    return Find(options);
}

int CFileSearch::Find(const FileSearchOptions& options) {
    // A stop left over from an earlier search would end this one at its first name.
    m_Stop = false;
    SearchFolder(options, options.baseFolder);
    return GetFileCount();
}

void CFileSearch::SearchFolder(const FileSearchOptions& options, std::string base) {
    std::replace(base.begin(), base.end(), '\\', '/');
    // Names are appended straight to base, so it has to end in a separator. An empty base becomes
    // "/".
    if (base.empty() || base.back() != '/') base += '/';
    const std::vector<std::string> names = Entries(base);

    // Sub-folders are entered whatever the mask says, since the mask applies to results, not to
    // the way down.
    if (options.includeSubFolders) {
        for (const std::string& name : names) {
            if (m_Stop) break;
            struct stat st {};
            const std::string path = base + name;
            // A link to a folder is not entered: a link to a folder above
            // it would make the search go round for ever.
            if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) SearchFolder(options, path);
        }
    }

    // Set after the recursion, which overwrites it, so that a callback reads the folder now being
    // matched.
    m_Searching = base;
    Notify(kSearchingFolder);
    const std::string mask = options.fileMask.empty() ? std::string("*.*") : options.fileMask;
    for (const std::string& name : names) {
        if (m_Stop) break;
        if (!MatchesMask(mask, name)) continue;
        std::string path = base + name;
        struct stat st {};
        // Unlike the lstat above, stat follows links: a link to a folder is listed as a folder
        // although it is not entered.
        const bool folder = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (Accepts(options, path, folder)) {
            // The closing separator makes CPathName read the stored text back as a folder.
            if (folder) path += '/';
            m_Results.push_back(path);
            Notify(kAccepted);
        } else {
            Notify(kDiscarded);
        }
    }
}

bool CFileSearch::Accepts(const FileSearchOptions& options, const std::string& path, bool folder) {
    const uint32_t flags = options.flags;
    // One shared bit is enough; the entry need not have the whole mask.
    if ((flags & FileSearchOptions::kAttributes) && !(PathAttributes(path) & options.attributeMask))
        return false;
    CPathName entry(path);
    if (flags & FileSearchOptions::kSize) {
        uint64_t size = 0;
        // A folder counts as size 0, and so does a file whose query fails.
        if (!folder) (void)entry.GetFileSize(size);
        if (size < options.minSize || size > options.maxSize) return false;
    }
    const struct {
        uint32_t flag;
        int which;
        std::time_t from, to;
    } times[] = {
        {FileSearchOptions::kLastWriteTime, CPathName::kLastWriteTime, options.lastWriteFrom,
         options.lastWriteTo},
        {FileSearchOptions::kCreationTime, CPathName::kCreationTime, options.creationFrom,
         options.creationTo},
        {FileSearchOptions::kLastAccessTime, CPathName::kLastAccessTime, options.lastAccessFrom,
         options.lastAccessTo},
    };
    for (const auto& t : times) {
        if (!(flags & t.flag)) continue;
        std::time_t when = 0;
        if (!entry.GetFileTime(when, t.which) || !InRange(when, t.from, t.to)) return false;
    }
    // This filter comes last because it reads the file, which the cheaper filters may have ruled
    // out already.
    if ((flags & FileSearchOptions::kContainedText) &&
        (folder || !ContainsText(path, options.text)))
        return false;
    return true;
}

bool CFileSearch::ContainsText(const std::string& path, const std::string& text) {
    if (text.empty()) return false;
    // Only a regular file is read: opening a FIFO would wait for a writer
    // and hang the search.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::size_t length = text.size();
    // Twice the length leaves room for at least a whole text of new bytes per read. Length 8 gives
    // 128 - 8 = 120 new bytes, length 200 gives 400 - 200 = 200.
    const std::size_t piece = std::max<std::size_t>(2 * length, 128);
    const std::string wanted = Upper(text);
    std::string kept(length, ' ');
    std::string buffer;
    for (unsigned reads = 1;; ++reads) {
        std::string fresh(piece - length, '\0');
        in.read(fresh.data(), static_cast<std::streamsize>(fresh.size()));
        // Taken before the zero bytes are dropped, so that the end test below compares bytes read,
        // not bytes kept.
        const auto got = static_cast<std::size_t>(in.gcount());
        fresh.resize(got);
        fresh.erase(std::remove(fresh.begin(), fresh.end(), '\0'), fresh.end());
        buffer = kept + Upper(fresh);
        if (buffer.find(wanted) != std::string::npos) return true;
        if (reads % 10 == 0) Notify(kTextProgress);
        if (got < piece - length) return false;
        // The tail lets a text cut by the read boundary match next time. kept already has length
        // characters, so the subtraction cannot go below zero even if every new byte was zero.
        kept = buffer.substr(buffer.size() - length);
    }
}

CPathName CFileSearch::GetFilePath(int i) const {
    if (i < 0 || i >= GetFileCount()) return CPathName(std::string());
    return CPathName(m_Results[std::size_t(i)]);
}

int CFileSearch::FindFilePath(const std::string& path) const {
    // The first match wins. A folder's entry ends in "/", so the path asked for must end in it
    // too.
    for (std::size_t i = 0; i < m_Results.size(); ++i)
        if (EqualNoCase(m_Results[i], path)) return static_cast<int>(i);
    return -1;
}

void CFileSearch::RemoveFile(int i) {
    // Later results move down by one, so indexes held by a caller shift.
    if (i >= 0 && i < GetFileCount()) m_Results.erase(m_Results.begin() + i);
}
