// The plate output driver's text library: a string table by number.
#include <cstring>

namespace {
struct Entry {
    unsigned id;
    const char* text;
};

const Entry kTable[] = {
    {10, "Create the directory:"},
    {11, "Failed to create the directory:"},
    {20, "Process Started"},
    {21, "Process Finished"},
#ifndef PLATERUNRES_SPARSE
    {28, "Failed to start the PlaterunW thread."},
    {29, "Failed to open SCSI device"},
    {30, "Device not ready"},
    {31, "Error closing SCSI device"},
    {32, "release failed"},
    {33, "ProcessCommandLine failed"},
    {34, "ptOpenMemory failed"},
    {35, "No Devices Found"},
    {36, "Failed to verify"},
    {41, "Failed to open comms"},
    {42, "Failed to start Listen thread"},
#endif
};
} // namespace

// Copies text `id` into `buffer` (at most size - 1 characters and a
// terminator). Returns the characters copied, 0 when there is no such text.
extern "C" __attribute__((visibility("default"))) int PlaterunLoadString(unsigned id, char* buffer,
                                                                         int size) {
    if (!buffer || size <= 0) return 0;
    buffer[0] = '\0';
    for (const Entry& e : kTable) {
        if (e.id != id) continue;
        std::size_t n = std::strlen(e.text);
        if (n > static_cast<std::size_t>(size - 1)) n = static_cast<std::size_t>(size - 1);
        std::memcpy(buffer, e.text, n);
        buffer[n] = '\0';
        return static_cast<int>(n);
    }
    return 0;
}
