// The page-buffer device "pdPGBRDWRDevice" (type 30) and its variant (type
// 31).
//
// Opening a name opens a PageBuffer file; the file position is a band number;
// reading or writing moves one whole band, compressing and decompressing on
// the way; closing writes the header and the band tables back. The variant
// hands out run-length bands as raw records and loads the screens of a
// run-length page when it opens one; its other reads return a length with bit
// 0 set when the bytes are the band as stored (every raw band, and compressed
// bands it does not decode), so that the stored length is the result with bit
// 0 cleared.
//
// Descriptors are entries of the device's file table. Read, write, close and
// abort refuse re-entry on the same file (busy flag); the device takes no
// locks.
#pragma once

#include "pagebufio/pgb_records.h"
#include "pgbrdwr/device.h"

#include <memory>
#include <vector>

namespace pgbrdwr {

// Control operations.
enum PgbIoctl : int {
    PGBIOCTL_GETPAGEHEADER = 128,  // PgbHeaderBlock** receives the file's header block
    PGBIOCTL_SETPAGEHEADER = 129,  // const PgbHeaderBlock*: replaces the header block
    PGBIOCTL_SCRATCHFORM = 130,    // BandForm*: the caller's scratch form
    PGBIOCTL_WRITEPARAM = 131,     // const PgbWriteParams*
    PGBIOCTL_COMPRESSEDSIZE = 132, // double*: total of all stored band lengths
    PGBIOCTL_VERSION = 133,        // int32_t*: the file's format version
    PGBIOCTL_COLORANTSIZE = 134,   // int32_t*: size of a ColorantRecord
    PGBIOCTL_SCREENDATASIZE = 135, // int32_t*: size of the screen data record
};

struct PgbWriteParams {
    double ratioLimit;    // -1.0 = unset
    int32_t reserved[2];  // not read by this library
    int32_t rleBand;      // run-length band number, -1 = unset
    int32_t rleEndOfLine; // run-length end-of-line flag
};
static_assert(sizeof(PgbWriteParams) == 24);

struct PgbData;

class PgbDevice : public Device {
public:
    static constexpr int kTypeNumber = 30;

    PgbDevice(const DeviceDirectory* directory);
    ~PgbDevice() override;

    int last_error() override { return error_; }
    int initialise() override;
    int open_file(const char* name, int flags) override;
    int64_t read_file(int fd, uint8_t* buffer, int64_t length) override;
    int64_t write_file(int fd, uint8_t* buffer, int64_t length) override;
    int close_file(int fd) override;
    int abort_file(int fd) override;
    int seek_file(int fd, int64_t* destination, int whence) override;
    int bytes_in_file(int fd, int64_t* bytes) override;
    int status_of_file(const char* name, FileStatus* status) override;
    int start_file_list() override;
    int next_file(std::string* name) override;
    int end_file_list() override;
    int rename_file(const char* from, const char* to) override;
    int delete_file(const char* name) override;
    int set_param(const char* name, const ParamValue& value) override;
    int start_param_list() override;
    int get_param(std::string* name, ParamValue* value) override;
    int device_status() override;
    int dismount() override;
    int buffer_size() override;
    int ioctl(int fd, int opcode, void* argument) override;
    int spare() override;

    // The record of an open file (null for a bad descriptor), for inspection.
    PgbData* file_record(int fd) { return file_for(fd); }

    // Compressed bands of pages that leave decoding to a plug-in
    // (PluginDecompression 0 or more) are read as stored, and the read's
    // result is their stored length. A caller that takes every band as
    // pixels and drops that length (the PD_ functions) has them decoded.
    void set_decode_all_bands(bool on) { decode_all_ = on; }
    bool decodes_all_bands() const { return decode_all_; }

protected:
    PgbDevice(const DeviceDirectory* directory, std::string name, int type_number);

    // Steps of the variant device.
    virtual bool after_open(PgbData& file);
    virtual int64_t read_band(PgbData& file, uint8_t* buffer, int64_t length);
    virtual void before_close(PgbData& file);

    PgbData* file_for(int fd);
    PgbData* enter(int fd);
    int finish_close(int fd, bool abandon);
    Device* io() const { return io_; }
    void set_error(int code) { error_ = code; }

private:
    void release(int fd);
    int64_t transfer_band(int fd, uint8_t* buffer, int64_t length, bool writing);

    const DeviceDirectory* directory_;
    Device* io_ = nullptr;
    std::string io_name_;
    std::string redirect_;
    bool has_io_name_ = false;
    bool has_redirect_ = false;
    int param_index_ = 0;
    bool initialised_ = false;
    bool shared_ = false;
    bool decode_all_ = false;
    int error_ = 0;
    std::vector<std::unique_ptr<PgbData>> files_;
};

class PgbRawDevice final : public PgbDevice {
public:
    static constexpr int kTypeNumber = 31;

    explicit PgbRawDevice(const DeviceDirectory* directory);

protected:
    bool after_open(PgbData& file) override;
    int64_t read_band(PgbData& file, uint8_t* buffer, int64_t length) override;
    void before_close(PgbData& file) override;
};

// Frees the colorant, paper-type and screen lists a page header holds and
// clears their pointers.
void free_page_header_lists(PageHeader& page);

} // namespace pgbrdwr
