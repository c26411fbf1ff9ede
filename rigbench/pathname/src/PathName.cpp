/*
 * Takes a path text apart into directory, title, extension and optional command line arguments,
 * and answers questions about the file it names. SetPath clears the object and does the split; the
 * directory is kept with its closing separator, which GetPath and MakeDirNames rely on. Directory
 * names, argument components and the volume label are worked out on first use and kept. The
 * argument text and the component list stand for the same data: an edit of the list empties the
 * text, which GetComponent then rebuilds. Size and time queries go through QueryFileInfo and ask
 * the system anew on each call.
 */
#include "pathname/PathName.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/clock.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

std::string Slashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

void AddSeparator(std::string& text) {
    // An empty text stays empty, because a separator added to it would turn "no folder" into the
    // root.
    if (!text.empty() && !IsSeparator(text.back())) text += '/';
}

std::string TrimLeft(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    return first == std::string::npos ? std::string() : text.substr(first);
}

std::string Trim(const std::string& text) {
    std::string out = TrimLeft(text);
    const auto last = out.find_last_not_of(" \t");
    // A text of blanks is already empty here; the search then gives npos and erase(0) leaves it
    // empty.
    out.erase(last == std::string::npos ? 0 : last + 1);
    return out;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

void RemoveAll(std::string& text, char c, bool* removed = nullptr) {
    const auto end = std::remove(text.begin(), text.end(), c);
    // The flag is set before the erase, while end still marks where the leftover characters begin.
    if (removed) *removed = end != text.end();
    text.erase(end, text.end());
}

// A label as /dev/disk/by-label writes it: "\x20" for a blank and so on.
std::string DecodeLabel(const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // All four characters must be there and the last two must be hex digits, as stoi throws on
        // anything it cannot convert. "My\x20Disk" gives "My Disk"; an incomplete escape is copied
        // as it stands.
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' &&
            std::isxdigit(static_cast<unsigned char>(name[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(name[i + 3]))) {
            out += static_cast<char>(std::stoi(name.substr(i + 2, 2), nullptr, 16));
            // The loop's own step adds the fourth character of the escape.
            i += 3;
        } else {
            out += name[i];
        }
    }
    return out;
}

// The label of the file system that holds path (or its deepest existing
// folder), from the block devices listed by label.
std::string LabelOfFileSystem(std::string path) {
    struct stat st {};
    while (::stat(path.c_str(), &st) != 0) {
        // Looks for a separator in front of the last name, skipping a closing one: "/a/b/" goes on
        // to "/a", then to "/". A relative name with no separator left gives up with an empty
        // label.
        const auto cut = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
        if (cut == std::string::npos) return {};
        path = cut == 0 ? "/" : path.substr(0, cut);
    }
    const char* byLabel = "/dev/disk/by-label";
    DIR* dir = ::opendir(byLabel);
    if (!dir) return {};
    std::string label;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        struct stat device {};
        const std::string link = std::string(byLabel) + "/" + entry->d_name;
        // stat follows the link to the block device. Its st_rdev is the device's own number, which
        // equals the st_dev of files stored on it.
        if (::stat(link.c_str(), &device) == 0 && S_ISBLK(device.st_mode) &&
            device.st_rdev == st.st_dev) {
            label = DecodeLabel(entry->d_name).substr(0, 255);
            break;
        }
    }
    ::closedir(dir);
    return label;
}

} // namespace

uint32_t PathAttributes(const std::string& path) {
    struct stat st {};
    // 0 means that the path could not be queried; an existing entry has at least kPathAttrNormal.
    if (::stat(path.c_str(), &st) != 0) return 0;
    uint32_t attributes = 0;
    // Judged by the owner's write bit alone, not by what the running user may do.
    if (!(st.st_mode & S_IWUSR)) attributes |= kPathAttrReadOnly;
    std::string name = path;
    // Closing separators go first, so that "/x/.hidden/" is judged by the name ".hidden" and not
    // by an empty one.
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    const auto slash = name.find_last_of('/');
    name = slash == std::string::npos ? name : name.substr(slash + 1);
    if (name.size() > 1 && name[0] == '.' && name != "..") attributes |= kPathAttrHidden;
    if (S_ISDIR(st.st_mode)) attributes |= kPathAttrDirectory;
    if (S_ISREG(st.st_mode)) attributes |= kPathAttrArchive;
    return attributes ? attributes : kPathAttrNormal;
}

CPathName::CPathName(const std::string& text, bool isFolder, bool hasArguments) {
    SetPath(text, isFolder, hasArguments);
}

// For 0 the running process's own command line is taken, program as path and the rest as
// arguments; for 1 the program's path alone. With another value SetPath is not called.
CPathName::CPathName(int which) {
    if (which == 0) {
        // The kernel separates the arguments with zero bytes. They are joined into one line with
        // quotes, so that SetPath can find the end of a program path with blanks in it.
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::vector<std::string> args;
        std::string arg;
        while (std::getline(in, arg, '\0'))
            args.push_back(arg);
        SetPath(JoinCommandLine(args), false, true);
    } else if (which == 1) {
        SetPath(plat::current_program_path());
    }
}

CPathName& CPathName::operator=(const std::string& text) {
    SetPath(text);
    return *this;
}

// Builds a line that SetPath and ParseComponents can split again. The arguments /bin/x, -o, "a b"
// and /? become "/bin/x" -o "a b" /? with the quotes included.
std::string CPathName::JoinCommandLine(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& arg : args) {
        if (!line.empty()) line += ' ';
        // An absolute path would read as a "/" switch: a quoted text is always
        // a value. "/?" alone stays the usage switch it is everywhere.
        const bool path = !arg.empty() && arg[0] == '/' && arg != "/?";
        if (arg.empty() || path || arg.find_first_of(" \t") != std::string::npos)
            line += '"' + arg + '"';
        else
            line += arg;
    }
    return line;
}

void CPathName::Clear() {
    m_Given.clear();
    m_Drive.clear();
    m_Directory.clear();
    m_Title.clear();
    m_Extension.clear();
    m_Relative = false;
    m_DirNames.clear();
    m_DirNamesMade = false;
    m_Arguments.clear();
    m_Components.clear();
    m_VolumeLabel.clear();
    m_Info = PathFileInfo{};
}

// Drops all that was known of the old path, then splits the new text. With hasArguments the first
// word, or the first quoted part, is the path and the rest the arguments. isFolder makes the last
// name part of the directory, with no title or extension.
void CPathName::SetPath(const std::string& text, bool isFolder, bool hasArguments) {
    Clear();
    m_Given = text;

    std::string path = text;
    if (hasArguments) {
        const std::string line = TrimLeft(text);
        std::size_t end;
        if (!line.empty() && line[0] == '"') {
            const auto close = line.find('"', 1);
            // The closing quote stays with the path and is stripped further down. Without one the
            // whole line is the path.
            end = close == std::string::npos ? line.size() : close + 1;
        } else {
            // npos is the largest value, so min turns "no blank found" into the end of the line.
            end = std::min(line.find_first_of(" \t"), line.size());
        }
        path = Trim(line.substr(0, end));
        m_Arguments = end < line.size() ? Trim(line.substr(end)) : std::string();
    }
    // A longer path never fitted the buffer it was taken apart in: it is not
    // taken at all rather than cut somewhere.
    if (path.size() > kMaxPathText) {
        // This also empties the given text and the arguments set above.
        Clear();
        return;
    }
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"')
        path = path.substr(1, path.size() - 2);
    if (path.empty()) return;

    path = Slashes(path);
    // "/usr/lib/a.txt" splits into "/usr/lib/" and "a.txt". A text ending in a separator has an
    // empty name and so is all directory.
    const auto slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    m_Directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    if (isFolder && !name.empty()) {
        AddSeparator(m_Directory);
        m_Directory += name;
        AddSeparator(m_Directory);
    }
    // Mend: the relative flag is judged after a folder's own name has been
    // added to the directory. Judged on the split alone, a folder named
    // without a directory in front ("data") would not be relative, and its
    // absolute path would come out empty.
    m_Relative = !m_Directory.empty() && m_Directory[0] != '/';
    if (isFolder) return;
    // The last dot counts: "a.tar.gz" has the title "a.tar" and the extension "gz".
    const auto dot = name.find_last_of('.');
    // Mend: a name starting with "." (".profile") is a hidden file's whole
    // name and stays the title. Split at its dot it would have an empty
    // title and be all extension, so the path of a file would not count as
    // a file path.
    if (dot == std::string::npos || dot == 0) {
        m_Title = name;
    } else {
        m_Title = name.substr(0, dot);
        m_Extension = name.substr(dot + 1);
    }
}

// Splits the directory once, on first use; Clear resets the flag for a new path. "/usr/lib/" gives
// usr and lib, "//srv/share/" gives srv and share, and the relative "a/b/" gives a and b.
void CPathName::MakeDirNames() {
    if (m_DirNamesMade) return;
    m_DirNamesMade = true;
    if (m_Directory.empty()) return;
    // A local path's names start after its root, a network path's after the
    // two separators in front of the server.
    std::size_t start = 0;
    if (!m_Relative) start = m_Directory.compare(0, 2, "//") == 0 ? 2 : 1;
    std::string name;
    for (std::size_t i = start; i < m_Directory.size(); ++i) {
        if (m_Directory[i] == '/') {
            // A name is stored when its closing separator is met, so the last one would be lost if
            // m_Directory did not end in "/".
            m_DirNames.push_back(name);
            name.clear();
        } else {
            name += m_Directory[i];
        }
    }
}

int CPathName::GetDirCount() {
    MakeDirNames();
    return static_cast<int>(m_DirNames.size());
}

std::string CPathName::GetDir(int i) {
    // A negative index asks for the whole directory text; one past the last name gives an empty
    // text.
    if (i < 0) return m_Directory;
    MakeDirNames();
    return i < static_cast<int>(m_DirNames.size()) ? m_DirNames[std::size_t(i)] : std::string();
}

std::string CPathName::GetFileName() const {
    return m_Extension.empty() ? m_Title : m_Title + "." + m_Extension;
}

std::string CPathName::GetExtension(bool withDot) const {
    if (!withDot) return m_Extension;
    return m_Extension.empty() ? std::string() : "." + m_Extension;
}

std::string CPathName::GetPath() const {
    return GetLocation() + GetFileName();
}

// The pointer leads into m_PathText, so it holds until the next call on this object or the
// object's end.
const char* CPathName::GetPathText() {
    m_PathText = GetPath();
    return m_PathText.c_str();
}

// Local means exactly one separator in front. Relative paths and network paths starting with "//"
// are not local.
bool CPathName::IsLocalPath() const {
    return !m_Directory.empty() && m_Directory[0] == '/' && m_Directory.compare(0, 2, "//") != 0;
}

bool CPathName::FileExists() const {
    // With an error_code the file system call reports a failure as false instead of throwing.
    std::error_code ec;
    return IsFilePath() && fs::exists(GetPath(), ec);
}

bool CPathName::DirExists() const {
    std::error_code ec;
    const std::string location = GetLocation();
    return !location.empty() && fs::is_directory(location, ec);
}

// Works on the text alone, so the file need not exist and links are not followed. Base "/a/b" and
// path "../c.txt" join to "/a/b/../c.txt" and come out as "/a/c.txt". A path that is not relative,
// or an empty base, gives an empty text.
std::string CPathName::GetAbsolutePath(const std::string& base) const {
    if (!m_Relative || base.empty()) return {};
    std::string joined = Slashes(base);
    AddSeparator(joined);
    joined += GetPath();
    return fs::path(joined).lexically_normal().string();
}

std::string CPathName::GetRelativePath(const std::string& from) const {
    if (m_Relative) return {};
    std::string folder = Slashes(from);
    if (folder.empty()) return {};
    // A comparison of names without a look at the disk: "/a/b/c.txt" seen from "/a/d" is
    // "../b/c.txt". A relative folder has no common root with an absolute path and gives an empty
    // text.
    std::string relative = fs::path(GetPath()).lexically_relative(folder).string();
    if (relative.compare(0, 2, "./") == 0) relative.erase(0, 2);
    return relative;
}

std::string CPathName::GetShortPath() const {
    return GetLongPath();
}

std::string CPathName::GetLongPath() const {
    const std::string path = GetPath();
    if (path.empty()) return {};
    // realpath follows links and fails if the path does not exist. With a null buffer it allocates
    // the result, which has to be freed here.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return {};
    std::string out(resolved);
    std::free(resolved);
    // realpath drops a closing separator, so a folder gets it back to be readable as a folder
    // again.
    if (!IsFilePath()) AddSeparator(out);
    return out.size() > kMaxPathText ? std::string() : out;
}

std::string CPathName::GetVolumeLabel(bool serverForNetwork) {
    // A label once found is returned whatever the argument says this time; an empty one is looked
    // up again.
    if (!m_VolumeLabel.empty() || m_Relative) return m_VolumeLabel;
    if (!serverForNetwork || IsLocalPath()) {
        if (IsLocalPath()) {
            m_VolumeLabel = LabelOfFileSystem(GetLocation());
        }
        // A network share has no file system of this machine to ask.
    } else {
        // The first directory name of a network path is the server: "srv" for "//srv/share/".
        m_VolumeLabel = GetDir(0);
    }
    return m_VolumeLabel;
}

// Fills m_Info from the disk and returns false for whatever is neither a regular file nor a
// folder, or cannot be opened for reading.
bool CPathName::QueryFileInfo() {
    // Reset first, so that a failed query leaves zeros and not the facts of an earlier one;
    // GetFileSize relies on this.
    m_Info = PathFileInfo{};
    const std::string path = GetPath();
    if (path.empty()) return false;
    // Only a file or a folder is opened: opening a pipe or a device for
    // reading would wait for a writer (a FIFO hangs the size and time
    // queries for ever) or act on the device. O_NONBLOCK keeps a name that
    // changes kind between the two calls from hanging all the same.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
        return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct statx sx {};
    // An empty name with AT_EMPTY_PATH asks about the open descriptor, so the facts belong to the
    // object that was opened even if the name now leads elsewhere.
    const bool ok = ::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0;
    ::close(fd);
    if (!ok || !(S_ISREG(sx.stx_mode) || S_ISDIR(sx.stx_mode))) return false;
    const auto fileTime = [](const statx_timestamp& t) {
        return plat::file_time_from_unix(t.tv_sec, t.tv_nsec);
    };
    m_Info.attributes = PathAttributes(path);
    m_Info.lastAccessTime = fileTime(sx.stx_atime);
    m_Info.lastWriteTime = fileTime(sx.stx_mtime);
    // Not every file system records a creation time; the mask tells whether it was filled in, and
    // the last write time stands in if not.
    m_Info.creationTime =
        (sx.stx_mask & STATX_BTIME) ? fileTime(sx.stx_btime) : m_Info.lastWriteTime;
    // Packs both device numbers into one value: major 8 and minor 1 give 8 * 1048576 + 1 =
    // 8388609.
    m_Info.volumeSerialNumber = static_cast<uint32_t>(sx.stx_dev_major << 20 | sx.stx_dev_minor);
    m_Info.fileSizeHigh = static_cast<uint32_t>(sx.stx_size >> 32);
    m_Info.fileSizeLow = static_cast<uint32_t>(sx.stx_size);
    m_Info.numberOfLinks = sx.stx_nlink;
    m_Info.fileIndex = sx.stx_ino;
    return true;
}

bool CPathName::GetFileSize(uint64_t& size) {
    const bool ok = QueryFileInfo();
    // Joins the two 32-bit halves. A size of 5368709120 is stored as high 1 and low 1073741824.
    // After a failed query the size is 0.
    size = uint64_t(m_Info.fileSizeHigh) * 4294967296ull + m_Info.fileSizeLow;
    return ok;
}

bool CPathName::GetFileTime(std::time_t& time, int which) {
    const bool ok = QueryFileInfo();
    // Any value other than the creation and access kinds selects the last write time.
    const uint64_t ft = which == kCreationTime     ? m_Info.creationTime
                        : which == kLastAccessTime ? m_Info.lastAccessTime
                                                   : m_Info.lastWriteTime;
    time = ok ? static_cast<std::time_t>(plat::unix_from_file_time(ft)) : 0;
    return ok;
}

// --- argument components ------------------------------------------------------

PathArgument CPathName::Normalised(const std::string& name) {
    // Brings a name to the form used for storing and comparing. Slashes, dashes and blanks go
    // wherever they stand, and a dash is remembered as the prefix: "--dry-run" becomes "dryrun"
    // with '-'.
    PathArgument out;
    out.name = name;
    RemoveAll(out.name, '/');
    bool dashes = false;
    RemoveAll(out.name, '-', &dashes);
    if (dashes) out.prefix = '-';
    RemoveAll(out.name, ' ');
    return out;
}

void CPathName::AddComponent(const std::string& name, const std::string& value) {
    PathArgument argument = Normalised(name);
    argument.value = value;
    m_Components.push_back(std::move(argument));
}

// Turns the argument text into name and value pairs. A switch waits in name until a value or the
// next switch comes: -o out.txt -v "a b" gives o with out.txt and v with a b. A value without a
// switch before it gets an empty name.
void CPathName::ParseComponents() {
    // Components already there may have been edited, so they are not parsed over.
    if (m_Arguments.empty() || !m_Components.empty()) return;
    // The added blank ends the last word, which the search for a delimiter would otherwise not
    // find.
    std::string text = Trim(m_Arguments) + " ";
    std::string name, value;
    bool pending = false;
    for (;;) {
        const auto b = text.find_first_of(" \"");
        if (b == std::string::npos) break;
        std::size_t next;
        if (text[b] == '"') {
            const auto close = text.find('"', b + 1);
            // A quote that is not closed ends the parsing; a switch still waiting is stored after
            // the loop.
            if (close == std::string::npos) break;
            value = text.substr(b + 1, close - b - 1);
            next = close + 1;
        } else {
            const std::string word = text.substr(0, b);
            if (!word.empty() && (word[0] == '/' || word[0] == '-')) {
                // Two switches in a row: the first had no value and is stored with an empty one.
                if (pending) AddComponent(name, value);
                value.clear();
                name = word;
                pending = true;
            } else {
                value = word;
            }
            next = b + 1;
        }
        if (!value.empty()) {
            AddComponent(name, value);
            name.clear();
            value.clear();
            pending = false;
        }
        text = TrimLeft(text.substr(next));
    }
    if (pending) AddComponent(name, value);
}

int CPathName::GetComponentCount() {
    ParseComponents();
    return static_cast<int>(m_Components.size());
}

std::string CPathName::GetComponent(int i, bool wantName) {
    ParseComponents();
    if (i < 0) {
        // The text is empty after an edit and is put together again from the list. Values with a
        // blank get quotes, so that they stay one value when parsed again.
        if (m_Arguments.empty()) {
            std::string text;
            for (const PathArgument& a : m_Components) {
                if (!a.name.empty()) text += std::string(" ") + a.prefix + a.name;
                if (!a.value.empty())
                    text += a.value.find(' ') == std::string::npos ? " " + a.value
                                                                   : " \"" + a.value + "\"";
            }
            m_Arguments = TrimLeft(text);
        }
        return m_Arguments;
    }
    if (i >= static_cast<int>(m_Components.size())) return {};
    const PathArgument& a = m_Components[std::size_t(i)];
    return wantName ? a.name : a.value;
}

int CPathName::FindComponent(const std::string& name) {
    const std::string wanted = Normalised(name).name;
    ParseComponents();
    // Nameless values are stored with an empty name, so an empty search must not match them.
    if (wanted.empty()) return -1;
    for (std::size_t i = 0; i < m_Components.size(); ++i)
        if (EqualNoCase(m_Components[i].name, wanted)) return static_cast<int>(i);
    return -1;
}

void CPathName::SetComponent(const std::string& name, const std::string& value) {
    // FindComponent parses the text first. Clearing m_Arguments before that would lose the
    // arguments not yet parsed.
    const int i = FindComponent(name);
    if (i >= 0) {
        m_Components[std::size_t(i)].value = value;
    } else {
        AddComponent(name, value);
    }
    m_Arguments.clear();
}

void CPathName::RemoveComponent(int i) {
    ParseComponents();
    if (i < 0 || i >= static_cast<int>(m_Components.size())) return;
    m_Components.erase(m_Components.begin() + i);
    // Emptied so that the text is rebuilt without the removed component.
    m_Arguments.clear();
}

void CPathName::SetArguments(const std::string& text) {
    // The old list has to go, or ParseComponents would keep it and ignore the new text.
    m_Components.clear();
    m_Arguments = text;
}
