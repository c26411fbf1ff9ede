#pragma once
// KxPrintTextC prints plain text, from a file or from memory, to a printer
// device that the caller has prepared (printer chosen, font selected): pages
// with 10 mm top and bottom margins, long lines wrapped at the page width,
// the document's name in the top margin and "Page: N" in the bottom margin.
//
// The device is an interface (KxPrintDeviceI) so that the page layout can be
// driven without a printer; KxQtPrintDeviceC prints through Qt's printer, to
// a PDF file when an output file is given.
//
// Every print-job call is checked: a job that cannot start, a page that
// cannot be started or ended and a document that cannot be ended give an
// error (the system error with 0x20000000), and the job is abandoned so
// that no partial output file is left.
#include <memory>
#include <string>

#include "KxErrors.h"
#include "platform/sync.h"

class QPrinter;
class QPainter;
class QFont;

struct KxRect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
};

class KxPrintDeviceI {
public:
    virtual ~KxPrintDeviceI() = default;
    // PHYSICALOFFSETX/Y, HORZRES, VERTRES, LOGPIXELSY of the device and
    // the height of a line of its current font.
    virtual int PhysicalOffsetX() = 0;
    virtual int PhysicalOffsetY() = 0;
    virtual int HorzRes() = 0;
    virtual int VertRes() = 0;
    virtual int LogPixelsY() = 0;
    virtual int LineHeight() = 0;
    // The print-job calls; false (last error set) on failure.
    virtual bool StartDoc(const char* docName, const char* output) = 0;
    virtual bool StartPage() = 0;
    virtual bool EndPage() = 0;
    virtual bool EndDoc() = 0;
    // Abandons the job started (removing a partial output file).
    virtual void AbortDoc() = 0;
    // Height of the text wrapped to the rectangle's width (tabs expanded).
    virtual int MeasureText(const std::string& text, const KxRect& rect) = 0;
    virtual void DrawText(const std::string& text, const KxRect& rect) = 0;
    // One line centred in the rectangle, shortened in its middle with an
    // ellipsis when too long.
    virtual void DrawCentredLine(const std::string& text, const KxRect& rect) = 0;
};

class KxQtPrintDeviceC : public KxPrintDeviceI {
public:
    // The printer and font outlive the device.
    KxQtPrintDeviceC(QPrinter& printer, const QFont& font);
    ~KxQtPrintDeviceC() override;
    int PhysicalOffsetX() override;
    int PhysicalOffsetY() override;
    int HorzRes() override;
    int VertRes() override;
    int LogPixelsY() override;
    int LineHeight() override;
    bool StartDoc(const char* docName, const char* output) override;
    bool StartPage() override;
    bool EndPage() override;
    bool EndDoc() override;
    void AbortDoc() override;
    int MeasureText(const std::string& text, const KxRect& rect) override;
    void DrawText(const std::string& text, const KxRect& rect) override;
    void DrawCentredLine(const std::string& text, const KxRect& rect) override;

private:
    QPrinter& m_Printer;
    std::unique_ptr<QFont> m_pFont;
    std::unique_ptr<QPainter> m_pPainter;
    std::string m_Output;
    int m_nPages = 0;
};

class KxPrintTextC {
public:
    KxPrintTextC();
    // Copies share the creator's abort event.
    KxPrintTextC(const KxPrintTextC& other) = default;
    KxPrintTextC& operator=(const KxPrintTextC& other) = default;
    virtual ~KxPrintTextC();

    // 1001 when the file cannot be opened; otherwise as PrintText2 with the
    // file name as document name.
    KxErrors::KxErrorT PrintText(const char* fileName, KxPrintDeviceI* dc, const char* output);
    // docName null: a made-up name; output null: the printer. 2117 when the
    // font is taller than the text area.
    KxErrors::KxErrorT PrintText2(const char* text, KxPrintDeviceI* dc, const char* docName,
                                  const char* output);

    // Set from any thread to stop a print before its next line; the job is
    // then abandoned and the print returns 0.
    plat::Event& GetAbortEvent() { return *m_hAbortEvent; }

protected:
    // FALSE (nothing drawn) when the band is lower than one line.
    bool PrintHeader(KxPrintDeviceI* dc, const KxRect& device, const KxRect& textArea,
                     const char* docName);
    bool PrintFooter(KxPrintDeviceI* dc, const KxRect& device, const KxRect& textArea,
                     unsigned page);
    // The device rectangle less the margins.
    void CalcPageRect(KxPrintDeviceI* dc, KxRect& area);

private:
    std::shared_ptr<plat::Event> m_hAbortEvent;
};
