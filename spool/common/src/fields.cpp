/*
 * Cuts text into lines and "::" fields and supplies the small number, line-end and letter-case
 * helpers that go with them. SplitLines and FieldReader return views into the caller's text, which
 * must outlive them. SplitFields drives a FieldReader to its end, and ToCrLf goes the other way,
 * preparing text for writing.
 */
#include "spool/fields.h"

#include <cctype>
#include <climits>

namespace spool {

std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A loop and not a single test, because a line may end in CR CR LF.
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

FieldReader::FieldReader(std::string_view line) : rest_(line) {
    const std::size_t cr = rest_.find('\r');
    if (cr != std::string_view::npos) rest_ = rest_.substr(0, cr);
    const std::size_t nl = rest_.find('\n');
    if (nl != std::string_view::npos) rest_ = rest_.substr(0, nl);
}

// The search takes the first "::", so "a:::b" reads as "a" and then ":b".
std::optional<std::string_view> FieldReader::Peek() const {
    if (done_) return std::nullopt;
    const std::size_t sep = rest_.find("::");
    const std::string_view field = rest_.substr(0, sep);
    if (field.empty()) return std::nullopt;
    return field;
}

std::optional<std::string_view> FieldReader::Next() {
    const auto field = Peek();
    if (!field) {
        // The end is final: in "a::::b" the field after "a" is empty, so "b" is never reached.
        done_ = true;
        return std::nullopt;
    }
    const std::size_t sep = rest_.find("::");
    if (sep == std::string_view::npos) {
        rest_ = {};
        done_ = true;
    } else {
        rest_.remove_prefix(sep + 2);
        // After the last field of "a::" the reader is already at its end, so AtEnd needs no
        // further call of Next.
        if (rest_.empty()) done_ = true;
    }
    return field;
}

std::vector<std::string_view> SplitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    FieldReader reader(line);
    while (auto field = reader.Next())
        fields.push_back(*field);
    return fields;
}

std::optional<int> ParseInt(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Holding the value here on each digit keeps a long run of digits from overflowing. The
        // limit is one above INT_MAX so that "-2147483648" still comes out exactly; a positive
        // value is brought down to INT_MAX below.
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    return static_cast<int>(value);
}

int IntOr(std::string_view text, int fallback) {
    return ParseInt(text).value_or(fallback);
}

std::string ToCrLf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The character before is looked up in the input, not the output, so "\n\n" gives two CR
        // LF pairs and an existing CR LF gains nothing.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace spool
