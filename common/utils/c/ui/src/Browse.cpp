// Browse dialogs and text fitted to a width.
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLineEdit>
#include <QPainter>
#include <QVariant>
#include <QWidget>
#include <cstring>
#include <string>

#include "KxBrowse.h"
#include "KxPaths.h"
#include "KxWindowUtils.h"
#include "platform/notify.h"

namespace kxsup {
namespace {

// Runs the file and folder dialogs and fits text to pixel widths. A browse call takes the caller's
// path buffer as its starting point, splits it with StartOf into an existing folder and a
// remaining name, shows a modal dialog, and has CopyPath overwrite the buffer once a choice is
// accepted. LocateFile and BrowseForNewDirectory build on those two calls. The fitting functions
// hand MeasureWith and a font's metrics to the algorithms declared elsewhere, so those need no
// knowledge of Qt.
constexpr std::size_t kPathRoom = 260;
constexpr std::size_t kFittedRoom = 4096;

// The file types: the shown description and the patterns.
struct FileType {
    const char* description;
    const char* patterns;
};
// The order is part of the interface: a caller's filter index minus 1 selects the entry here and
// in the list NameFilters builds from it.
constexpr FileType kFileTypes[kKxFileTypes] = {
    {"Calibration Files (*.CAL)", "*.cal"},
    {"Text Files (*.TXT)", "*.txt"},
    {"System Files (*.SYS)", "*.sys"},
    {"Image Files (*.TIF)", "*.tif"},
    {"Executable Files (*.EXE)", "*.exe"},
    {"Log Files (*.LOG,*.TXT)", "*.log;*.txt"},
    {"All Files (*.*)", "*"},
};

// Qt reads a filter's patterns from its last parentheses, separated by
// blanks: "Log Files (*.log *.txt)".
QStringList NameFilters() {
    QStringList filters;
    for (const FileType& t : kFileTypes) {
        QString name = QString::fromLatin1(t.description);
        // The description's own parentheses are dropped and rebuilt from the patterns: "Log Files
        // (*.LOG,*.TXT)" with "*.log;*.txt" becomes "Log Files (*.log *.txt)".
        name.truncate(name.lastIndexOf(QLatin1String(" (")));
        QString patterns = QString::fromLatin1(t.patterns);
        patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
        filters << name + QStringLiteral(" (") + patterns + QStringLiteral(")");
    }
    return filters;
}

// A plain QCoreApplication fails the cast and counts as no application, since widgets need a
// QApplication.
bool HaveApplication() {
    return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

// The target must hold kPathRoom bytes; a longer path is cut to 259 bytes plus the terminator.
void CopyPath(char* out, const QString& path) {
    const QByteArray bytes = path.toUtf8();
    const std::size_t n =
        std::min<std::size_t>(static_cast<std::size_t>(bytes.size()), kPathRoom - 1);
    std::memcpy(out, bytes.constData(), n);
    out[n] = '\0';
}

// Where a dialog starts for a path: its deepest existing folder and the rest
// of the path after it.
void StartOf(const char* path, QString& folder, QString& name) {
    char root[kPathRoom] = "";
    const std::string whole = path;
    if (Get_ExistingDirRoot(path, root)) {
        folder = QString::fromUtf8(root);
        std::size_t skip = std::strlen(root);
        // Skips the separator between folder and rest. With "/data/run1/a.cal" and a root of
        // "/data", skip goes from 5 to 6 and the name is "run1/a.cal"; a root that already ends in
        // its separator is left at its own length.
        if (skip < whole.size() && (whole[skip] == '/' || whole[skip] == '\\')) ++skip;
        name = QString::fromUtf8(whole.size() > skip ? whole.substr(skip).c_str() : "");
    } else {
        // With no existing folder to start from, only the part after the last separator is kept as
        // the name, so a path ending in a separator gives an empty one.
        folder = QDir::currentPath();
        const std::size_t sep = whole.find_last_of("/\\");
        name = QString::fromUtf8(sep == std::string::npos ? whole.c_str()
                                                          : whole.substr(sep + 1).c_str());
    }
}

void Prepare(QFileDialog& dialog) {
    // FolderDialog relies on this too: its accept override and its search for the name box need
    // Qt's own widgets.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // Names are matched as the system matched them, without regard to case.
    dialog.setFilter(dialog.filter() & ~QDir::CaseSensitive);
    // The size has to be settled first, because centring depends on it.
    dialog.resize(dialog.sizeHint());
    CentreWindow(&dialog);
}

// The folder chooser: OK takes the folder shown joined with the name typed
// into the name box (a name that does not exist yet included).
class FolderDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;
    QString chosen;

    // Ends with QDialog::accept instead of the QFileDialog version, whose checks would refuse a
    // name that does not exist yet.
    void accept() override {
        QString folder = directory().absolutePath();
        // This is the object name Qt gives its name box. If no such child is found, the shown
        // folder alone is chosen.
        const auto* edit = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QString typed = edit ? edit->text().trimmed() : QString();
        // The pattern "*.*" counts as nothing typed, not as a folder name.
        if (typed == QLatin1String("*.*")) typed.clear();
        if (!typed.isEmpty()) {
            // The root folder "/" already ends in a slash; "/data" needs one before "new" to give
            // "/data/new".
            if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
            folder += typed;
        }
        chosen = folder;
        QDialog::accept();
    }
};

// The callback's context must point to a live QFontMetrics. The length counts UTF-8 bytes, not
// characters, and the result is in pixels.
int32_t MeasureWith(void* context, const char* text, int32_t length) {
    const auto* metrics = static_cast<const QFontMetrics*>(context);
    return metrics->horizontalAdvance(QString::fromUtf8(text, length));
}

} // namespace

int32_t BrowseForFile(HWND owner, const char* title, char* path, int32_t filterIndex,
                      int32_t mustExist) {
    if (!path) return 0;
    // Done before the application check, so the buffer loses its quotes even when no dialog can be
    // shown.
    StripQuotes(path);
    if (!HaveApplication()) return 0;
    QString folder, name;
    StartOf(path, folder, name);
    QFileDialog dialog(owner, QString::fromUtf8(title ? title : ""), folder);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(mustExist ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    const QStringList filters = NameFilters();
    dialog.setNameFilters(filters);
    // An index outside 1 to 7 is not an error; the dialog then keeps its own initial filter. Index
    // 2 selects filters[1], the text files.
    if (filterIndex >= 1 && filterIndex <= kKxFileTypes)
        dialog.selectNameFilter(filters[filterIndex - 1]);
    Prepare(dialog);
    dialog.selectFile(name);
    // Returning here leaves the path as StripQuotes left it.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return 0;
    CopyPath(path, QDir::cleanPath(QFileInfo(dialog.selectedFiles().first()).absoluteFilePath()));
    return 1;
}

int32_t BrowseForDirectory(HWND owner, const char* title, char* path) {
    // Unlike BrowseForFile, this returns before touching the path when there is no application, so
    // quotes stay in place.
    if (!path || !HaveApplication()) return 0;
    StripQuotes(path);
    QString folder, name;
    StartOf(path, folder, name);
    FolderDialog dialog(owner, QString::fromUtf8(title ? title : ""), folder);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setNameFilter(QStringLiteral("All Files (*)"));
    Prepare(dialog);
    // The result comes from chosen, which only the accept override fills, not from selectedFiles.
    if (dialog.exec() != QDialog::Accepted || dialog.chosen.isEmpty()) return 0;
    CopyPath(path, dialog.chosen);
    return 1;
}

int32_t BrowseForNewDirectory(HWND owner, const char* title, char* path) {
    if (!BrowseForDirectory(owner, title, path)) return 0;
    uint32_t error = 0;
    // The path already holds the chosen folder at this point, so it stays changed even when
    // creation fails and 0 is returned.
    if (CreateDirectory_Multiple(path, &error)) return 1;
    plat::message_box("Could not create the specified new directory",
                      "Directory Chooser Call Failed", plat::kMbIconError | plat::kMbSetForeground);
    return 0;
}

int32_t LocateFile(const char* displayName, char* path, int32_t filterIndex) {
    if (!path) return 0;
    // An existing file returns at once, with no message and the path untouched.
    if (FileExists(path)) return 1;
    const std::string name = displayName ? displayName : "";
    const std::string text = "Could not find " + name + " file.\nPlease enter correct filename.";
    // No owner, the system's default caption for a box without one, the OK
    // button alone.
    if (plat::message_box(text, "Error", plat::kMbIconError | plat::kMbSetForeground) !=
        plat::kIdOk)
        return 0;
    // The display name becomes the dialog's title, and the final 1 demands an existing file, so a
    // typed name that is missing is not accepted.
    return BrowseForFile(nullptr, name.c_str(), path, filterIndex, 1);
}

int32_t FitTextToWidth(HDC dc, char* text, int32_t largest, int32_t width) {
    if (!dc) return 0;
    // Metrics come from the painter's current font, so the font must be set before the call for
    // the fit to match what is drawn.
    QFontMetrics metrics(dc->font());
    return FitTextToWidthWith(MeasureWith, &metrics, text, largest, width);
}

int32_t FitPathToWidth(HDC dc, const char* path, char* out, int32_t width, int32_t placement) {
    if (!dc) return 0;
    QFontMetrics metrics(dc->font());
    return FitPathToWidthWith(MeasureWith, &metrics, path, out, width, placement);
}

int32_t SetWindowTextToFit(HWND control, const char* path, int32_t placement) {
    if (!control) return 0;
    const QWidget* parent = control->parentWidget();
    QFontMetrics metrics(parent ? parent->font() : control->font());
    // Filled with zeros, so the buffer reads as an empty string if the fitting writes nothing into
    // it.
    std::string fitted(kFittedRoom, '\0');
    FitPathToWidthWith(MeasureWith, &metrics, path, fitted.data(), control->width(), placement);
    // Qt's setProperty returns false for a widget that declares no "text" property, which gives
    // the 0 result.
    return control->setProperty("text", QString::fromUtf8(fitted.c_str())) ? 1 : 0;
}

} // namespace kxsup
