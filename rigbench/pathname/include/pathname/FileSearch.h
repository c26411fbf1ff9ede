#pragma once
// CFileSearch: the full paths of the files and folders that match a file
// mask in a folder and, optionally, in every folder below it (deepest
// folders first), filtered by size, times, attributes and contained text.
// Results accumulate over searches until RemoveAll; a folder's path ends
// in "/".
//
// Masks use "*" and "?" and ignore letter case; "*.*" matches every name.
// Folders that cannot be entered give no entries; folders reached through a
// symbolic link are not entered, so that a link to a parent cannot make the
// search endless.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "pathname/PathName.h"

struct FileSearchOptions {
    enum : uint32_t {
        kSize = 0x01,
        kLastWriteTime = 0x02,
        kCreationTime = 0x04,
        kLastAccessTime = 0x08,
        kAttributes = 0x10,
        kContainedText = 0x20,
    };

    FileSearchOptions() { Reset(); }
    // Empty folder and text, mask "*.*", no sub-folders, no filters, sizes
    // and attribute mask 0, every time the current time.
    void Reset();

    std::string baseFolder;
    std::string fileMask;
    std::string text;
    bool includeSubFolders = false;
    uint32_t flags = 0;
    uint64_t minSize = 0;
    uint64_t maxSize = 0;
    std::time_t creationFrom = 0, creationTo = 0;
    std::time_t lastWriteFrom = 0, lastWriteTo = 0;
    std::time_t lastAccessFrom = 0, lastAccessTo = 0;
    uint32_t attributeMask = 0;
};

class CFileSearch {
public:
    // Events the progress callback receives.
    enum { kAccepted = 0, kDiscarded = 1, kSearchingFolder = 2, kTextProgress = 3 };
    using Callback = void (*)(CFileSearch* search, int event, uintptr_t user);

    // The attributes FindFiles asks an entry to have one of: read-only,
    // hidden, system, archive, temporary, compressed.
    static constexpr uint32_t kFindFilesAttributes = 0x927;

    // Runs Find over folder with mask, the attribute filter on; returns the
    // number of results (earlier ones included).
    int FindFiles(const std::string& folder, const std::string& mask, bool includeSubFolders);
    int Find(const FileSearchOptions& options);

    int GetFileCount() const { return static_cast<int>(m_Results.size()); }
    CPathName GetFilePath(int i) const;
    // Index of the first result equal to path, case ignored; -1 when none.
    int FindFilePath(const std::string& path) const;
    void RemoveFile(int i);
    void RemoveAll() { m_Results.clear(); }

    // Ends a running search at its next entry (from the callback or another
    // thread).
    void StopSearch() { m_Stop = true; }
    const std::string& GetSearchingFolder() const { return m_Searching; }
    void SetCallback(Callback callback, uintptr_t user) {
        m_Callback = callback;
        m_User = user;
    }

    // Whether the file holds text (case ignored, zero bytes skipped); read in
    // pieces that overlap by the text's length, so that a text across two
    // pieces is found. An empty text is never found.
    bool ContainsText(const std::string& path, const std::string& text);

private:
    void SearchFolder(const FileSearchOptions& options, std::string base);
    bool Accepts(const FileSearchOptions& options, const std::string& path, bool folder);
    void Notify(int event) {
        if (m_Callback) m_Callback(this, event, m_User);
    }

    std::vector<std::string> m_Results;
    std::atomic<bool> m_Stop{false};
    Callback m_Callback = nullptr;
    uintptr_t m_User = 0;
    std::string m_Searching;
};
