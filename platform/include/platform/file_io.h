#pragma once
// File access in the form the image libraries were written against: files
// opened for unbuffered reading (the caller aligns buffers, offsets and sizes
// to the sector size), positioned reads and writes that report through one
// completion record, truncation, the sector size, a spill file that vanishes
// when closed, processor affinity, the size of physical memory and the
// conversions behind the wide-text function forms.
//
// Completion: a read or write started with a completion record finishes
// before the call returns (the operating system is allowed to complete
// such a request at once); the record then holds the byte count and status
// and its event, if any, is set. Callers that wait on the event or ask
// for the result therefore work unchanged.
#include <cstdint>
#include <string>

#include "platform/sync.h"

namespace plat {

// Stands in for the system's overlapped-I/O record.
struct Completion {
    uint64_t offset = 0;     // where the transfer starts
    uint32_t bytes_done = 0; // bytes moved
    uint32_t status = 0;     // 0 done, kErrIoPending while running, else the error
    Event* event = nullptr;  // set when the transfer has finished (may be null)
};

enum class FileAccess { read, write, read_write };
enum class FileCreate {
    open_existing, // fails with 2 when missing
    create_new,    // fails with 80 when present
    create_always, // truncates an existing file
    open_always,   // creates when missing
};

class File {
public:
    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;

    // Opens a file; unbuffered asks for transfers that bypass the page
    // cache, falling back to buffered access where the file system refuses
    // it (unbuffered() then says false). The file is opened (or created)
    // first and switched to direct access after, so that a create_new never
    // leaves a file behind when only the direct access was refused.
    // follow_links false refuses (fails on) a path whose last component is
    // a symbolic link, so that a link cannot send a write to another file.
    bool open(const std::string& path, FileAccess access, FileCreate create,
              bool unbuffered = false, bool follow_links = true);
    // Adopts an open descriptor.
    void adopt(int fd, bool unbuffered = false);
    // Closes the file; the descriptor is released whatever the outcome.
    // False, with the last error set, when the system reports the close as
    // failed (a write it still held could not be made, a descriptor that was
    // no longer valid); true when it closed or no file was open.
    bool close();
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool unbuffered() const { return unbuffered_; }

    // Positioned transfers; done receives the bytes moved (short at the end
    // of the file). Returns false with the last error set on failure.
    bool read_at(void* buffer, uint32_t size, uint64_t offset, uint32_t* done);
    bool write_at(const void* buffer, uint32_t size, uint64_t offset, uint32_t* done);
    // Transfers reported through a completion record.
    bool read(void* buffer, uint32_t size, Completion& completion);
    bool write(const void* buffer, uint32_t size, Completion& completion);
    // The result of a transfer: false with the record's status as last error
    // when it failed.
    static bool result(const Completion& completion, uint32_t* done);

    bool size(uint64_t& bytes) const;
    bool truncate(uint64_t bytes);
    bool flush();
    // The sector size of the file's device (512 when unknown).
    uint32_t sector_size() const;

private:
    int fd_ = -1;
    bool unbuffered_ = false;
};

// For tests: the next close() on the calling thread of a File that is open
// releases its descriptor and then fails with `error` (a last-error value),
// as a close whose held write could not be made does. 0 takes it back.
void fail_next_file_close(uint32_t error);

// Writes what the cache holds of the file to its device and drops the file's
// pages from the cache, so that the next transfer goes to the device: what a
// caller that asked for unbuffered access does when open() fell back to the
// cache. False (last error set) when the data could not be written.
bool flush_and_drop_cache(File& file);

// A buffer aligned for unbuffered transfers.
void* aligned_alloc_io(std::size_t size, std::size_t alignment = 4096);
void aligned_free_io(void* p);

// An anonymous file in the folder that disappears when closed. Tries
// O_TMPFILE first, else open_numbered_spill_file.
bool open_spill_file(const std::string& folder, File& file);

// The spill file under a name: the folder, a "/" when missing, and the
// number followed by ".tmp".
std::string spill_file_name(const std::string& folder, int64_t number);
// Creates spill_file_name(folder, current time in seconds) exclusively,
// adding one to the number while the name exists (a bounded number of
// times), and unlinks it at once so that it disappears when closed.
bool open_numbered_spill_file(const std::string& folder, File& file);

// Whether another holder keeps the file to itself (an exclusive advisory
// lock, the form a writer that must not be read half-way takes): readers
// treat it as the system's sharing violation. False when the file is free
// or cannot be opened (the caller reports that itself).
bool file_held_exclusively(const std::string& path);

// Binds the calling thread to the processors of the mask (bit n = CPU n);
// returns the previous mask, 0 on failure.
uint64_t set_thread_affinity(uint64_t mask);
unsigned processor_count();
uint64_t physical_memory_bytes();

// The wide-text forms: wchar_t text to UTF-8 and back.
std::string to_utf8(const wchar_t* text);
std::wstring from_utf8(const std::string& text);

} // namespace plat
