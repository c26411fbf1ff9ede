/*
 * Builds the modal About box and the helpers it shares with the rest of the console: the painted
 * progress picture, the filter for undrawable text and the version lookup. The box is filled from
 * top to bottom with icons, profile texts and module versions; each text passes through the font
 * filter first. A timer that rearms itself then redraws the picture until the box closes. Frame
 * and pace live in a static object, so a later opening goes on where the last one stopped.
 */
#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>
#include <strings.h>

#include "platform/module_path.h"
#include "platform/version.h"
#include "sguiapp_ui/ConsoleWindow.h"
#include "sguiapp_ui/Dialogs.h"

namespace sguiapp_ui {

namespace {
// The animation survives from one opening to the next.
struct Animation {
    int frame = 0;
    // Milliseconds until the next tick, kept between 1 and 100.
    int interval = 100;
    // Ticks still to run at the fastest pace before slowing begins.
    int hold = 100;
    bool speeding = true;
    // Called once per tick. From 100 the interval drops by one a call to 1, stays there for 100
    // calls while `hold` counts down, then climbs by one a call back to 100, where speeding up
    // starts again. It stops at 1, so the timer is never armed with 0.
    void ChangeInterval() {
        if (speeding) {
            if (interval < 2) {
                if (--hold <= 0) {
                    speeding = false;
                    hold = 100;
                }
            } else {
                --interval;
            }
        } else if (++interval >= 100) {
            speeding = true;
        }
    }
};
Animation& TheAnimation() {
    static Animation a;
    return a;
}

bool IsProgram(const std::string& path) {
    std::error_code ec;
    // With the error code an unreadable path counts as no program instead of throwing, and a
    // folder of that name is not accepted.
    return std::filesystem::is_regular_file(path, ec);
}

// The program's file in a folder: "Name.exe" as it stands, else "Name".
std::string ProgramIn(const std::string& folder, const std::string& program) {
    // Without this an empty folder would turn the name into a path at the file system's root.
    if (folder.empty()) return "";
    std::string path = folder + "/" + program;
    if (IsProgram(path)) return path;
    // The match is case-sensitive: "Engine.exe" is also tried as "Engine", but "Engine.EXE" is
    // not.
    if (path.size() > 4 && path.compare(path.size() - 4, 4, ".exe") == 0) {
        path.resize(path.size() - 4);
        if (IsProgram(path)) return path;
    }
    return "";
}
} // namespace

QPixmap RunningFrame(int frame, QSize size) {
    QPixmap pixmap(size);
    pixmap.fill(QColor(40, 40, 40));
    QPainter p(&pixmap);
    const int segments = 10;
    const int gap = 2;
    // For the About box's 120 pixels: (120 - 2) / 10 - 2 = 9, so a segment starts every 11 pixels,
    // the last at 101. Very small sizes still get segments one pixel wide.
    const int width = std::max(1, (size.width() - gap) / segments - gap);
    for (int i = 0; i < segments; ++i) {
        const QRect r(gap + i * (width + gap), gap, width, std::max(1, size.height() - 2 * gap));
        // Frame 0 lights one segment and frame 9 all ten; frame 10 would start over with one.
        p.fillRect(r, i <= frame % segments ? QColor(60, 200, 60) : QColor(90, 90, 90));
    }
    return pixmap;
}

QString Drawable(const QString& text, const QFont& font) {
    const QFontMetrics metrics(font);
    QString out;
    // Walking whole code points keeps a character stored as a surrogate pair together for the font
    // test.
    for (const char32_t c : text.toUcs4()) {
        // Line breaks and tabs lay the text out; they are not drawn.
        if (c == '\n' || c == '\r' || c == '\t' || metrics.inFontUcs4(uint(c)))
            out += QString::fromUcs4(&c, 1);
    }
    return out;
}

std::string GetVersionResource(const std::string& home, const std::string& program) {
    // A program loaded in this process (the console itself) is read from
    // the file it was loaded from; any other from the home's System folder.
    std::string path = plat::module_path_of(reinterpret_cast<const void*>(&ShowAboutDialog));
    std::string own = std::filesystem::path(path).filename().string();
    std::string name = program;
    if (name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".exe") == 0)
        name.resize(name.size() - 4);
    // Both spellings are compared, so "Controller.exe" matches a running file called "Controller"
    // as well as "Controller.exe", in either case ignoring letter case.
    if (strcasecmp(own.c_str(), name.c_str()) != 0 && strcasecmp(own.c_str(), program.c_str()) != 0)
        path = ProgramIn(home + "/System", program);
    // Empty when ProgramIn found neither spelling in the System folder.
    if (path.empty()) return "not found";
    std::string value;
    for (const char* table : {"040904B0", "080904B0"})
        if (plat::version_query(path, std::string("\\StringFileInfo\\") + table + "\\FileVersion",
                                value))
            return value;
    return "not found";
}

void ShowAboutDialog(QWidget* parent, const std::string& home, const std::string& caption,
                     const AboutProfiles& profiles) {
    QDialog d(parent);
    d.setObjectName("About");
    const QString title = Drawable(QString::fromStdString("About " + caption), d.font());
    d.setWindowTitle(title);
    // Wide enough for the whole title beside the title bar's buttons (a
    // narrow box had it cut in the middle).
    d.setMinimumWidth(
        QFontMetrics(QApplication::font("QMdiSubWindowTitleBar")).horizontalAdvance(title) + 160);
    auto* l = new QVBoxLayout(&d);
    // The text is filtered with the label's own font; the layout then hands the label to the
    // dialog, which deletes it.
    auto line = [&](const std::string& text, const char* name = nullptr) {
        auto* label = new QLabel;
        if (name) label->setObjectName(name);
        label->setText(Drawable(QString::fromStdString(text), label->font()));
        l->addWidget(label);
        return label;
    };
    // A program's icon: its profile's own, else the default icon (none for
    // the console, whose default is never shown).
    auto icon = [&](const ProfileTexts& profile, const char* name, bool default_shown) {
        auto* label = new QLabel;
        label->setObjectName(name);
        label->setFixedSize(32, 32);
        if (!profile.icon.isNull())
            label->setPixmap(profile.icon);
        else if (default_shown)
            label->setPixmap(d.style()->standardIcon(QStyle::SP_ComputerIcon).pixmap(32, 32));
        else
            label->hide();
        l->addWidget(label);
    };
    // The console's own profile: system name, version and maker.
    icon(profiles.console, "ControllerIcon", false);
    line(profiles.console.system_name, "SystemName");
    line(profiles.console.version_number, "VersionNumber");
    line(profiles.console.company_name, "CompanyName");
    line(profiles.console.product_name, "ConsoleProduct");
    line("Module version: " + GetVersionResource(home, "Controller.exe"), "Controller");
    icon(profiles.engine, "EngineIcon", true);
    line(profiles.engine.product_name, "EngineProduct");
    line("Module version: " + GetVersionResource(home, "Engine.exe"), "Engine");
    icon(profiles.editor, "EditorIcon", true);
    line(profiles.editor.product_name, "EditorProduct");
    line("Module version: " + GetVersionResource(home, "Editor.exe"), "Editor");
    const bool spreader = !ProgramIn(home + "/System", "Spreader.exe").empty();
    // The empty profile has a null icon, so a missing spreader shows the default icon beside
    // "Spreader not found".
    icon(spreader ? profiles.spreader : ProfileTexts{}, "SpreaderIcon", true);
    line(spreader ? profiles.spreader.product_name : std::string("Spreader not found"),
         "SpreaderProduct");
    if (spreader) line("Module version: " + GetVersionResource(home, "Spreader.exe"), "Spreader");
    // The animation is a painted picture.
    auto* picture = new QLabel;
    picture->setObjectName("animation");
    const QSize frame_size(120, 14);
    picture->setPixmap(RunningFrame(TheAnimation().frame, frame_size));
    l->addWidget(picture);
    auto* ok = new QPushButton("OK");
    l->addWidget(ok);
    QObject::connect(ok, &QPushButton::clicked, &d, &QDialog::accept);
    QTimer timer;
    // Single shot, because each tick arms the next with a different interval.
    timer.setSingleShot(true);
    // The captured references stay valid because exec() below does not return until the box
    // closes.
    QObject::connect(&timer, &QTimer::timeout, &d, [&] {
        Animation& a = TheAnimation();
        picture->setPixmap(RunningFrame(a.frame, frame_size));
        // The stored frame is the next one to show, so the first tick repaints the frame the box
        // opened with.
        a.frame = (a.frame + 1) % 10;
        timer.start(a.interval);
        a.ChangeInterval();
    });
    timer.start(100);
    d.exec();
}

} // namespace sguiapp_ui
