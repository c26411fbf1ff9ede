// pagebufio: the page-buffer file library.
//
// Reads and writes PageBuffer files through eleven plain functions. Callers
// load the module "pagebufio.so" by name and look the functions up; the
// typedefs below give their types. Every function returns 1 for success or a
// negative code (PdResult). Handles are entries of the library's instance
// table (never addresses) and live until PD_file_close or PD_file_abort.
//
// Calling order: PD_initialise once per load of the library; then any number
// of open, seek, read or write, close or abort; PD_shutdown last. Callers
// serialise all calls.
#pragma once

#include "pagebufio/pgb_records.h"

#include <cstdint>

extern "C" {

enum PdResult : int32_t {
    PD_OK = 1,
    PD_NO_MEMORY = -2,
    PD_DEVICE_FAILED = -34,
    PD_BAD_MODE = -82,
    PD_BAD_HANDLE = -83,
    PD_NOT_INITIALISED = -84,
    PD_ALREADY_INITIALISED = -85,
    PD_BAD_BAND = -86,
    PD_BAD_SIZE = -87,
    PD_BAD_POINTER = -90,
};

// Open modes.
enum PdOpenMode : int32_t {
    PD_MODE_READ = 0,
    PD_MODE_WRITE = 1,    // refused (-82): see README
    PD_MODE_UPDATE = 2,   // read and write an existing file
    PD_MODE_CREATE = 257, // write, created or truncated
};

int32_t PD_initialise(void);
int32_t PD_shutdown(void);
int32_t PD_file_open(const char* name, int32_t mode, PgbHeaderDescriptor* descriptor,
                     int32_t* handle);
int32_t PD_file_read(int32_t handle, void* buffer, int32_t* size);
int32_t PD_file_write(int32_t handle, void* buffer, int32_t* size);
int32_t PD_file_seek(int32_t handle, int32_t band);
int32_t PD_file_close(int32_t handle);
int32_t PD_file_abort(int32_t handle);
int32_t PD_get_io_error(int32_t* value);
void PD_set_init_not(void);
void PD_set_init_error(void);

typedef int32_t (*PD_initialise_fn)(void);
typedef int32_t (*PD_shutdown_fn)(void);
typedef int32_t (*PD_file_open_fn)(const char*, int32_t, PgbHeaderDescriptor*, int32_t*);
typedef int32_t (*PD_file_read_fn)(int32_t, void*, int32_t*);
typedef int32_t (*PD_file_write_fn)(int32_t, void*, int32_t*);
typedef int32_t (*PD_file_seek_fn)(int32_t, int32_t);
typedef int32_t (*PD_file_close_fn)(int32_t);
typedef int32_t (*PD_file_abort_fn)(int32_t);
typedef int32_t (*PD_get_io_error_fn)(int32_t*);
typedef void (*PD_set_init_not_fn)(void);
typedef void (*PD_set_init_error_fn)(void);

} // extern "C"
