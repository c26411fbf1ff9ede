// Demonstration program of the dialog controls and of the single-instance
// start.
//
//   groundwork_ui_demo --single-instance CLASS
//       closes a running copy announced under CLASS (without asking), then
//       runs a hidden main window under CLASS until asked to close.
//   groundwork_ui_demo --dialog [--screenshot FILE.png]
//       shows a dialog with the controls; with --screenshot it saves a
//       picture of it and ends.
#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "KxAppUtils.h"
#include "KxEdit.h"
#include "KxFilenameEdit.h"
#include "KxInfoWnd.h"
#include "KxQtControls.h"
#include "KxQtWindow.h"
#include "KxStatus.h"
#include "platform/process.h"
#include "platform/version.h"

// The texts follow one another without commas and share one block key; a further text is added in
// the same way.
PLAT_VERSION_INFO(PLAT_VERSION_TEXT("040904B0", "CompanyName", "Corvane Designs")
                      PLAT_VERSION_TEXT("040904B0", "ProductName", "Plate Suite Control Demo")
                          PLAT_VERSION_TEXT("040904B0", "ProductVersion", "4, 0, 2, 0"));

namespace {

class DemoApp : public CKxAppUtils {
public:
    // Static, so that its address can be given to InitInstance as a plain function pointer. It
    // handles no message itself and passes each one to the default procedure.
    static intptr_t WindowProc(KxHWND window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
        return DefWindowProcA(window, message, wParam, lParam);
    }
};

// The running copy is closed before this one announces itself under the same class name. A failure
// to close it ends the program with 2, which differs from the 1 of a wrong command line; otherwise
// the result of InitInstance becomes the exit code.
int RunSingleInstance(const char* className) {
    DemoApp app;
    KxCString self;
    (void)CKxAppUtils::GetModulePath(self, false);
    const KxErrors::KxErrorT closed = app.FindAndCloseApplication(className, self, 1, 1);
    if (closed != KxErrors::e_NoError) {
        std::fprintf(stderr, "could not close the running copy: %d\n", int(closed));
        return 2;
    }
    return int(app.InitInstance(nullptr, className, "demo", nullptr, 1, &DemoApp::WindowProc));
}

// The numbers run on from 1001 to 1008. They are the only link between a widget and its control
// object, so each must be unique within the dialog.
enum : UINT {
    IDC_WIDTH = 1001,
    IDC_WIDTH_SPIN,
    IDC_COUNT,
    IDC_AREA,
    IDC_FILE,
    IDC_BROWSE,
    IDC_STATUS,
    IDC_UNITS,
};

class DemoDialog : public QWidget, public KxCommandTargetI {
public:
    // Works in three steps that must keep their order: create the widgets and give them their IDs,
    // attach the control objects by those IDs, then set the values.
    DemoDialog()
        : m_Width(210.0, 0, 0, 10.0, 1000.0, 2), m_WidthSpin(m_Width, 0.5),
          m_Count(UINT(3), 0x1000000, 0, UINT(1), UINT(10)), m_Area(0.0, 0, 0, 0.0, 0.0, 2),
          m_Browse(nullptr, &m_Chosen, this, "tif", TRUE, 6,
                   "TIFF images (*.tif)|*.tif|All files (*.*)|*.*||") {
        setWindowTitle("Plate setup");
        auto* grid = new QGridLayout(this);
        // Fills a label and a widget into one row and gives the widget its ID. The spin arrows and
        // the browse button go into the third column and so are added by hand.
        auto add = [&](int row, const char* label, QWidget* w, UINT id) {
            grid->addWidget(new QLabel(label, this), row, 0);
            grid->addWidget(w, row, 1);
            KxSetDlgCtrlID(w, id);
        };
        auto* width = new QLineEdit(this);
        auto* spin = new KxSpinButtonC(this);
        add(0, "Plate width:", width, IDC_WIDTH);
        grid->addWidget(spin, 0, 2);
        KxSetDlgCtrlID(spin, IDC_WIDTH_SPIN);
        add(1, "Copies:", new QLineEdit(this), IDC_COUNT);
        add(2, "Exposed area:", new QLabel(this), IDC_AREA);
        auto* file = new QLineEdit(this);
        add(3, "Image:", file, IDC_FILE);
        auto* browse = new QPushButton("Browse...", this);
        grid->addWidget(browse, 3, 2);
        KxSetDlgCtrlID(browse, IDC_BROWSE);
        auto* units = new QComboBox(this);
        units->addItems({"Millimetres", "Inches"});
        add(4, "Units:", units, IDC_UNITS);
        auto* status = new QLabel(this);
        grid->addWidget(status, 5, 0, 1, 3);
        KxSetDlgCtrlID(status, IDC_STATUS);

        // Passing the arrows here makes this line edit their buddy; the next line attaches the
        // arrows to their own control object.
        m_Width.SubclassDlgItem(IDC_WIDTH, this, spin);
        m_WidthSpin.SubclassDlgItem(IDC_WIDTH_SPIN, this);
        m_Count.SubclassDlgItem(IDC_COUNT, this);
        m_Area.SubclassDlgItem(IDC_AREA, this);
        m_File.SubclassDlgItem(IDC_FILE, this);
        m_Browse.SubclassDlgItem(IDC_BROWSE, this);
        m_Browse.AttachWidget(file);
        m_Status.SubclassDlgItem(IDC_STATUS, this);
        m_Width.SetValue(210.0);
        m_Count.SetValue(UINT(3));
        // Setting a value from the program sends no change notice, so OnControlNotify does not run
        // and the first area is worked out here: 210 times 297 divided by 100 is 623.7.
        m_Area.SetValue(210.0 * 297.0 / 100.0);
        m_File.SetFilename(
            "/srv/plates/incoming/2026/week-50/customer-jobs/brochure-cover-front.tif");
        // A fixed sample message that shows the look of the status line; it does not come from a
        // check of the width.
        m_Status.SetWindowText("Width out of range: set to the nearest limit");
        m_Status.SetDetailText("The width typed was 1200 mm; the engine takes 10 mm to 1000 mm.");
        m_Status.FlashWindow(TRUE, TRUE);
        m_Status.OnTimer(1); // start in the highlighted phase
        // Connected after the items were added, because filling an empty combo box already changes
        // its current index.
        QObject::connect(units, &QComboBox::currentIndexChanged, this, [](int i) {
            // Index 1 is Inches, anything else Millimetres. Only the unit is replaced; the
            // conversion bit set in RunDialog stays.
            CKxInfoWnd::SetDefaultDisplayUnits(i == 1 ? 0x100000 : 0x200000, 0.0);
        });
    }

    // Receives the notices of all the controls and acts on the width alone. The notice comes after
    // the typing delay with the value already clamped, so typing 1200 gives 1000 and an area of
    // 2970.
    void OnControlNotify(UINT id, UINT code) override {
        if (id == IDC_WIDTH && code == KX_EN_CHANGE) {
            double w = 0;
            m_Width.GetValue(&w);
            m_Area.SetValue(w * 297.0 / 100.0);
        }
    }

private:
    // Members are built in this order: m_WidthSpin refers to m_Width and m_Browse to m_Chosen, so
    // each must stay below the one it uses.
    CKxEdit m_Width;
    CSpinEditCtrl m_WidthSpin;
    CKxEdit m_Count;
    CKxInfo m_Area;
    CFilenameEdit m_File;
    KxCString m_Chosen;
    CBrowseButton m_Browse;
    CStatus m_Status;
};

int RunDialog(int argc, char** argv, const char* screenshot) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Plate Setup");
    // Set before the dialog exists, because its constructor already writes values into the
    // displays.
    CKxInfoWnd::DefaultDisplayFlags(0x200000 | 0x2000000);
    DemoDialog dialog;
    dialog.resize(460, 220);
    dialog.show();
    if (screenshot) {
        // The delay lets the event loop show and paint the dialog first. Capturing by reference is
        // sound because exec() below runs the lambda while these variables still exist.
        QTimer::singleShot(300, &dialog, [&] {
            const bool ok = dialog.grab().save(QString::fromUtf8(screenshot));
            // Ends exec(), so a picture that could not be saved makes the program return 1.
            QApplication::exit(ok ? 0 : 1);
        });
    }
    return QApplication::exec();
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--single-instance") == 0)
        return RunSingleInstance(argv[2]);
    if (argc >= 2 && std::strcmp(argv[1], "--dialog") == 0) {
        // Without a file name after the option the pointer stays null, and the dialog remains open
        // as in a normal run.
        const char* shot =
            argc >= 4 && std::strcmp(argv[2], "--screenshot") == 0 ? argv[3] : nullptr;
        return RunDialog(argc, argv, shot);
    }
    // Also reached when --single-instance comes without a class name, since the first test needs
    // three arguments.
    std::fprintf(stderr, "usage: %s --single-instance CLASS | --dialog [--screenshot FILE.png]\n",
                 argv[0]);
    return 1;
}
