// An in-memory file device for the page-buffer fuzz targets: one file whose
// bytes are the fuzzer's input, reached by the page-buffer devices as their
// "PseudoPGB" device. Every other name is missing.
#pragma once

#include "pgbrdwr/device.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

// Serves reads from a private copy of the input through one position that all calls share.
// open_file rewinds that position, seek_file moves it and read_file advances it, so a read depends
// on whichever of these ran last. Failures leave a code for last_error, which later successes do
// not clear. Writing is refused, and most other operations simply fail.
class MemoryDevice final : public pgbrdwr::Device {
public:
    MemoryDevice(std::string name, const uint8_t* data, size_t size)
        : Device("PseudoPGB", 3), name_(std::move(name)), data_(data, data + size) {}

    int last_error() override { return error_; }
    int initialise() override { return 0; }
    int open_file(const char* name, int flags) override {
        if (name_ != name || !(flags & (pgbkit::kOpenRead | pgbkit::kOpenReadWrite)))
            return fail(pgbkit::kDevFileError);
        // The single file has descriptor 0, the only one read_file accepts; opening it again
        // rewinds earlier users too.
        position_ = 0;
        return 0;
    }
    int64_t read_file(int fd, uint8_t* buffer, int64_t length) override {
        // seek_file may leave the position past the end; refusing that here keeps the subtraction
        // below from going negative. A position exactly at the end passes and reads 0 bytes.
        if (fd != 0 || length < 0 || position_ > static_cast<int64_t>(data_.size()))
            return fail(pgbkit::kDevFailure);
        // With 100 bytes and the position at 90, a request for 64 yields 10, and the next one 0.
        int64_t take = std::min<int64_t>(length, static_cast<int64_t>(data_.size()) - position_);
        if (take > 0) std::memcpy(buffer, data_.data() + position_, static_cast<size_t>(take));
        position_ += take;
        return take;
    }
    int64_t write_file(int, uint8_t*, int64_t) override { return fail(pgbkit::kDevNotAllowed); }
    int close_file(int) override { return 0; }
    int abort_file(int) override { return 0; }
    int seek_file(int, int64_t* destination, int whence) override {
        int64_t base = whence == 0   ? 0
                       : whence == 1 ? position_
                                     : static_cast<int64_t>(data_.size());
        // A target before the start changes neither the position nor *destination. Failure is 0
        // here, not the -1 that fail() gives, because success is 1.
        if (base + *destination < 0) {
            error_ = pgbkit::kDevFailure;
            return 0;
        }
        position_ = base + *destination;
        *destination = position_;
        return 1;
    }
    int bytes_in_file(int, int64_t*) override { return fail(1); }
    int status_of_file(const char*, pgbrdwr::FileStatus*) override { return fail(1); }
    int start_file_list() override { return 0; }
    int next_file(std::string*) override { return fail(1); }
    int end_file_list() override { return fail(1); }
    int rename_file(const char*, const char*) override { return fail(1); }
    int delete_file(const char*) override { return fail(1); }
    int set_param(const char*, const pgbrdwr::ParamValue&) override { return fail(1); }
    int start_param_list() override { return fail(1); }
    int get_param(std::string*, pgbrdwr::ParamValue*) override { return fail(1); }
    int device_status() override { return fail(1); }
    int dismount() override { return fail(1); }
    int buffer_size() override { return fail(1); }
    int ioctl(int, int, void*) override { return fail(1); }
    int spare() override { return fail(1); }

private:
    int fail(int code) {
        error_ = code;
        return -1;
    }

    std::string name_;
    std::vector<uint8_t> data_;
    int64_t position_ = 0;
    int error_ = 0;
};
