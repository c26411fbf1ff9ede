#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>

#include "platform/version.h"
#include "sguiapp_ui/ConsoleWindow.h"

namespace sguiapp_ui {

namespace {
// The animation survives from one opening to the next.
struct Animation {
    int frame = 0;
    int interval = 100;
    int hold = 100;
    bool speeding = true;
    void Step() {
        frame = (frame + 1) % 10;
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
} // namespace

std::string GetVersionResource(const std::string& home, const std::string& program) {
    std::error_code ec;
    std::string path = home + "/System/" + program;
    if (!std::filesystem::exists(path, ec) && path.size() > 4)
        path.resize(path.size() - 4); // "Name.exe" is the program "Name"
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
    d.setWindowTitle(QString::fromStdString("About " + caption));
    auto* l = new QVBoxLayout(&d);
    auto line = [&](const std::string& text, const char* name = nullptr) {
        auto* label = new QLabel(QString::fromStdString(text));
        if (name) label->setObjectName(name);
        l->addWidget(label);
        return label;
    };
    // The console's own profile: system name, version and maker.
    line(profiles.console.system_name, "SystemName");
    line(profiles.console.version_number, "VersionNumber");
    line(profiles.console.company_name, "CompanyName");
    line(profiles.console.product_name, "ConsoleProduct");
    line("Controller: Module version: " + GetVersionResource(home, "Controller.exe"));
    line(profiles.engine.product_name, "EngineProduct");
    line("Engine: Module version: " + GetVersionResource(home, "Engine.exe"));
    line(profiles.editor.product_name, "EditorProduct");
    line("Editor: Module version: " + GetVersionResource(home, "Editor.exe"));
    std::error_code ec;
    const bool spreader = std::filesystem::exists(home + "/System/Spreader.exe", ec) ||
                          std::filesystem::exists(home + "/System/Spreader", ec);
    line(spreader ? profiles.spreader.product_name : std::string("Spreader not found"),
         "SpreaderProduct");
    if (spreader) line("Spreader: Module version: " + GetVersionResource(home, "Spreader.exe"));
    auto* picture = line(" ");
    auto* ok = new QPushButton("OK");
    l->addWidget(ok);
    QObject::connect(ok, &QPushButton::clicked, &d, &QDialog::accept);
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &d, [&] {
        Animation& a = TheAnimation();
        picture->setText(QString(a.frame + 1, QChar(0x25AE)));
        a.Step();
        timer.start(a.interval);
    });
    timer.start(TheAnimation().interval);
    d.exec();
}

} // namespace sguiapp_ui
