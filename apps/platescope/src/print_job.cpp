#include "print_job.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPrinter>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "platescope/image_file.h"
#include "platform/named.h"
#include "platform/sync.h"

using namespace platescope;

void ApplyPrinterRecord(QPrinter& printer, const PrinterRecord& r) {
    if (r.printerName.empty()) {
        // A file has no unprintable border: the page starts at its corner.
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Point);
    } else {
        printer.setOutputFormat(QPrinter::NativeFormat);
        printer.setPrinterName(QString::fromStdString(r.printerName));
    }
    printer.setOutputFileName(QString::fromStdString(r.outputFile));
    const bool known = r.pageSizeId >= 0 && r.pageSizeId <= QPageSize::LastPageSize &&
                       r.pageSizeId != QPageSize::Custom;
    if (known)
        printer.setPageSize(QPageSize(static_cast<QPageSize::PageSizeId>(r.pageSizeId)));
    else if (r.pageWidthMm > 0 && r.pageHeightMm > 0)
        printer.setPageSize(
            QPageSize(QSizeF(r.pageWidthMm, r.pageHeightMm), QPageSize::Millimeter));
    printer.setPageOrientation(r.landscape ? QPageLayout::Landscape : QPageLayout::Portrait);
    if (r.resolution > 0) printer.setResolution(r.resolution);
    printer.setCopyCount(r.copies);
    printer.setColorMode(r.colour ? QPrinter::Color : QPrinter::GrayScale);
    printer.setDuplex(static_cast<QPrinter::DuplexMode>(r.duplex));
}

PrinterRecord PrinterRecordOf(const QPrinter& printer) {
    PrinterRecord r;
    if (printer.outputFormat() == QPrinter::NativeFormat)
        r.printerName = printer.printerName().toStdString();
    r.outputFile = printer.outputFileName().toStdString();
    const QPageSize size = printer.pageLayout().pageSize();
    r.pageSizeId = size.id();
    const QSizeF mm = size.size(QPageSize::Millimeter);
    r.pageWidthMm = mm.width();
    r.pageHeightMm = mm.height();
    r.landscape = printer.pageLayout().orientation() == QPageLayout::Landscape ? 1 : 0;
    r.resolution = printer.resolution();
    r.copies = printer.copyCount();
    r.colour = printer.colorMode() == QPrinter::Color ? 1 : 0;
    r.duplex = printer.duplex();
    return r;
}

PrintingLock::PrintingLock() : mutex_(plat::NamedMutex::create(kPrintMutexName, false)) {
    if (!mutex_) return;
    const uint32_t got = plat::wait(*mutex_, plat::kInfinite);
    held_ = got == plat::kWaitObject0 || got == plat::kWaitAbandoned0;
}

PrintingLock::~PrintingLock() {
    if (held_) mutex_->release();
}

namespace {

// Makes a new, empty file named `prefix`, a unique part and `suffix`; its
// path, or empty. The file is the user's output: it takes the permissions
// the umask leaves, as every other file the user writes does.
std::string CreateUniqueFile(const std::string& prefix, const std::string& suffix) {
    static std::atomic<uint32_t> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path =
            prefix + std::to_string(::getpid()) + "-" + std::to_string(counter++) + suffix;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST) return {};
    }
    return {};
}

PrintRequest SpecOf(const SourceInfo& info, const PrintOrder& order) {
    PrintRequest request;
    request.info = info;
    request.orientation = order.orientation;
    request.useCrop = order.useCrop;
    request.crop = order.crop;
    return request;
}

// The printer's output file while a page is built: a temporary name in the
// same folder, renamed over the file's name once the page is whole; removed
// when the page is given up. Without an output file it does nothing.
class OutputFile {
public:
    explicit OutputFile(QPrinter& printer) : printer_(printer) {
        final_ = printer.outputFileName();
        if (final_.isEmpty()) return;
        const QFileInfo info(final_);
        // The same suffix, as the toolkit may go by it.
        const QString suffix = info.suffix().isEmpty() ? QString() : "." + info.suffix();
        const std::string made = CreateUniqueFile(
            (info.absolutePath() + "/." + info.completeBaseName() + "-part").toStdString(),
            suffix.toStdString());
        if (made.empty()) return; // left as it is: the toolkit reports what it cannot write
        temp_ = QString::fromStdString(made);
        printer.setOutputFileName(temp_);
    }
    ~OutputFile() {
        if (temp_.isEmpty()) return;
        if (!done_) QFile::remove(temp_);
        printer_.setOutputFileName(final_);
    }
    // The page is whole: the file takes its name. False when it cannot.
    bool Finish() {
        if (temp_.isEmpty()) return true;
        done_ = std::rename(temp_.toLocal8Bit().constData(), final_.toLocal8Bit().constData()) == 0;
        return done_;
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

private:
    QPrinter& printer_;
    QString final_, temp_;
    bool done_ = false;
};

// The hairline: one device pixel wide, black, round the whole image.
void DrawHairline(QPainter& p, int right, int bottom) {
    const QColor black(0, 0, 0);
    p.fillRect(QRect(0, 0, right + 1, 1), black);
    p.fillRect(QRect(0, bottom, right + 1, 1), black);
    p.fillRect(QRect(0, 0, 1, bottom + 1), black);
    p.fillRect(QRect(right, 0, 1, bottom + 1), black);
}

} // namespace

PrintOutcome PrintImageFile(QPrinter& printer, const PrintOrder& order) {
    PrintOutcome out;
    PrintingLock lock;
    ImageFile copy;
    const uint32_t raw = order.rawWidth;
    const OpenResult opened = copy.Open(
        order.path,
        [raw](uint32_t& width) {
            width = raw;
            return raw > 0;
        },
        // Read forward only. Mend: with the axes exchanged every band needs
        // every row again, and a forward-only copy refuses the second band
        // (2073); such a copy opens with the library's line cache (0x201).
        (order.orientation & kOrientSwap) ? 0x201u : 1u);
    if (opened.error) {
        // A copy that cannot be opened would spool an empty page reported
        // as printed: the job is given up before the page starts, with the
        // reason.
        out.message = QString::fromStdString(opened.message);
        return out;
    }
    PrintRequest request = SpecOf(copy.Info(), order);
    request.deviceDpiX = printer.logicalDpiX();
    request.deviceDpiY = printer.logicalDpiY();
    request.pageWidth = printer.width();
    request.pageHeight = printer.height();
    const PrintPlan plan = PlanPage(request);
    OutputFile file(printer);
    QPainter painter;
    if (!painter.begin(&printer)) {
        out.message = "The printer cannot be started.";
        return out;
    }
    // Pixels go to the page as they are (no lossy compression).
    painter.setRenderHint(QPainter::LosslessImageRendering);
    int rowsDone = 0;
    const int error = RenderPage(
        copy, request, plan,
        [&](int y0, int rows, int width, const uint8_t* bgr, size_t stride) {
            const QImage band(bgr, width, rows, static_cast<qsizetype>(stride),
                              QImage::Format_BGR888);
            painter.drawImage(QRect(0, y0, width, rows), band, QRect(0, 0, width, rows));
            if (order.onBand) order.onBand(y0, rows);
            // Bands may come from the page's foot up: count the rows done.
            rowsDone += rows;
            if (order.onProgress) order.onProgress(rowsDone, plan.outHeight);
        },
        kBandBytes, order.stop);
    if (error == kPageStopped) {
        // Cancelled: the page is dropped and nothing is printed.
        printer.abort();
        painter.end();
        return out;
    }
    if (error) {
        // A page that stops part way is not a print of the image.
        printer.abort();
        painter.end();
        out.message = QString::fromStdString(ReadErrorMessage(error));
        return out;
    }
    if (order.hairline) DrawHairline(painter, plan.hairRight, plan.hairBottom);
    if (!painter.end() || !file.Finish()) {
        out.message = "The page cannot be written.";
        return out;
    }
    out.printed = true;
    return out;
}

void PaintPreviewPage(QPainter& painter, QPrinter& printer, ImageSource& source,
                      const PrintOrder& order, double screenDpi) {
    PrintRequest device = SpecOf(source.Info(), order);
    device.deviceDpiX = printer.logicalDpiX();
    device.deviceDpiY = printer.logicalDpiY();
    device.pageWidth = printer.width();
    device.pageHeight = printer.height();
    const PrintPlan onPaper = PlanPage(device);

    PrintRequest screen = device;
    screen.preview = true;
    screen.deviceDpiX = screen.deviceDpiY = screenDpi > 0 ? screenDpi : 96;
    screen.pageWidth = static_cast<int>(device.pageWidth / device.deviceDpiX * screenDpi) + 1;
    screen.pageHeight = static_cast<int>(device.pageHeight / device.deviceDpiY * screenDpi) + 1;
    const PrintPlan plan = PlanPage(screen);
    if (plan.outWidth > 0 && plan.outHeight > 0) {
        QImage page(plan.outWidth, plan.outHeight, QImage::Format_BGR888);
        page.fill(Qt::white);
        RenderPage(source, screen, plan,
                   [&](int y0, int rows, int width, const uint8_t* bgr, size_t stride) {
                       for (int r = 0; r < rows; ++r)
                           std::memcpy(page.scanLine(y0 + r), bgr + r * stride,
                                       static_cast<size_t>(width) * 3);
                   });
        painter.setRenderHint(QPainter::LosslessImageRendering);
        painter.drawImage(QRect(0, 0, onPaper.outWidth, onPaper.outHeight), page);
    }
    if (order.hairline) DrawHairline(painter, onPaper.hairRight, onPaper.hairBottom);
}
