/*
 * Turns the raw text of a mail into a tree of parts whose headers and bodies a test can compare.
 * Parse does the splitting: it normalises line ends, separates head from body, stores the unfolded
 * and decoded fields, and calls itself for each section of a multipart body. Bodies stay in their
 * transfer encoding until Decoded is called, which picks the decoder from the part's own header.
 * Header names are lower-cased both when stored and when looked up, and a missing header or
 * parameter reads as an empty string.
 */
#pragma once
// A small MIME reader for the mail tests: header fields (unfolded, RFC 2047
// words decoded), multipart bodies split at their boundary, and base64 and
// quoted-printable bodies decoded. It reads what a mail program receives and
// checks its structure; it is not a general mail parser.
#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace mime_test {

inline std::string Lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // UTF-8 bytes would be where char is signed.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Each character adds 6 bits, and a byte is taken from the top once 8 are there. For "TW" the
// values 19 and 22 give 19 * 64 + 22 = 1238 in 12 bits; shifted right by 4 that is 77, "M", and 4
// bits wait for the next character. Bits already used are not cleared; the mask hides them and
// they fall off the unsigned value in time.
inline std::string Base64Decode(const std::string& text, bool* ok = nullptr) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    bool good = true;
    for (char c : text) {
        if (c == '\n' || c == '\r') continue;
        // Padding ends the data, and the fewer than 8 bits still waiting are filler and are
        // dropped.
        if (c == '=') break;
        const std::size_t v = alphabet.find(c);
        if (v == std::string::npos) {
            // A foreign character is skipped and only reported through ok, so a caller that passes
            // no pointer does not learn of it.
            good = false;
            continue;
        }
        bits = (bits << 6) | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    if (ok) *ok = good;
    return out;
}

inline std::string QuotedPrintableDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=') {
            out += text[i];
            continue;
        }
        // Looking for LF alone is enough after Parse, which has already removed the CR of each
        // line end.
        if (i + 1 < text.size() && text[i + 1] == '\n') { // soft break
            ++i;
            continue;
        }
        if (i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
    }
    return out;
}

// Decodes "=?utf-8?B?...?=" words; white space between two words goes.
inline std::string DecodeWords(const std::string& text) {
    std::string out;
    std::size_t at = 0;
    bool lastWasWord = false;
    while (at < text.size()) {
        const std::size_t start = text.find("=?", at);
        if (start == std::string::npos) {
            out += text.substr(at);
            break;
        }
        // A long header is split into several words with folding blanks between them that are not
        // part of the text. Blanks are dropped only between two words; next to ordinary text they
        // stay.
        const std::string between = text.substr(at, start - at);
        if (!(lastWasWord && between.find_first_not_of(" \t\n") == std::string::npos))
            out += between;
        const std::size_t q1 = text.find('?', start + 2);
        const std::size_t q2 = q1 == std::string::npos ? q1 : text.find('?', q1 + 1);
        // The search starts behind q2 because a quoted-printable payload may begin with "=": in
        // "=?utf-8?Q?=C3=A4?=" a search from q2 itself would take the "?=" there for the end.
        const std::size_t end = q2 == std::string::npos ? q2 : text.find("?=", q2 + 1);
        if (end == std::string::npos) {
            // An incomplete word is copied as it stands, together with all that follows.
            out += text.substr(start);
            break;
        }
        const std::string encoding = Lower(text.substr(q1 + 1, q2 - q1 - 1));
        const std::string payload = text.substr(q2 + 1, end - q2 - 1);
        // The charset is not looked at; the decoded bytes are passed on unchanged, so tests
        // compare them with UTF-8 literals.
        out += encoding == "b" ? Base64Decode(payload) : QuotedPrintableDecode(payload);
        at = end + 2;
        lastWasWord = true;
    }
    return out;
}

// One message or one section of it; the sections are Parts themselves, so nested multiparts need
// no extra type.
struct Part {
    std::multimap<std::string, std::string> headers; // lower-case names
    std::string body;                                // as sent
    std::vector<Part> parts;                         // of a multipart body

    // A missing field and an empty one look the same to the caller.
    std::string Header(const std::string& name) const {
        const auto it = headers.find(Lower(name));
        return it == headers.end() ? std::string() : it->second;
    }
    // A parameter of a header ("boundary", "filename"; RFC 2231 "name*").
    std::string Parameter(const std::string& header, const std::string& name) const {
        // Parameters start after the first ";", so the main value, such as "multipart/mixed", is
        // passed over.
        const std::string value = Header(header);
        std::size_t at = 0;
        while ((at = value.find(';', at)) != std::string::npos) {
            ++at;
            while (at < value.size() && value[at] == ' ')
                ++at;
            const std::size_t eq = value.find('=', at);
            if (eq == std::string::npos) break;
            const std::string key = Lower(value.substr(at, eq - at));
            std::size_t end = value.find(';', eq);
            std::string v = value.substr(eq + 1, end == std::string::npos ? end : end - eq - 1);
            // The key was lower-cased but the name is compared as given, so callers must pass it
            // in lower case.
            if (key == name) {
                if (v.size() >= 2 && v.front() == '"') {
                    std::string unq;
                    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
                        // A backslash makes the next character literal; the bound keeps the
                        // closing quote from being taken as that character.
                        if (v[i] == '\\' && i + 2 < v.size()) ++i;
                        unq += v[i];
                    }
                    return unq;
                }
                return v;
            }
            if (key == name + "*") {
                // The extended form puts charset and language in front of two quotes:
                // "utf-8''r%C3%A9port.bin" is cut to "r%C3%A9port.bin", and each "%" with its two
                // hex digits then becomes one byte.
                const std::size_t quote = v.find("''");
                std::string raw = quote == std::string::npos ? v : v.substr(quote + 2), out;
                for (std::size_t i = 0; i < raw.size(); ++i) {
                    if (raw[i] == '%' && i + 2 < raw.size() + 1) {
                        out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
                        i += 2;
                    } else {
                        out += raw[i];
                    }
                }
                return out;
            }
        }
        return "";
    }
    std::string Decoded() const {
        const std::string encoding = Lower(Header("Content-Transfer-Encoding"));
        if (encoding == "base64") return Base64Decode(body);
        if (encoding == "quoted-printable") return QuotedPrintableDecode(body);
        // Other encodings, or none, mean that the body is already plain.
        return body;
    }
};

inline Part Parse(const std::string& message) {
    Part part;
    std::string text = message;
    // CR LF as LF: the reader takes either.
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;)
        text.erase(at, 1);
    const std::size_t split = text.find("\n\n");
    // Without an empty line the whole text is the head and the body stays empty.
    const std::string head = text.substr(0, split);
    part.body = split == std::string::npos ? std::string() : text.substr(split + 2);
    std::istringstream lines(head);
    std::string line, name, value;
    // A field is stored only when the next one starts or the head ends, since folded lines may
    // still add to its value. That is why flush is called once more after the loop.
    auto flush = [&] {
        if (!name.empty()) part.headers.emplace(Lower(name), DecodeWords(value));
        name.clear();
        value.clear();
    };
    while (std::getline(lines, line)) {
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            value += line; // folded
            continue;
        }
        flush();
        const std::size_t colon = line.find(':');
        // The name is empty after flush, so a line without a colon is lost along with its folded
        // lines.
        if (colon == std::string::npos) continue;
        name = line.substr(0, colon);
        value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
    }
    flush();
    const std::string boundary = part.Parameter("Content-Type", "boundary");
    if (Lower(part.Header("Content-Type")).rfind("multipart/", 0) == 0 && !boundary.empty()) {
        const std::string delimiter = "--" + boundary;
        // Text before the first delimiter is a preamble and is skipped.
        std::size_t at = part.body.find(delimiter);
        while (at != std::string::npos) {
            at += delimiter.size();
            // Two dashes right after the delimiter mark the end of the last section.
            if (part.body.compare(at, 2, "--") == 0) break;
            // The line break before a delimiter belongs to the delimiter, so it is left out of the
            // section and bodies compare exactly. In "--b\nX\n--b--" start is 3 and next is 5,
            // which leaves the one character "X".
            const std::size_t next = part.body.find("\n" + delimiter, at);
            // A section with no delimiter after it is not added, so a message cut short shows up
            // as a missing part.
            if (next == std::string::npos) break;
            std::size_t start = part.body.find('\n', at);
            part.parts.push_back(Parse(part.body.substr(start + 1, next - start - 1)));
            at = next + 1;
        }
    }
    return part;
}

} // namespace mime_test
