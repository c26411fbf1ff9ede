#pragma once
// Printing the open image with the toolkit's printer: the saved printer
// settings applied to and read from a QPrinter, the page painted in bands
// at the printer's resolution (or once at screen resolution for the
// preview), and the named mutex that lets one viewer print at a time.
#include <QString>
#include <functional>
#include <memory>
#include <string>

#include "platescope/printing.h"

class QPainter;
class QPrinter;

namespace plat {
class NamedMutex;
}

// Holds the printing mutex shared by every running viewer for as long as
// it lives, waiting for it without limit first.
class PrintingLock {
public:
    PrintingLock();
    ~PrintingLock();
    PrintingLock(const PrintingLock&) = delete;
    PrintingLock& operator=(const PrintingLock&) = delete;

private:
    std::shared_ptr<plat::NamedMutex> mutex_;
    bool held_ = false;
};

void ApplyPrinterRecord(QPrinter& printer, const platescope::PrinterRecord& record);
platescope::PrinterRecord PrinterRecordOf(const QPrinter& printer);

struct PrintOrder {
    std::string path;      // the image file: a copy of it is opened to print
    uint32_t rawWidth = 0; // the width of a raw bitmap
    int orientation = 0;
    bool useCrop = false;
    platescope::CropRect crop;
    bool hairline = false;
    // Called for each band as it is drawn (device rows y0 .. y0 + rows - 1).
    std::function<void(int y0, int rows)> onBand;
    // Called after each band with the rows of the page done and their total.
    std::function<void(int done, int total)> onProgress;
    // Asked before each band: true stops the page, and nothing is printed.
    std::function<bool()> stop;
};

struct PrintOutcome {
    bool printed = false; // a page went to the printer
    QString message;      // why not, for the user
};

// Waits for the printing mutex, opens the print copy and prints one page.
// When the copy cannot be opened nothing is sent to the printer. An output
// file is written under a temporary name beside it and renamed once the
// page is whole, so that the name never stands for a part of a page; a page
// that cannot be read to its end, or that is stopped, is given up (no file,
// printed false; a stopped page has no message).
// Safe to call on a thread other than the window's.
PrintOutcome PrintImageFile(QPrinter& printer, const PrintOrder& order);

// The preview's page: built once at the screen's resolution from `source`
// and stretched to the printed size.
void PaintPreviewPage(QPainter& painter, QPrinter& printer, platescope::ImageSource& source,
                      const PrintOrder& order, double screenDpi);
