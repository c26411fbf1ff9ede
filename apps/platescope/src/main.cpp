// platescope: shows the large raster files of the plate output path.
#include <QApplication>
#include <unistd.h>

#include <cstdlib>
#include <clocale>
#include <ctime>
#include <string>

#include "main_window.h"
#include "pixio2/PixIO2.h"
#include "platescope/colour_table.h"
#include "platescope/settings.h"
#include "platescope/startup.h"

using namespace platescope;

namespace {

// The colour table's file beside the program.
std::string ColourTablePath() {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return kColourTableFile;
    std::string path(self, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(kColourTableFile)
                                      : path.substr(0, slash + 1) + kColourTableFile;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Mend: the toolkit sets the C library's locale from the environment, so
    // numbers written with printf took a comma where the settings reader and
    // the image information expect a point (a crop record that never read
    // back, "10.5,8 mm"). Numbers are written and read in the C form; Image
    // Info puts in the user's separators (FormatNumber).
    std::setlocale(LC_NUMERIC, "C");
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    std::vector<std::string> args(argv + 1, argv + argc);
    const StartArgs start = ParseStartArgs(args);

    ViewerSettings settings;
    const MemoryFigures mem = ReadMemoryFigures();
    settings.maxRamMB = DefaultMaxRamMB(mem.totalBytes);
    const std::string prefs = DefaultSettingsPath();
    LoadViewerSettings(prefs, settings, static_cast<int>(mem.totalBytes / 1048576));

    PixIO2SetDefaultCacheFolderA(LibraryCacheFolder().c_str());

    // The print switch prints the first file and ends without a window.
    if (start.print) return PrintFromCommandLine(settings, prefs, start.files);

    return RunViewer(settings, prefs, ColourTablePath(), start.files);
}
