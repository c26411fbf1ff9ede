// Engine diagnostics and the read-only reports (platen size, filters,
// thermometers).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ptengine.h"
#include "ptengine_private.h"
#include "ptscsi.h"

using ptengine::be32;
using ptengine::logl;

namespace {

int32_t s32(const uint8_t* b) {
    return static_cast<int32_t>(be32(b));
}

void report_error(const char* second) {
    ptSendParentMessage(1, 20, 0, ptengine::error_text(20).c_str(), second);
}

struct DiagPage {
    uint8_t page = 0;
    uint8_t parameter = 0;
    bool results = false;
};

bool page_of(int32_t action, int32_t number, DiagPage* d) {
    switch (action) {
    case 1:
    case 3:
        if (number & 4)
            *d = {133, 4, false};
        else
            *d = {132, static_cast<uint8_t>((number & 2) ? 0 : 2), false};
        return true;
    case 13:
        *d = {128, 0, true};
        return true;
    case 14:
        *d = {129, 0, true};
        return true;
    case 15:
        *d = {130, 0, true};
        return true;
    case 17:
        *d = {131, 3, false};
        return true;
    case 18:
        *d = {131, 1, false};
        return true;
    case 24:
        *d = {127, 0, true};
        return true;
    default:
        return false;
    }
}

void send_entry(void*, int code, const char* text) {
    ptSendParentMessage(0, code, 0, text, "");
}

} // namespace

uint32_t FormatDiagnosticPage(const uint8_t* page, uint32_t length, uint8_t code, int* message,
                              std::string* text) {
    if (!page || !message || !text) return 20;
    char line[512];
    // The last byte each page's fields need.
    const uint32_t needed = code == 127 ? 28 : code == 128 ? 28 : code == 129 ? 72 : 0;
    if (needed == 0) return 1;
    // Mends a read past the engine's answer: fields the engine did not send
    // would be reported as readings. A page too short for its fields fails.
    if (length < needed) {
        logl(0, "DoDiagnostics ERROR: page %u of %u bytes is too short", code, length);
        return 20;
    }
    if (code == 127) {
        const uint32_t divisor = be32(page + 4);
        if (divisor == 0) return 20;
        const double d = divisor;
        std::snprintf(line, sizeof line, "%2.2f %2.2f %2.2f %2.2f %2.2f", s32(page + 8) / d,
                      s32(page + 12) / d, s32(page + 16) / d, s32(page + 20) / d,
                      s32(page + 24) / d);
        *message = 91;
    } else if (code == 128) {
        const int32_t a = s32(page + 4), b = s32(page + 24);
        std::snprintf(line, sizeof line, "%ld %ld %ld %ld %ld %ld %f", long(s32(page + 8)),
                      long(s32(page + 12)), long(s32(page + 16)), long(s32(page + 20)), long(b),
                      long(a), b == 0 ? 0.0 : double(a) / double(b));
        *message = 81;
    } else {
        // A zero divisor fails as on the power detector's page, instead of
        // dividing by it.
        const uint32_t divisor = be32(page + 4);
        if (divisor == 0) return 20;
        std::snprintf(line, sizeof line, "%f %ld %f %ld ", s32(page + 64) / double(divisor),
                      long(be32(page + 68) / divisor), s32(page + 48) / double(divisor),
                      long(be32(page + 52) / divisor));
        *message = 82;
    }
    *text = line;
    return 0;
}

uint32_t DoDiagnostics(int32_t action, int32_t number, int report) {
    DiagPage d;
    if (action < 1 || action > 24 || !page_of(action, number, &d)) return 20;
    int64_t count = action == 13 ? (number == 0 ? -1 : number) : 1;
    uint8_t parameter = d.parameter;
    uint32_t rc = ptSendDiagnostic(d.page, parameter, false);
    if (rc || !d.results) return rc;
    for (;;) {
        uint8_t data[255] = {};
        uint32_t length = sizeof data;
        if ((rc = ptReceiveDiagnostic(data, &length)) != 0) return rc;
        if (report) {
            if (d.page == 130) {
                report_error("DoDiagnostics NO CODE for MeasureStiction");
            } else {
                int message = 0;
                std::string text;
                const uint32_t f = FormatDiagnosticPage(data, length, d.page, &message, &text);
                if (f == 20) {
                    // Only a page with a divisor that was answered whole and
                    // holds a zero divisor is told as one; a page cut short
                    // fails on its own log line.
                    const bool divided =
                        (d.page == 127 && length >= 28) || (d.page == 129 && length >= 72);
                    if (divided && be32(data + 4) == 0) report_error("DoDiagnostics Zero Divisor");
                    return 20;
                }
                if (f == 0) ptSendParentMessage(0, message, 0, text.c_str(), "");
                if (d.page == 128) parameter |= 1;
            }
        }
        if (count > 0 && --count == 0) return 0;
        if (ptengine::killed_within(ptengine::diagnostic_pause_ms())) return 0;
        if ((rc = ptSendDiagnostic(d.page, parameter, false)) != 0) return rc;
    }
}

uint32_t FormatEntryPage(const uint8_t* page, uint32_t length, uint8_t code,
                         void (*emit)(void* context, int code, const char* text), void* context) {
    // Mends reads past a short answer: a page too short for its count or,
    // with entries, for its divisor is refused; when the count names more
    // entries than were read, those inside are sent and the rest dropped
    // with a line.
    const uint32_t count = page && length >= 8 ? be32(page + 4) : 0;
    if (!page || length < 8 || (count != 0 && length < 12)) {
        logl(0, "List page 0x%02X of %u bytes holds no entries", code, length);
        return 20;
    }
    if (count == 0) return 0;
    const uint32_t divisor = be32(page + 8);
    // Mends a plainly wrong report: every value over a zero divisor would go
    // to the parent as an infinite reading. Told like the power detector's
    // zero divisor.
    if (divisor == 0) {
        report_error(code == 0xFE ? "ListFilters Zero Divisor" : "ListThermometers Zero Divisor");
        return 20;
    }
    const uint32_t size = code == 0xFE ? 8 : 12;
    const uint32_t whole = (length - 12) / size;
    uint32_t n = count;
    if (count > whole) {
        logl(0, "List page 0x%02X: %u entries named, %u inside the %u bytes read", code, count,
             whole, length);
        n = whole;
    }
    char line[128];
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = page + 12 + i * size;
        if (code == 0xFE) {
            std::snprintf(line, sizeof line, "%d %2.4fD", s32(e), s32(e + 4) / double(divisor));
            emit(context, 80, line);
        } else {
            std::snprintf(line, sizeof line, "%08lX %08lX %2.4f",
                          static_cast<unsigned long>(be32(e)),
                          static_cast<unsigned long>(be32(e + 4)), be32(e + 8) / double(divisor));
            emit(context, 92, line);
        }
    }
    return 0;
}

namespace {
uint32_t list_page(uint8_t code) {
    uint8_t data[255] = {};
    uint32_t length = sizeof data;
    if (const uint32_t rc = ptScsiInquiryPage(code, data, &length)) return rc;
    return FormatEntryPage(data, std::min<uint32_t>(length, sizeof data), code, &send_entry,
                           nullptr);
}
} // namespace

uint32_t ListFilters() {
    return list_page(0xFE);
}

uint32_t ListThermometers() {
    return list_page(0xFD);
}

uint32_t ReportPlatenSize() {
    uint32_t fast = 0, slow = 0;
    if (const uint32_t rc = ReadMaxExposeArea(&fast, &slow, 100)) return rc;
    const double f = fast * 0.01, s = slow * 0.01;
    PtExposeFormat format;
    if (CheckExposeFormat(f, s, &format) != 0) format = PtExposeFormat{};
    char text[255];
    std::snprintf(text, sizeof text, "%f %f %f %f\r\n", format.fast, format.slow, f, s);
    ptSendParentMessage(0, 83, 0, text, "");
    return 0;
}
