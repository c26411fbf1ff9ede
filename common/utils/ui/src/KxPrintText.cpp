// Text printing. The layout walks the text one line at a time:
//   no document -> StartDoc; no page -> StartPage + header, top of area;
//   a line higher than the space left ends the page (footer, EndPage) and
//   goes to the top of the next one (dropped when it does not fit a fresh
//   page either); a page also ends when less than a line is left, or after
//   the empty last line, which ends the document too.
#include "KxPrintText.h"

#include <QFile>
#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPrinter>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include "KxLogStream.h"
#include "KxTokenFile.h"
#include "platform/error.h"
#include "platform/process.h"

using namespace KxErrors;

namespace {

void LogError(const std::string& text) {
    KxLogStreamC log;
    KxSetMessageLevel(log, 0) << " ERROR: " << text.c_str() << std::endl;
}

// Mend: a print-job call that fails ends the print with the system's error
// (and the job is abandoned), where its result used to be ignored and a
// print that never reached the printer was reported as done.
KxErrorT JobError(const char* call) {
    uint32_t e = plat::last_error();
    if (!e) e = plat::kErrGenFailure;
    const KxErrorT err = KxErrorT(0x20000000 | e);
    LogError(std::string("KxPrintTextC::PrintText(): ") + call + " failed: " + KxErrToStr(err));
    return err;
}

// Reads lines up to LF or CR (dropped) or the end; the byte 0xFF is skipped.
class LineReader {
public:
    explicit LineReader(std::string text) : m_Text(std::move(text)) {}
    std::string Next() {
        std::string line;
        while (m_Pos < m_Text.size()) {
            const char c = m_Text[m_Pos++];
            if (c == '\n' || c == '\r') break;
            if (static_cast<unsigned char>(c) != 0xFF) line += c;
        }
        return line;
    }
    bool Exhausted() const { return m_Pos >= m_Text.size(); }

private:
    std::string m_Text;
    std::size_t m_Pos = 0;
};

// A temporary name for a document without one: a unique name in the
// temporary folder, as tmpnam makes it. The C library marks tmpnam unsafe,
// so the name comes from mkstemp, whose file is removed when the print ends;
// the name is only the document's title.
class TemporaryNameC {
public:
    TemporaryNameC() {
        std::string pattern = std::string(P_tmpdir) + "/fileXXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) return;
        ::close(fd);
        m_Name = pattern;
    }
    ~TemporaryNameC() {
        if (!m_Name.empty()) ::unlink(m_Name.c_str());
    }
    TemporaryNameC(const TemporaryNameC&) = delete;
    TemporaryNameC& operator=(const TemporaryNameC&) = delete;
    const std::string& Name() const { return m_Name; }

private:
    std::string m_Name;
};

} // namespace

KxPrintTextC::KxPrintTextC() : m_hAbortEvent(std::make_shared<plat::Event>(true, false)) {}
KxPrintTextC::~KxPrintTextC() = default;

void KxPrintTextC::CalcPageRect(KxPrintDeviceI* dc, KxRect& area) {
    const int margin = int(dc->LogPixelsY() * 10 * 0.03937007874015748);
    area.top += margin;
    area.bottom -= margin;
}

bool KxPrintTextC::PrintHeader(KxPrintDeviceI* dc, const KxRect& device, const KxRect& textArea,
                               const char* docName) {
    const KxRect band{textArea.left, device.top, textArea.right, textArea.top};
    if (band.Height() < dc->LineHeight()) return false;
    dc->DrawCentredLine(docName ? docName : "", band);
    return true;
}

bool KxPrintTextC::PrintFooter(KxPrintDeviceI* dc, const KxRect& device, const KxRect& textArea,
                               unsigned page) {
    const KxRect band{textArea.left, textArea.bottom, textArea.right, device.bottom};
    if (band.Height() < dc->LineHeight()) return false;
    char text[64];
    std::snprintf(text, sizeof text, "%s %d", "Page:", int(page));
    dc->DrawCentredLine(text, band);
    return true;
}

KxErrorT KxPrintTextC::PrintText(const char* fileName, KxPrintDeviceI* dc, const char* output) {
    std::ifstream in(fileName ? fileName : "");
    // Mend: the file is read in pieces, and one that opens but cannot be read
    // (a folder) fails as an open does. Read through a stream iterator, it
    // threw and ended the program.
    std::string raw;
    if (fileName && in.is_open()) {
        char chunk[8192];
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
            raw.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    if (!fileName || !in.is_open() || in.bad()) {
        LogError(std::string("KxPrintTextC::PrintText(): failed to open: ") +
                 (fileName ? fileName : "(null)"));
        return KxErrorT(1001);
    }
    // Read as in text mode: the CR of each CR LF is dropped, so that a CR LF
    // line ends one line rather than a line and an empty one.
    const std::string text = KxFromTextMode(raw);
    return PrintText2(text.c_str(), dc, fileName, output);
}

KxErrorT KxPrintTextC::PrintText2(const char* text, KxPrintDeviceI* dc, const char* docName,
                                  const char* output) {
    // A null device has no page: its text area is lower than any line, so
    // the print ends as with a font that is too big.
    const KxRect device =
        dc ? KxRect{dc->PhysicalOffsetX(), dc->PhysicalOffsetY(), dc->HorzRes(), dc->VertRes()}
           : KxRect{0, 0, 0, 0};
    KxRect area = device;
    if (dc) CalcPageRect(dc, area);
    m_hAbortEvent->reset();

    std::optional<TemporaryNameC> temporary;
    std::string name;
    if (docName) {
        name = docName;
    } else {
        temporary.emplace();
        name = temporary->Name();
    }

    const int lineHeight = dc ? dc->LineHeight() : 0;
    LineReader reader(std::string(text ? text : "") + "\n");
    if (lineHeight <= 0 || area.Height() < lineHeight) {
        LogError("KxPrintTextC::PrintText(): the font is too big");
        return KxErrorT(2117);
    }
    area.bottom = area.top + lineHeight * (area.Height() / lineHeight);

    unsigned page = 0;
    bool inDoc = false, inPage = false;
    int top = area.top;
    auto startPage = [&]() -> KxErrorT {
        if (!dc->StartPage()) return JobError("StartPage");
        inPage = true;
        (void)PrintHeader(dc, device, area, name.c_str());
        top = area.top;
        return e_NoError;
    };
    auto endPage = [&]() -> KxErrorT {
        ++page;
        (void)PrintFooter(dc, device, area, page);
        inPage = false;
        if (!dc->EndPage()) return JobError("EndPage");
        return e_NoError;
    };
    auto fail = [&](KxErrorT err) {
        if (inDoc) dc->AbortDoc();
        return err;
    };

    for (;;) {
        if (m_hAbortEvent->is_set()) return e_NoError; // the document is left open
        const std::string line = reader.Next();
        const bool exhausted = reader.Exhausted();
        if (!inDoc) {
            if (!dc->StartDoc(name.c_str(), output)) return JobError("StartDoc");
            inDoc = true;
        }
        if (!inPage)
            if (const KxErrorT err = startPage(); err != e_NoError) return fail(err);
        const KxRect wrap{area.left, top, area.right, area.bottom};
        int height = dc->MeasureText(line, wrap);
        bool drawn = false;
        if (height > area.bottom - top - area.top) {
            // The page is full: this line goes to the top of the next one.
            if (const KxErrorT err = endPage(); err != e_NoError) return fail(err);
            if (const KxErrorT err = startPage(); err != e_NoError) return fail(err);
            height = dc->MeasureText(line, KxRect{area.left, top, area.right, area.bottom});
            drawn = height <= area.bottom - top - area.top; // else dropped
        } else {
            drawn = true;
        }
        if (drawn) {
            dc->DrawText(line, KxRect{area.left, top, area.right, area.bottom});
            top += height;
        }
        if (area.bottom - top - area.top < lineHeight || (line.empty() && exhausted)) {
            if (const KxErrorT err = endPage(); err != e_NoError) return fail(err);
            if (exhausted) {
                if (!dc->EndDoc()) return fail(JobError("EndDoc"));
                return e_NoError;
            }
        }
        if (exhausted && !inPage) {
            if (!dc->EndDoc()) return fail(JobError("EndDoc"));
            return e_NoError;
        }
    }
}

// ---------------------------------------------------------------------------
// The Qt printer

KxQtPrintDeviceC::KxQtPrintDeviceC(QPrinter& printer, const QFont& font)
    : m_Printer(printer), m_pFont(std::make_unique<QFont>(font)) {}

KxQtPrintDeviceC::~KxQtPrintDeviceC() {
    if (m_pPainter && m_pPainter->isActive()) AbortDoc();
}

int KxQtPrintDeviceC::PhysicalOffsetX() {
    return 0;
}
int KxQtPrintDeviceC::PhysicalOffsetY() {
    return 0;
}
int KxQtPrintDeviceC::HorzRes() {
    return m_Printer.width();
}
int KxQtPrintDeviceC::VertRes() {
    return m_Printer.height();
}
int KxQtPrintDeviceC::LogPixelsY() {
    return m_Printer.logicalDpiY();
}
int KxQtPrintDeviceC::LineHeight() {
    return QFontMetrics(*m_pFont, &m_Printer).height();
}

bool KxQtPrintDeviceC::StartDoc(const char* docName, const char* output) {
    m_Printer.setDocName(QString::fromUtf8(docName ? docName : ""));
    m_Output = output ? output : "";
    if (!m_Output.empty()) {
        m_Printer.setOutputFormat(QPrinter::PdfFormat);
        m_Printer.setOutputFileName(QString::fromStdString(m_Output));
    }
    m_pPainter = std::make_unique<QPainter>();
    if (!m_pPainter->begin(&m_Printer)) {
        m_pPainter.reset();
        plat::set_last_error(m_Output.empty() ? plat::kErrNotReady : plat::kErrCannotMake);
        return false;
    }
    m_pPainter->setFont(*m_pFont);
    m_nPages = 0;
    return true;
}

bool KxQtPrintDeviceC::StartPage() {
    if (!m_pPainter || !m_pPainter->isActive()) {
        plat::set_last_error(plat::kErrInvalidHandle);
        return false;
    }
    // The painter opens the first page; each later one is a new page.
    if (m_nPages++ > 0 && !m_Printer.newPage()) {
        plat::set_last_error(plat::kErrWriteFault);
        return false;
    }
    return true;
}

bool KxQtPrintDeviceC::EndPage() {
    if (!m_pPainter || !m_pPainter->isActive()) {
        plat::set_last_error(plat::kErrInvalidHandle);
        return false;
    }
    return true;
}

bool KxQtPrintDeviceC::EndDoc() {
    if (!m_pPainter || !m_pPainter->isActive()) {
        plat::set_last_error(plat::kErrInvalidHandle);
        return false;
    }
    const bool ok = m_pPainter->end();
    m_pPainter.reset();
    if (!ok) {
        plat::set_last_error(plat::kErrWriteFault);
        if (!m_Output.empty()) QFile::remove(QString::fromStdString(m_Output));
    }
    return ok;
}

void KxQtPrintDeviceC::AbortDoc() {
    if (m_pPainter && m_pPainter->isActive()) {
        m_Printer.abort();
        m_pPainter->end();
    }
    m_pPainter.reset();
    if (!m_Output.empty()) QFile::remove(QString::fromStdString(m_Output));
}

namespace {
constexpr int kWrapFlags = Qt::TextWordWrap | Qt::TextExpandTabs | Qt::AlignLeft | Qt::AlignTop;
QRect ToQRect(const KxRect& r) {
    return QRect(r.left, r.top, r.Width(), r.Height());
}
} // namespace

int KxQtPrintDeviceC::MeasureText(const std::string& text, const KxRect& rect) {
    const QFontMetrics fm(*m_pFont, &m_Printer);
    if (text.empty()) return fm.height();
    return fm
        .boundingRect(QRect(rect.left, rect.top, rect.Width(), 1 << 24), kWrapFlags,
                      QString::fromUtf8(text.c_str()))
        .height();
}

void KxQtPrintDeviceC::DrawText(const std::string& text, const KxRect& rect) {
    if (m_pPainter)
        m_pPainter->drawText(ToQRect(rect), kWrapFlags, QString::fromUtf8(text.c_str()));
}

void KxQtPrintDeviceC::DrawCentredLine(const std::string& text, const KxRect& rect) {
    if (!m_pPainter) return;
    const QFontMetrics fm(*m_pFont, &m_Printer);
    const QString shown =
        fm.elidedText(QString::fromUtf8(text.c_str()), Qt::ElideMiddle, rect.Width());
    m_pPainter->drawText(ToQRect(rect), Qt::AlignCenter | Qt::TextSingleLine | Qt::TextExpandTabs,
                         shown);
}
