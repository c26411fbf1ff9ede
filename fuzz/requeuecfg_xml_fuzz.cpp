// The barcode database's XML loader and its text stream over arbitrary bytes:
// what loads must save and load back to the same tree; the stream delivers
// characters in range and never more than there are bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "requeuecfg/text_stream.h"
#include "requeuecfg/xml.h"

namespace {

// A file in memory: per input only its own bytes are written.
struct MemFile {
    int fd = memfd_create("xml", 0);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    void Fill(const uint8_t* data, size_t size) {
        if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
            std::abort();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MemFile file;
    static const std::string saved = [] {
        std::string dir = std::filesystem::temp_directory_path().string() + "/rqxmlXXXXXX";
        if (!mkdtemp(dir.data())) std::abort();
        static const std::string made = dir;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        return dir + "/doc.xml";
    }();
    if (file.fd < 0) return 0;
    file.Fill(data, size);

    for (int enc = 0; enc < 4; ++enc) {
        rqc::TextStream s;
        if (!s.OpenRead(file.path, static_cast<rqc::TextStream::Encoding>(enc))) std::abort();
        size_t count = 0;
        for (int c; (c = s.ReadChar()) >= 0; ++count)
            if (c > 0xFFFF || count > size) std::abort();
    }

    rqc::XmlElement doc;
    if (!doc.XmlLoad(file.path)) return 0;
    if (!doc.XmlSave(saved)) std::abort();
    rqc::XmlElement back;
    if (!back.XmlLoad(saved) || !(back == doc)) std::abort();
    return 0;
}
