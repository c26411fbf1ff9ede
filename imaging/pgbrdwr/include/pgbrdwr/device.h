// Devices of the page-buffer library.
//
// A device offers a fixed table of file operations and keeps per-file state.
// Every device type fills every slot of the table; an operation a device does
// not support fails with its device code. Results follow the operation: a
// descriptor or -1 for open, a byte count or -1 for read and write, 0 or -1
// for most others, 1 (success) or 0 for seek. The device's last error holds
// the device code of the last failure (pgbkit::DeviceCode).
//
// Devices take no locks: one thread at a time.
#pragma once

#include "pgbkit/file_io.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pgbrdwr {

enum ParamType : int {
    kParamString = 1,
    kParamInteger = 2,
};

struct ParamValue {
    int type = kParamString;
    std::string text;
    int32_t integer = 0;
};

struct FileStatus {
    int64_t bytes = 0;
};

class Device {
public:
    Device(std::string name, int type_number) : name_(std::move(name)), type_(type_number) {}
    virtual ~Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::string& name() const { return name_; }
    int type_number() const { return type_; }

    // The operation table, in slot order.
    virtual int last_error() = 0;
    virtual int initialise() = 0;
    virtual int open_file(const char* name, int flags) = 0;
    virtual int64_t read_file(int fd, uint8_t* buffer, int64_t length) = 0;
    virtual int64_t write_file(int fd, uint8_t* buffer, int64_t length) = 0;
    virtual int close_file(int fd) = 0;
    virtual int abort_file(int fd) = 0;
    virtual int seek_file(int fd, int64_t* destination, int whence) = 0;
    virtual int bytes_in_file(int fd, int64_t* bytes) = 0;
    virtual int status_of_file(const char* name, FileStatus* status) = 0;
    virtual int start_file_list() = 0;
    virtual int next_file(std::string* name) = 0;
    virtual int end_file_list() = 0;
    virtual int rename_file(const char* from, const char* to) = 0;
    virtual int delete_file(const char* name) = 0;
    virtual int set_param(const char* name, const ParamValue& value) = 0;
    virtual int start_param_list() = 0;
    virtual int get_param(std::string* name, ParamValue* value) = 0;
    virtual int device_status() = 0;
    virtual int dismount() = 0;
    virtual int buffer_size() = 0;
    virtual int ioctl(int fd, int opcode, void* argument) = 0;
    virtual int spare() = 0;

private:
    std::string name_;
    int type_;
};

// The devices a page-buffer device may reach by name ("IODevice").
class DeviceDirectory {
public:
    void add(Device* device) { devices_.push_back(device); }
    Device* find(const std::string& name) const {
        for (Device* device : devices_)
            if (device->name() == name) return device;
        return nullptr;
    }

private:
    std::vector<Device*> devices_;
};

} // namespace pgbrdwr
