/*
 * Reads and edits text files made of "[section]" headers and "key=value" lines. Each call loads
 * the whole file into a string and splits it into lines that remember their byte offsets. Edits
 * are made on the string at those offsets, so lines that are not touched keep their exact bytes,
 * and the result then replaces the file's contents. Lookups and single-entry writes use the first
 * section of a name, while removals act on every section of that name.
 */
#include "platform/profile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "ascii_name.h"

namespace plat {
namespace {

// Larger files are not profile files; they are read as missing entries.
constexpr std::streamsize kMaxProfileSize = 16 * 1024 * 1024;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

using detail::same_ascii_name;

// The body points into the text that was split, so lines are valid only until that text is
// changed.
struct Line {
    size_t begin = 0;      // offset of the line in the text
    size_t end = 0;        // offset after its line end
    std::string_view body; // without the line end
};

std::vector<Line> split_lines(std::string_view text) {
    std::vector<Line> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // A last line without a line end stops at the text's size: "a=1\r\nb" gives the offsets 0
        // to 5 and 5 to 6.
        const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view body =
            text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos);
        while (!body.empty() && body.back() == '\r')
            body.remove_suffix(1);
        lines.push_back({pos, end, body});
        pos = end;
    }
    return lines;
}

// The name of a "[section]" line, or false.
bool section_of(std::string_view body, std::string_view& name) {
    body = trim(body);
    if (body.size() < 2 || body.front() != '[') return false;
    const size_t close = body.find(']');
    if (close == std::string_view::npos) return false;
    // Whatever follows the first ']' is ignored, so "[ a ] x" names the section "a".
    name = trim(body.substr(1, close - 1));
    return true;
}

// The key and value of a "key=value" line, or false.
bool entry_of(std::string_view body, std::string_view& key, std::string_view& value) {
    // The first '=' divides the line, so "a=b=c" has the value "b=c".
    const size_t eq = body.find('=');
    if (eq == std::string_view::npos) return false;
    key = trim(body.substr(0, eq));
    value = trim(body.substr(eq + 1));
    // Quotes come off after the trim, which lets a quoted value keep its outer blanks. The size
    // check keeps a lone quote as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return true;
}

// Writers start from an empty text when the file is missing, but give up when it cannot be read,
// so that they do not replace contents they never saw.
enum class ReadResult { kOk, kMissing, kFailed };

ReadResult read_file(const char* file, std::string& text) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        set_last_error_from_errno(errno == 0 ? ENOENT : errno);
        return last_error() == kErrFileNotFound || last_error() == kErrPathNotFound
                   ? ReadResult::kMissing
                   : ReadResult::kFailed;
    }
    std::ostringstream content;
    char chunk[8192];
    std::streamsize total = 0;
    // The last, shorter chunk makes read fail although it delivered bytes; gcount lets it through,
    // and the next round reads nothing and ends the loop.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        total += in.gcount();
        if (total > kMaxProfileSize) {
            set_last_error(kErrInvalidData);
            return ReadResult::kFailed;
        }
        content.write(chunk, in.gcount());
    }
    if (in.bad()) {
        set_last_error(kErrReadFault);
        return ReadResult::kFailed;
    }
    text = content.str();
    set_last_error(0);
    return ReadResult::kOk;
}

// Removes the sections named `section` (key null) or the entries `key` in
// them from `text`; false when nothing matched.
bool remove_entries(std::string& text, const char* section, const char* key) {
    // Kept lines are collected in a second string because the lines being walked still point into
    // `text`.
    std::string out;
    out.reserve(text.size());
    bool inSection = false;
    bool removed = false;
    for (const Line& line : split_lines(text)) {
        std::string_view name;
        const std::string_view whole(text.data() + line.begin, line.end - line.begin);
        if (section_of(line.body, name)) {
            inSection = same_ascii_name(name, section);
            // Without a key the header goes together with everything up to the next header,
            // comments and blank lines included. With a key the header stays, even if its section
            // ends up empty.
            if (inSection && !key) {
                removed = true;
                continue;
            }
            out += whole;
            continue;
        }
        std::string_view k, v;
        if (inSection && (!key || (entry_of(line.body, k, v) && same_ascii_name(k, key)))) {
            removed = true;
            continue;
        }
        out += whole;
    }
    if (removed) text = std::move(out);
    return removed;
}

} // namespace

bool profile_find(std::string_view text, std::string_view section, std::string_view key,
                  std::string& value) {
    // Only the first section of the name counts.
    bool inSection = false;
    bool seen = false;
    for (const Line& line : split_lines(text)) {
        std::string_view name;
        if (section_of(line.body, name)) {
            // The next header ends the search, so a repeated section further down is not
            // consulted.
            if (inSection) return false;
            inSection = !seen && same_ascii_name(name, section);
            seen = seen || inSection;
            continue;
        }
        std::string_view k, v;
        if (inSection && entry_of(line.body, k, v) && same_ascii_name(k, key)) {
            value.assign(v);
            return true;
        }
    }
    return false;
}

// Returns the number of characters copied, without the terminator. A longer value is cut: "abcdef"
// with size 4 gives "abc" and 3. When the default is used, the last error is 0 if the file was
// read and merely lacked the entry.
uint32_t get_private_profile_string(const char* section, const char* key, const char* defaultValue,
                                    char* buffer, uint32_t size, const char* file) {
    if (!buffer || size == 0) {
        set_last_error(kErrInvalidParameter);
        return 0;
    }
    std::string value;
    bool found = false;
    std::string text;
    const ReadResult read = file ? read_file(file, text) : ReadResult::kMissing;
    if (read == ReadResult::kOk && section && key) found = profile_find(text, section, key, value);
    if (!file) set_last_error(kErrFileNotFound);
    if (!found) {
        std::string_view d = defaultValue ? defaultValue : "";
        while (!d.empty() && (d.back() == ' ' || d.back() == '\t'))
            d.remove_suffix(1);
        value.assign(d);
    }
    const size_t n = std::min<size_t>(value.size(), size - 1);
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    return static_cast<uint32_t>(n);
}

// A null key removes the sections of that name, and a null value removes the key's entries from
// them. Having nothing to remove counts as success and leaves the file unwritten.
bool write_private_profile_string(const char* section, const char* key, const char* value,
                                  const char* file) {
    if (!section || !file) {
        set_last_error(kErrInvalidParameter);
        return false;
    }
    std::string text;
    const ReadResult read = read_file(file, text);
    if (read == ReadResult::kFailed) return false;
    if (!key || !value) {
        if (read == ReadResult::kMissing) {
            set_last_error(0);
            return true;
        }
        return remove_entries(text, section, key) ? replace_file_contents(file, text) == 0 : true;
    }
    const std::string entry = std::string(key) + "=" + (value ? value : "") + "\r\n";

    // Replace the entry in the first section of the name, or add it after the
    // section's last line that is not blank, or add the section at the end.
    bool inSection = false;
    bool seen = false;
    size_t insertAt = 0;
    for (const Line& line : split_lines(text)) {
        std::string_view name;
        if (section_of(line.body, name)) {
            if (inSection) break;
            inSection = !seen && same_ascii_name(name, section);
            if (inSection) {
                seen = true;
                // Right after the header, so that a section without entries takes the new one as
                // its first line.
                insertAt = line.end;
            }
            continue;
        }
        if (!inSection) continue;
        std::string_view k, v;
        if (entry_of(line.body, k, v) && same_ascii_name(k, key)) {
            // This invalidates the lines being walked, so the loop must not go on after it.
            text.replace(line.begin, line.end - line.begin, entry);
            return replace_file_contents(file, text) == 0;
        }
        // Blank lines that separate sections stay below the new entry: adding to
        // "[a]\r\nx=1\r\n\r\n[b]" inserts at 10, before the blank line.
        if (!trim(line.body).empty()) insertAt = line.end;
    }
    if (!seen) {
        if (!text.empty() && text.back() != '\n') text += "\r\n";
        text += "[" + std::string(section) + "]\r\n" + entry;
    } else {
        // The section's last line may also be the file's last and lack a line end; the entry would
        // otherwise be joined to it.
        const bool needsLineEnd = insertAt > 0 && text[insertAt - 1] != '\n';
        text.insert(insertAt, needsLineEnd ? "\r\n" + entry : entry);
    }
    return replace_file_contents(file, text) == 0;
}

// Replaces the section as a whole, so comments and old keys in it are lost. Without entries the
// section is only removed.
bool write_private_profile_section(const char* section,
                                   const std::vector<std::pair<std::string, std::string>>& entries,
                                   const char* file) {
    if (!section || !file) {
        set_last_error(kErrInvalidParameter);
        return false;
    }
    std::string text;
    const ReadResult read = read_file(file, text);
    if (read == ReadResult::kFailed) return false;
    std::string block;
    if (!entries.empty()) {
        block = "[" + std::string(section) + "]\r\n";
        for (const auto& [key, value] : entries)
            block += key + "=" + value + "\r\n";
    }
    // Where the first section of the name begins, before it is removed.
    size_t at = std::string::npos;
    for (const Line& line : split_lines(text)) {
        std::string_view name;
        if (section_of(line.body, name) && same_ascii_name(name, section)) {
            at = line.begin;
            break;
        }
    }
    if (at == std::string::npos) {
        if (block.empty()) {
            set_last_error(0);
            return true;
        }
        if (!text.empty() && text.back() != '\n') text += "\r\n";
        text += block;
    } else {
        // Sections of the same name further down go too, leaving one block. Text before the first
        // of them is kept, so `at` still marks the right place afterwards.
        remove_entries(text, section, nullptr);
        text.insert(std::min(at, text.size()), block);
    }
    return replace_file_contents(file, text) == 0;
}

} // namespace plat
