// Error codes to text, the error record and the error message boxes.
#include "KxErrors.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "KxErrorTable.h"
#include "platform/error.h"
#include "platform/notify.h"

namespace KxErrors {

// Reads the thread's last error at the moment of the call, so call it before anything else can
// overwrite that value.
KxErrorT KxOSErrorCode() {
    return KxOSErrorCode(plat::last_error());
}

// Zero maps to e_NoError before the marker bit is added; otherwise "no failure" would become a
// nonzero code.
KxErrorT KxOSErrorCode(uint32_t last_error) {
    if (last_error == 0) return e_NoError;
    return static_cast<KxErrorT>(static_cast<int32_t>(last_error | KX_OS_ERROR_BIT));
}

KxErrorT KxCRTErrorCode(int err) {
    if (err == 0) return e_NoError;
    return static_cast<KxErrorT>(static_cast<int32_t>(static_cast<uint32_t>(err) |
                                                      static_cast<uint32_t>(KX_CRT_ERROR_BITS)));
}

} // namespace KxErrors

namespace {

using KxErrors::KxErrorRowT;

constexpr std::size_t kErrToStrSize = 2560;
constexpr std::size_t kConsoleErrToStrSize = 20480;
constexpr std::size_t kLastErrorMsgSize = 1024;

// Each thread converts into buffers of its own, so a text stays put until the
// same thread converts again.
thread_local char t_errToStr[kErrToStrSize];
thread_local char t_consoleErrToStr[kConsoleErrToStrSize];
// ErrToStr also formats through this buffer for operating-system codes, so KxErrToStr can
// overwrite a text that KxGetLastErrorMsg returned earlier on the same thread.
thread_local char t_lastErrorMsg[kLastErrorMsgSize];

// Linear scan: with duplicate codes the first row wins, and nullptr means no row matched.
const char* FindRow(const KxErrorRowT* rows, std::size_t count, int32_t code) {
    for (std::size_t i = 0; i < count; ++i) {
        if (rows[i].code == code) return rows[i].text;
    }
    return nullptr;
}

void CopyText(char* buffer, std::size_t size, const char* text) {
    std::snprintf(buffer, size, "%s", text);
}

// The run-time library's text for an error number (GNU and XSI forms of
// strerror_r differ in their result; both are handled).
[[maybe_unused]] const char* StrErrorResult(int result, const char* buffer) {
    return result == 0 ? buffer : "Unknown error";
}
// The GNU form may return a fixed string and leave the caller's buffer unused, so only the
// returned pointer counts.
[[maybe_unused]] const char* StrErrorResult(const char* result, const char*) {
    return result;
}

// Bits 29 and 30 choose the source of the text: both set means a run-time library number, bit 29
// alone an operating-system number, anything else a table lookup. For example, 0x60000002 becomes
// strerror number 2, and 0x20000005 becomes system error 5.
char* ErrToStr(KxErrors::KxErrorT code, char* buffer, std::size_t size, bool console) {
    const auto bits = static_cast<uint32_t>(code);
    // Must come before the test of bit 29 alone, which these codes would also pass.
    if ((bits & 0x20000000u) && (bits & 0x40000000u)) {
        const int err = static_cast<int>(bits & ~0x60000000u);
        char text[512];
        CopyText(buffer, size, StrErrorResult(strerror_r(err, text, sizeof(text)), text));
        return buffer;
    }
    if (bits & 0x20000000u) {
        const long number = static_cast<int32_t>(bits & ~0x20000000u);
        CopyText(buffer, size, KxGetLastErrorMsg(&number));
        return buffer;
    }
    const char* text = FindRow(KxErrors::g_KxErrorTable, KxErrors::g_KxErrorTableSize, code);
    // The console rows are only a fallback, so a code found in both tables keeps its main text.
    if (!text && console)
        text = FindRow(KxErrors::g_KxConsoleErrorRows, KxErrors::g_KxConsoleErrorRowsSize, code);
    // The number follows known texts too; a code 7 found in no table gives "Unrecognised Error
    // Code: 7".
    std::snprintf(buffer, size, "%s: %ld", text ? text : "Unrecognised Error Code",
                  static_cast<long>(code));
    return buffer;
}

} // namespace

char* KxErrToStr(KxErrors::KxErrorT code) {
    return ErrToStr(code, t_errToStr, sizeof(t_errToStr), false);
}

char* KxConsoleErrToStr(KxErrors::KxErrorT code) {
    return ErrToStr(code, t_consoleErrToStr, sizeof(t_consoleErrToStr), true);
}

// A null pointer selects the thread's last error; a pointer to zero formats zero itself.
const char* KxGetLastErrorMsg(const long* error) {
    // Error numbers are 32-bit values of the operating system.
    const int32_t number =
        error ? static_cast<int32_t>(*error) : static_cast<int32_t>(plat::last_error());
    char* buffer = t_lastErrorMsg;
    // The prefix length is where the system text starts. Error 5 gives "Error: 5 (0x5) ", 15
    // characters, leaving 1009 of the 1024 bytes. The cast through uint32_t keeps a negative
    // number at eight hex digits where long is wider.
    const int prefix =
        std::snprintf(buffer, kLastErrorMsgSize, "Error: %ld (0x%lX) ", static_cast<long>(number),
                      static_cast<unsigned long>(static_cast<uint32_t>(number)));
    std::string text;
    if (prefix < 0 || !plat::error_message(static_cast<uint32_t>(number), text)) {
        // Starts at the buffer's beginning again, replacing the prefix.
        std::snprintf(buffer, kLastErrorMsgSize, "Format message failed.  Error: %d", number);
        return buffer;
    }
    // Trailing line ends are dropped so callers can embed the text within a line.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    CopyText(buffer + prefix, kLastErrorMsgSize - static_cast<std::size_t>(prefix), text.c_str());
    return buffer;
}

int KxOSErrorAlert(const char* text) {
    return plat::message_box(text ? text : "", "Program Error",
                             plat::kMbIconError | plat::kMbOk | plat::kMbTaskModal |
                                 plat::kMbSetForeground | plat::kMbTopmost);
}

// The last error is read here, so call this straight after the failure. Text beyond 1023
// characters is cut.
int KxOSError(const char* text) {
    char buffer[1024];
    std::snprintf(buffer, sizeof(buffer), "%s %s", text ? text : "", KxGetLastErrorMsg(nullptr));
    return KxOSErrorAlert(buffer);
}

// Hands the code back even without a record, so a caller can fill and return in one statement.
KxErrors::KxErrorT KxFillError(KxErrors::KxERROR_ST* record, KxErrors::KxErrorT code, long value,
                               const char* file, int line) {
    if (!record) return code;
    record->firstError = code;
    record->error = code;
    record->value = static_cast<int32_t>(value);
    record->line = static_cast<int16_t>(line);

    // Base name behind the last folder separator; compilers here write '/',
    // names carried over from elsewhere may hold '\'.
    // Mend: a null name is stored empty instead of read through null.
    const char* base = file ? file : "";
    // Each separator moves base past it: "a/b\c.cpp" ends at "c.cpp", and a name ending in a
    // separator gives an empty base.
    for (const char* p = base; *p; ++p) {
        if (*p == '\\' || *p == '/') base = p + 1;
    }
    constexpr std::size_t kMaxBaseName = 32;
    const std::size_t length = std::strlen(base);
    // Long names lose their beginning, not their extension: 40 characters drop the first 8.
    if (length > kMaxBaseName) base += length - kMaxBaseName;
    CopyText(record->file, sizeof(record->file), base);
    return code;
}

int DetermineErrorClass(unsigned code) {
    return (code == 823 || code == 824) ? 4 : 2;
}

std::ostream& operator<<(std::ostream& os, const KxErrors::KxERROR_ST& record) {
    os << "ErrInfo [ ";
    // KxFillError sets both codes alike, so the first appears only once error has changed. Each
    // text is written before the next KxErrToStr call reuses the thread's buffer.
    if (record.firstError != record.error) os << KxErrToStr(record.firstError) << ", ";
    os << KxErrToStr(record.error) << ", ";
    if (record.value != 0) os << record.value << ", ";
    // The file field is written whole only when it holds its terminator.
    const std::size_t fileLength = strnlen(record.file, sizeof(record.file));
    os << "L=" << std::dec << record.line << ", "
       << "F=<" << std::string_view(record.file, fileLength) << "> ] ";
    return os;
}
