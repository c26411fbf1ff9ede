#include "KxTokenFile.h"

#include <charconv>
#include <cstring>
#include <fstream>
#include <locale>
#include <sstream>
#include <string>
#include <string_view>

#include "KxLogStream.h"
#include "platform/atomic_file.h"
#include "platform/error.h"

namespace {

using KxErrors::KxErrorT;

constexpr KxErrorT e_FailedToOpenFile = KxErrorT(1001);
constexpr KxErrorT e_EndOfFile = KxErrorT(2007);
constexpr KxErrorT e_FailedToWriteToFile = KxErrorT(2055);
constexpr KxErrorT e_FailedToReadFromFile = KxErrorT(2056);

void log_line(const std::string& text) {
    KxLogStreamC log;
    KxSetMessageLevel(log, 0) << text << std::endl;
}

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads one number at pos in the stream's decimal form: [+-] digits [.
// digits] [(e|E) [+-] digits], with digits before or after the point.
bool read_number(std::string_view text, size_t& pos, double& value) {
    size_t p = pos;
    const size_t start = p;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) ++p;
    size_t digits = 0;
    while (p < text.size() && is_digit(text[p]))
        ++p, ++digits;
    if (p < text.size() && text[p] == '.') {
        ++p;
        while (p < text.size() && is_digit(text[p]))
            ++p, ++digits;
    }
    if (digits == 0) return false;
    if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
        size_t q = p + 1;
        if (q < text.size() && (text[q] == '+' || text[q] == '-')) ++q;
        if (q < text.size() && is_digit(text[q])) {
            while (q < text.size() && is_digit(text[q]))
                ++q;
            p = q;
        }
    }
    std::string number(text.substr(start, p - start));
    if (!number.empty() && number[0] == '+') number.erase(0, 1);
    double v = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    if (ec == std::errc::invalid_argument || end != number.data() + number.size()) return false;
    if (ec == std::errc::result_out_of_range) {
        // Too small for a double reads as 0, as a stream reads it; too large
        // fails the read, as it fails a stream, instead of giving 0.
        const size_t exponent = number.find_first_of("eE");
        if (exponent == std::string::npos || number[exponent + 1] != '-') return false;
        v = 0;
    }
    value = v;
    pos = p;
    return true;
}

char* dup_text(std::string_view text) {
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// The file is read and written in text mode: a CR LF on the disk is a line
// feed in the text held (KxFromTextMode), and each line feed of the text
// goes to the disk as CR LF.
std::string ToTextMode(std::string_view text) {
    std::string disk;
    disk.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
        if (c == '\n') disk.push_back('\r');
        disk.push_back(c);
    }
    return disk;
}

} // namespace

std::string KxFromTextMode(const std::string& disk) {
    std::string text;
    text.reserve(disk.size());
    for (size_t i = 0; i < disk.size(); ++i)
        if (disk[i] != '\r' || i + 1 >= disk.size() || disk[i + 1] != '\n') text.push_back(disk[i]);
    return text;
}

KxReadCfgC::~KxReadCfgC() {
    delete[] m_pText;
    delete[] m_pFileName;
}

KxErrorT KxReadCfgC::OpenFileName(const char* fileName) {
    std::ifstream file;
    if (fileName) file.open(fileName, std::ios::binary);
    if (!fileName || !file) {
        log_line(std::string(" ERROR: ") + "KxReadCfgC::OpenFileName(): " +
                 "failed to open file: " + (fileName ? fileName : "null"));
        return e_FailedToOpenFile;
    }
    std::string text;
    char chunk[16384];
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0)
        text.append(chunk, static_cast<size_t>(file.gcount()));
    if (file.bad()) {
        log_line(std::string(" ERROR: ") +
                 "KxReadCfgC::OpenFileName(): " + "failed reading from file: " + fileName);
        return e_FailedToReadFromFile;
    }
    text = KxFromTextMode(text);
    delete[] m_pText;
    m_pText = dup_text(text);
    m_nLength = text.size() + 1;
    delete[] m_pFileName;
    m_pFileName = dup_text(fileName);
    return KxErrors::e_NoError;
}

KxErrorT KxReadCfgC::ReadToken(const char* token, double* values, unsigned count, int cont) {
    if (!m_pText) {
        log_line(" ERROR: KxReadCfgC::ReadToken(): File has not been opened!!");
        return e_FailedToOpenFile;
    }
    const std::string_view text(m_pText, m_nLength - 1);
    if (!cont) m_nReadPos = 0;
    // Mend: no token is not found (2007) instead of searching through a null
    // pointer, and a position past a shorter re-opened text is not searched
    // from.
    if (!token || m_nReadPos > text.size()) return e_EndOfFile;
    const size_t found = text.find(token, m_nReadPos);
    if (found == std::string_view::npos) return e_EndOfFile;
    size_t pos = found + std::strlen(token);
    for (unsigned i = 0; i < count; ++i) {
        while (pos < text.size() && is_white(text[pos]))
            ++pos;
        if (!read_number(text, pos, values[i])) {
            std::ostringstream line;
            line.imbue(std::locale::classic());
            line << " ERROR: KxReadCfgC::ReadToken(): failed while reading object: " << i << " of "
                 << count << ", " << values[i];
            log_line(line.str());
            return e_FailedToReadFromFile;
        }
    }
    m_nReadPos = pos;
    return KxErrors::e_NoError;
}

KxErrorT KxReadCfgC::WriteToken(const char* token, const double* values, unsigned count, int cont) {
    // Mend: with no file open (or no token) there is no text to put a line
    // into; the caller gets the same code as a read of an unopened file.
    if (!m_pText || !token) return e_FailedToOpenFile;
    const std::string_view text(m_pText, m_nLength - 1);
    // Mend: a position past a shorter re-opened text is not searched from.
    if (!cont || m_nWritePos > text.size()) m_nWritePos = 0;
    const size_t found = text.find(token, m_nWritePos);

    std::ostringstream line;
    line.imbue(std::locale::classic());
    line << token << '\t';
    for (unsigned i = 0; i < count; ++i)
        line << ' ' << values[i];
    line << '\n';

    std::string updated;
    if (found == std::string_view::npos) {
        updated.assign(text);
        // Mend: a text whose last line has no line end gets one first, so
        // that the new line is not run into the old last setting.
        if (!updated.empty() && updated.back() != '\n') updated += '\n';
        updated += line.str();
        m_nWritePos = updated.size();
    } else {
        // The old line is replaced up to and including its line end.
        size_t rest = text.find('\n', found);
        rest = rest == std::string_view::npos ? text.size() : rest + 1;
        updated.assign(text.substr(0, found));
        updated += line.str();
        m_nWritePos = updated.size();
        updated.append(text.substr(rest));
    }
    delete[] m_pText;
    m_pText = dup_text(updated);
    m_nLength = updated.size() + 1;
    return KxErrors::e_NoError;
}

KxErrorT KxReadCfgC::CloseFile(int write) {
    if (!m_pFileName) {
        log_line(std::string(" INFO: ") +
                 "KxReadCfgC::CloseFile(): " + "NULL == m_pFileName - nothing to close!!!: ");
        return KxErrors::e_NoError;
    }
    KxErrorT result = KxErrors::e_NoError;
    if (write && m_pText) {
        const uint32_t rc = plat::replace_file_contents(
            m_pFileName, ToTextMode(std::string_view(m_pText, m_nLength - 1)));
        const bool notOpened = rc == plat::kErrFileNotFound || rc == plat::kErrPathNotFound ||
                               rc == plat::kErrAccessDenied;
        if (rc != 0) {
            log_line(std::string(" ERROR: ") + "KxReadCfgC::CloseFile(): " +
                     (notOpened ? "failed to open file: " : "failed writing to file: ") +
                     m_pFileName);
            result = notOpened ? e_FailedToOpenFile : e_FailedToWriteToFile;
        }
    }
    delete[] m_pFileName;
    m_pFileName = nullptr;
    delete[] m_pText;
    m_pText = nullptr;
    m_nLength = 0;
    return result;
}
