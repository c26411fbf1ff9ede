// Reads the version section of a 64-bit little-endian ELF file (programs and
// libraries of this machine). Every offset and size taken from the file is
// checked against the file's size before it is used.
#include "platform/version.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/error.h"

namespace plat {

namespace {

// sizeof counts the closing zero, 14 bytes in all, and names are compared with it, so a longer
// section name that merely begins with this text does not match.
constexpr char kSectionName[] = "plate_version";
constexpr uint64_t kMaxSection = 1u << 20;

template <class T> bool read_at(std::ifstream& in, uint64_t size, uint64_t offset, T& out) {
    // Subtracting after the first test cannot wrap, while offset + sizeof(T) could. With size 100
    // and offset 60, a 64-byte T is refused because only 40 bytes are left.
    if (offset > size || sizeof(T) > size - offset) return false;
    in.seekg(std::streamoff(offset));
    in.read(reinterpret_cast<char*>(&out), sizeof(T));
    return bool(in);
}

bool read_bytes(std::ifstream& in, uint64_t size, uint64_t offset, uint64_t length,
                std::vector<char>& out) {
    if (offset > size || length > size - offset) return false;
    out.resize(std::size_t(length));
    in.seekg(std::streamoff(offset));
    in.read(out.data(), std::streamsize(length));
    return bool(in);
}

struct ElfHeader {
    unsigned char ident[16];
    uint16_t type, machine;
    uint32_t version;
    uint64_t entry, phoff, shoff;
    uint32_t flags;
    uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
static_assert(sizeof(ElfHeader) == 64);

struct SectionHeader {
    uint32_t name, type;
    uint64_t flags, addr, offset, size;
    uint32_t link, info;
    uint64_t addralign, entsize;
};
static_assert(sizeof(SectionHeader) == 64);

// The raw section, or false (last error set) when the file cannot be read as
// an ELF file. A file without the section gives true and an empty section.
bool read_section(const std::string& file, std::vector<char>& section) {
    section.clear();
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        set_last_error_from_errno();
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        set_last_error(kErrInvalidData);
        return false;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        set_last_error(kErrAccessDenied);
        return false;
    }
    const uint64_t size = uint64_t(st.st_size);
    ElfHeader eh{};
    // The read comes first, so the fields are tested only once filled. A file with no section
    // headers (shnum 0) is refused too, since no shstrndx is below 0.
    if (!read_at(in, size, 0, eh) ||
        std::memcmp(eh.ident,
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        eh.ident[4] != 2 /* 64-bit */ || eh.ident[5] != 1 /* little-endian */ ||
        eh.shentsize != sizeof(SectionHeader) || eh.shstrndx >= eh.shnum) {
        set_last_error(kErrInvalidData);
        return false;
    }
    SectionHeader names{};
    if (!read_at(in, size, eh.shoff + uint64_t(eh.shstrndx) * sizeof(SectionHeader), names)) {
        set_last_error(kErrInvalidData);
        return false;
    }
    for (uint16_t i = 0; i < eh.shnum; ++i) {
        SectionHeader sh{};
        // A section table that runs past the end of the file ends the search, with the same result
        // as a file without the section.
        if (!read_at(in, size, eh.shoff + uint64_t(i) * sizeof(SectionHeader), sh)) break;
        if (sh.name >= names.size) continue;
        std::vector<char> name;
        // Near the end of the name table fewer than 14 bytes may remain; the shortened read stays
        // inside the table and the length test below rejects the name.
        const uint64_t want = std::min<uint64_t>(sizeof(kSectionName), names.size - sh.name);
        if (!read_bytes(in, size, names.offset + sh.name, want, name)) continue;
        if (want != sizeof(kSectionName) ||
            std::memcmp(name.data(), kSectionName, sizeof(kSectionName)) != 0)
            continue;
        if (sh.type == 8 /* no bits in the file */ || sh.size > kMaxSection ||
            !read_bytes(in, size, sh.offset, sh.size, section)) {
            // read_bytes resizes the vector before it reads, so a failed read can leave bytes in
            // it.
            section.clear();
            set_last_error(kErrInvalidData);
            return false;
        }
        return true;
    }
    return true;
}

} // namespace

// Takes the section from read_section and cuts it into a map. The bytes "name 0 value 0 0 k 0 v 0"
// give the pairs name/value and k/v. When a key occurs twice, emplace keeps the first value; a
// last pair without its closing zero is dropped.
bool version_info(const std::string& file, std::map<std::string, std::string>& texts) {
    texts.clear();
    std::vector<char> section;
    if (!read_section(file, section)) return false;
    // Pairs of zero-terminated texts; zero bytes between blocks are padding.
    std::size_t pos = 0;
    while (pos < section.size()) {
        // Zeros are skipped here, so a key is never empty, but a value can be: "a 0 0" gives the
        // key a with an empty value.
        if (section[pos] == 0) {
            ++pos;
            continue;
        }
        const auto key_end = std::find(section.begin() + std::ptrdiff_t(pos), section.end(), '\0');
        if (key_end == section.end()) break;
        const std::size_t value_pos = std::size_t(key_end - section.begin()) + 1;
        const auto value_end =
            std::find(section.begin() + std::ptrdiff_t(std::min(value_pos, section.size())),
                      section.end(), '\0');
        if (value_end == section.end()) break;
        texts.emplace(std::string(section.begin() + std::ptrdiff_t(pos), key_end),
                      std::string(section.begin() + std::ptrdiff_t(value_pos), value_end));
        pos = std::size_t(value_end - section.begin()) + 1;
    }
    return true;
}

// Counts both texts of a pair and a closing zero for each: name and value take 4 + 5 + 2 = 11. The
// result is 0 for an unreadable file as well as for one with no texts.
uint32_t version_info_size(const std::string& file) {
    std::map<std::string, std::string> texts;
    if (!version_info(file, texts)) return 0;
    uint32_t size = 0;
    for (const auto& [k, v] : texts)
        size += uint32_t(k.size() + v.size() + 2);
    return size;
}

bool version_query(const std::string& file, const std::string& key, std::string& value) {
    std::map<std::string, std::string> texts;
    if (!version_info(file, texts)) return false;
    auto it = texts.find(key);
    // A missing key leaves value as it was and, unlike a failed read, sets no error here.
    if (it == texts.end()) return false;
    value = it->second;
    return true;
}

} // namespace plat
