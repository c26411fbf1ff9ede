#pragma once
// CPathName: a file path, a folder path or a whole command line taken apart:
// directory and its names, file title and extension, the argument part as
// switches with values, derived forms (absolute, relative, canonical) and
// queries of the file system (existence, size, times, volume label).
//
// Paths use "/"; "\" is accepted in what is handed in and turned into "/".
// There are no drives (GetDrive is always empty). A path that begins with
// two separators ("//server/share/...") is a network path; any other path
// that begins with one is local. A path (the argument part of a command line
// aside) of more than kMaxPathText characters leaves the object empty.
//
// Command lines: the program path (which may be in double quotes) is
// followed by words separated by blanks; a double-quoted text is one value
// without its quotes; a word that begins with "-" or "/" is a switch, and a
// value after it, before the next switch, is its value. Switch names are
// kept without "-", "/" and blanks and found without regard to case.
//
// A small value class: it owns its strings and keeps no files open.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// One switch of a command line.
struct PathArgument {
    char prefix = '/';
    std::string name;
    std::string value;
};

// The file information the file queries fill (what the file system tells
// about an open file).
struct PathFileInfo {
    uint32_t attributes = 0;
    uint64_t creationTime = 0; // file times: 100 ns units since 1601, UTC
    uint64_t lastAccessTime = 0;
    uint64_t lastWriteTime = 0;
    uint32_t volumeSerialNumber = 0;
    uint32_t fileSizeHigh = 0;
    uint32_t fileSizeLow = 0;
    uint32_t numberOfLinks = 0;
    uint64_t fileIndex = 0;
};

// File attributes as the system numbers them. On this system a file is
// read-only when its owner may not write it, hidden when its name begins
// with ".", and every regular file counts as archive.
enum : uint32_t {
    kPathAttrReadOnly = 0x1,
    kPathAttrHidden = 0x2,
    kPathAttrSystem = 0x4,
    kPathAttrDirectory = 0x10,
    kPathAttrArchive = 0x20,
    kPathAttrNormal = 0x80,
    kPathAttrTemporary = 0x100,
    kPathAttrCompressed = 0x800,
};

// The attributes of the entry at path (0 when it cannot be read).
uint32_t PathAttributes(const std::string& path);

class CPathName {
public:
    static constexpr std::size_t kMaxPathText = 519;

    // Which file time GetFileTime reads.
    enum { kCreationTime = 0, kLastAccessTime = 1, kLastWriteTime = 2 };

    CPathName() = default;
    explicit CPathName(const std::string& text, bool isFolder = false, bool hasArguments = false);
    // 0: the process's own command line with its arguments; 1: the program's
    // own file; any other value: empty.
    explicit CPathName(int which);
    CPathName(const CPathName&) = default;
    CPathName& operator=(const CPathName&) = default;
    // A file path without arguments.
    CPathName& operator=(const std::string& text);

    void SetPath(const std::string& text, bool isFolder = false, bool hasArguments = false);

    // The command line an argument vector came from: arguments joined by
    // blanks, one that holds a blank (or is empty) in double quotes. So does
    // one that begins with "/" (a path on this system, which the command
    // line would read as a "/" switch), except "/?"; switches given in an
    // argument vector are therefore "-name" (and "/?").
    static std::string JoinCommandLine(const std::vector<std::string>& args);

    // --- parts ----------------------------------------------------------------
    const std::string& GetGivenText() const { return m_Given; }
    std::string GetDrive() const { return m_Drive; }
    int GetDirCount();
    // i < 0: the whole directory; a name for 0 <= i < count; else empty.
    std::string GetDir(int i = -1);
    std::string GetLocation() const { return m_Drive + m_Directory; }
    std::string GetTitle() const { return m_Title; }
    std::string GetFileName() const;
    std::string GetExtension(bool withDot = false) const;
    std::string GetPath() const;
    // GetPath kept in the object: valid until the next call or the object's end.
    const char* GetPathText();

    bool IsLocalPath() const;
    bool IsRelative() const { return m_Relative; }
    bool IsFilePath() const { return !m_Title.empty(); }
    bool FileExists() const;
    bool DirExists() const;

    // base + "/" + this path, made normal ("." and ".." resolved); empty
    // unless this path is relative and base is given.
    std::string GetAbsolutePath(const std::string& base) const;
    // This path relative to the folder `from`; empty for a relative path.
    std::string GetRelativePath(const std::string& from) const;
    // The canonical path of an existing file or folder (links resolved);
    // both forms are the same on this system. Empty when it does not exist.
    std::string GetShortPath() const;
    std::string GetLongPath() const;
    // The label of the file system holding a local path (empty when it has
    // none); for a network path with serverForNetwork the server's name.
    std::string GetVolumeLabel(bool serverForNetwork = false);

    bool GetFileSize(uint64_t& size);
    // As seconds since 1970 (an absolute time, shown in local time).
    bool GetFileTime(std::time_t& time, int which);
    const PathFileInfo& GetFileInfo() const { return m_Info; }

    // --- argument components -----------------------------------------------------
    int GetComponentCount();
    // i < 0: the whole argument text (rebuilt from the components when it
    // is empty); 0 <= i < count: name or value of component i; else empty.
    std::string GetComponent(int i, bool wantName = true);
    // Index of the first component named name (normalised, case ignored),
    // or -1.
    int FindComponent(const std::string& name);
    void SetComponent(const std::string& name, const std::string& value);
    void RemoveComponent(int i);
    void SetArguments(const std::string& text);

private:
    void Clear();
    void MakeDirNames();
    void ParseComponents();
    void AddComponent(const std::string& name, const std::string& value);
    static PathArgument Normalised(const std::string& name);
    bool QueryFileInfo();

    std::string m_Given;
    std::string m_Drive;
    std::string m_Directory;
    std::string m_Title;
    std::string m_Extension;
    bool m_Relative = false;
    std::vector<std::string> m_DirNames;
    bool m_DirNamesMade = false;
    std::string m_Arguments;
    std::vector<PathArgument> m_Components;
    std::string m_VolumeLabel;
    PathFileInfo m_Info;
    std::string m_PathText;
};
