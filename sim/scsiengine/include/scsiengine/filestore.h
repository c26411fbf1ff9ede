#pragma once
// The engine's file store: calibration sets, calibration archives and log
// files, kept as plain files in three sub-folders of one folder ("sets",
// "archives", "logs"), and the two host-channel streams that carry a file's
// bytes to and from the host.
//
// Every command leaves a status byte (0 done, else one of FsStatus); a read
// past the end of a stream leaves 48. Names are 7-bit ASCII of at most 63
// characters with no path separator, no "." or ".." and no control
// character; any other name is a bad file name and touches no file. A store
// without a folder answers every command with 18 (not supported).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace scsisim {

enum FsStatus : uint8_t {
    kFsOk = 0,
    kFsFailed = 17,
    kFsNotSupported = 18,
    kFsDiskFull = 21,
    kFsBadNode = 28,
    kFsBadPath = 29,
    kFsBadName = 30,
    kFsExists = 31,
    kFsDenied = 33,
    kFsEndOfData = 48,
};

// Kinds of a file reference.
enum FsKind : uint8_t {
    kKindNone = 0,
    kKindFilterText = 0xFA,
    kKindLog = 0xFB,
    kKindArchive = 0xFC,
    kKindSetList = 0xFD,
    kKindSet = 0xFE,
};

class FileStore {
public:
    explicit FileStore(std::string root);

    bool ready(std::string& error) const;
    uint8_t status() const { return status_; }
    void set_status(uint8_t s) { status_ = s; }

    // A file-store command page (code 0x3E), from page byte 0 to the end of
    // the parameter list. Returns the new status.
    uint8_t command(const uint8_t* page, size_t size, bool bad_names);
    // The load-calibration page (code 0x3C).
    uint8_t load_calibration(const uint8_t* page, size_t size);
    const std::string& current_set() const { return current_set_; }

    // Bytes waiting on the reply stream (list replies) and on the host
    // channel out (a file copied to the host).
    size_t reply_left() const { return reply_.size() - reply_at_; }
    size_t host_out_left() const { return host_out_.size() - host_out_at_; }
    std::vector<uint8_t> take_reply(size_t max);
    std::vector<uint8_t> take_host_out(size_t max);

    // Bytes from the host channel into the file a copy from the host chose.
    uint8_t host_in(const uint8_t* data, size_t size);
    // A calibration block (WRITE kind 0x90, id = qualifier): kept in the set
    // its bytes 0..63 name (the current set when empty).
    uint8_t calibration_block(uint16_t id, const uint8_t* data, size_t size);

    // Case-insensitive wildcard match ('*' any run, '?' one character); an
    // empty pattern, "*" and "*.*" match everything.
    static bool matches(const std::string& pattern, const std::string& name);
    static bool good_name(const std::string& name);

private:
    std::string folder(uint8_t kind) const;
    std::vector<std::string> names(uint8_t kind) const;
    uint8_t list(uint8_t code, uint8_t kind, const std::string& pattern, bool bad_names);
    uint8_t copy(const uint8_t* src, const std::string& src_name, const uint8_t* dst,
                 const std::string& dst_name, bool bad_names);
    uint8_t archive_all(bool to_archive);
    std::string filter_text(const std::string& set) const;
    void add_record(uint8_t kind, const std::string& text);

    std::string root_;
    uint8_t status_ = 0;
    std::string current_set_;
    std::vector<uint8_t> reply_;
    size_t reply_at_ = 0;
    std::vector<uint8_t> host_out_;
    size_t host_out_at_ = 0;
    std::string host_in_path_;
};

} // namespace scsisim
