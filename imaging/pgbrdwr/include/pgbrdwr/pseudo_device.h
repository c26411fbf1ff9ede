// The pseudo device "PseudoPGB" (type 3): the page-buffer devices reach real
// files through it. It maps its operations onto the platform's file calls;
// its last error is a slot the owner provides (the library-wide last I/O
// error of the function interface).
#pragma once

#include "pgbrdwr/device.h"

namespace pgbrdwr {

class PseudoDevice final : public Device {
public:
    static constexpr int kTypeNumber = 3;

    explicit PseudoDevice(int* error_slot);

    int last_error() override { return *error_; }
    int initialise() override { return 0; }
    int open_file(const char* name, int flags) override;
    int64_t read_file(int fd, uint8_t* buffer, int64_t length) override;
    int64_t write_file(int fd, uint8_t* buffer, int64_t length) override;
    int close_file(int fd) override;
    int abort_file(int fd) override { return close_file(fd); }
    int seek_file(int fd, int64_t* destination, int whence) override;
    int bytes_in_file(int, int64_t*) override { return unsupported(); }
    int status_of_file(const char*, FileStatus*) override { return unsupported(); }
    int start_file_list() override { return 0; }
    int next_file(std::string*) override { return unsupported(); }
    int end_file_list() override { return unsupported(); }
    int rename_file(const char* from, const char* to) override;
    int delete_file(const char* name) override;
    int set_param(const char*, const ParamValue&) override { return unsupported(); }
    int start_param_list() override { return unsupported(); }
    int get_param(std::string*, ParamValue*) override { return unsupported(); }
    int device_status() override { return unsupported(); }
    int dismount() override { return unsupported(); }
    int buffer_size() override { return unsupported(); }
    int ioctl(int, int, void*) override { return unsupported(); }
    int spare() override { return unsupported(); }

private:
    int unsupported() {
        *error_ = pgbkit::kDevNotAllowed;
        return -1;
    }

    int* error_;
};

} // namespace pgbrdwr
