// The "statuspage" system test page: the scan's tree in a view, and the
// report saved, printed or mailed.
#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QMessageBox>
#include <QMetaObject>
#include <QPainter>
#include <QPixmap>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QThread>
#include <memory>

#include "KxAppUtils.h"
#include "KxPrefs.h"
#include "KxQtWindow.h"
#include "StatusReport.h"
#include "StatusScan.h"
#include "enginekit/PageSupport.h"
#include "reportkit/ReportOutput.h"
#include "reportkit/ReportText.h"
#include "reportkit/ReportTreeView.h"
#include "rigbench/Rigbench.h"

using namespace KxErrors;
using namespace statuspage;

namespace {

// BuildDialog registers the controls under these numbers, and EnableButtons finds them again by
// the same numbers.
enum : UINT {
    kDialog = 2004,
    kTree = 2000,
    kFullDetails = 2001,
    kMail = 2002,
    kPrint = 2003,
    kSave = 2005,
};

// The image strip: 14 small pictures (group, library, program, device,
// failed device, text, firmware, transport, shutter ...).
std::vector<QIcon> MakeImages() {
    struct Look {
        QColor fill;
        bool round;
    };
    // The position in this table is the picture number used by ImageT, so entries must not be
    // moved or removed: index 5 is the round green "device OK" and 6 the round red "device
    // failed". The light grey entries hold numbers that ImageT does not name.
    const Look looks[14] = {
        {QColor(230, 190, 60), false},  {QColor(240, 210, 90), false},
        {QColor(150, 150, 150), false}, {QColor(90, 120, 200), false},
        {QColor(60, 150, 60), false},   {QColor(60, 170, 60), true},
        {QColor(210, 50, 50), true},    {QColor(120, 120, 120), true},
        {QColor(130, 80, 180), false},  {QColor(40, 90, 160), false},
        {QColor(200, 200, 200), false}, {QColor(200, 200, 200), false},
        {QColor(40, 160, 170), true},   {QColor(200, 200, 200), false},
    };
    std::vector<QIcon> images;
    for (const Look& look : looks) {
        QPixmap picture(17, 17);
        // White serves as the background colour that is later masked out, so no fill in the table
        // may be pure white.
        picture.fill(Qt::white);
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(look.fill.darker(150));
        painter.setBrush(look.fill);
        if (look.round)
            painter.drawEllipse(3, 3, 11, 11);
        else
            painter.drawRect(2, 3, 12, 10);
        // Painting has to end before the mask is set, as Qt does not allow a mask to be changed on
        // a pixmap that is being painted.
        painter.end();
        picture.setMask(picture.createMaskFromColor(Qt::white));
        images.emplace_back(picture);
    }
    return images;
}

// Owns the tree that the scan fills, the view shows and the outputs turn into text. DoRunTest runs
// off the window thread, so it reaches the widgets through OnWindowThread, while the save, print
// and mail handlers run from button clicks. The outputs stay disabled during a run and until a
// first run has finished.
class CstatuspagePage : public CComponentTest {
public:
    explicit CstatuspagePage(QWidget* parent)
        : CComponentTest(kDialog, "statuspage", parent, true, 0xFFFFFFFFul) {
        SetTitle("statuspage");
        m_TestData.m_bSystemTest = 1;
        // The numbers are the ids that Text() looks up. DoRunTest copies several of them over the
        // defaults in ScanStringsT, so a changed wording here is what the scan shows.
        static const std::pair<UINT, const char*> strings[] = {
            {1, "Hardware"},
            {2, "Software"},
            {3, "Failed to get Status."},
            {4, "Failed to get Version."},
            {5, "Not responding."},
            {6, "No Hardware Controller found."},
            {7, "Scanning system, please wait..."},
            {8, "Test failed."},
            {9, "No recipients defined."},
            {10, "statuspage Report"},
            {11, "statuspage:"},
            {12, "Failed to send mail."},
            {13, "statuspage"},
            {14, "Press Run Test to obtain statuspage Report."},
            {21, "Text Files (*.txt)||"},
            {22, "Failed opening file:%s"},
            {23, "for"},
            {24, "on"},
            {25, "Unknown Engine, Unknown System"},
            {26, "The driver is being used by another process. Ensure Ostrel is not running or "
                 "that you are not already using another copy of %s with this adapter."},
            {27, "EngineCalibrationC - Failed to interpret EEprom data. {}"},
            {29, "%s Board"},
        };
        for (const auto& [id, text] : strings)
            SetString(id, text);
        // The controls must exist before OnInitDialog, which uses the view and the check box
        // without testing them.
        BuildDialog();
    }

    ~CstatuspagePage() override {
        (void)StopTest();
        // The view is a child widget and is deleted by the base class after m_Tree has already
        // been destroyed, so it must let go of the tree here. The test is stopped first because a
        // running scan still writes to that tree.
        m_pView->SetModel(nullptr);
    }

    BOOL OnInitDialog() override {
        CComponentTest::OnInitDialog();
        m_pView->SetImages(MakeImages());
        m_Tree.DeleteAllItems();
        // A placeholder line; Scan removes it when it clears the tree.
        m_Tree.InsertItem(Text(14), kImgText, kImgText);
        m_pView->Refresh();
        m_pFull->setChecked(false);
        EnableButtons(0);
        return TRUE;
    }

    // The tree and the output buttons need both the request and a finished run, whereas the check
    // box follows the request alone. EnableButtons(1) before any run therefore frees only the
    // check box.
    void EnableButtons(int enable) override {
        const bool outputs = enable != 0 && m_bReport.load();
        for (UINT id : {kTree, kPrint, kMail, kSave})
            GetDlgItem(id)->setEnabled(outputs);
        m_pFull->setEnabled(enable != 0);
    }

    KxErrorT DoRunTest() override {
        enginekit::OnWindowThread(*this, [this] { EnableButtons(0); });
        int sequential = 0;
        // Without preferences, or without a stored value, sequential stays 0 and the devices are
        // read in parallel.
        if (CKxPrefs* prefs = GetPrefs())
            sequential = prefs->LoadUsrParam("Test Devices Sequentially", 0, 0);
        bool full = false;
        // The lambda writes to a local by reference, so this relies on OnWindowThread returning
        // only after the lambda has run.
        enginekit::OnWindowThread(*this, [&] { full = m_pFull->isChecked(); });
        Status(7);
        ScanStringsT strings;
        strings.hardware = Text(1);
        strings.software = Text(2);
        strings.failedStatus = Text(3);
        strings.failedVersion = Text(4);
        strings.notResponding = Text(5);
        strings.noController = Text(6);
        strings.inUse = Text(26);
        strings.calibrationFailed = Text(27);
        strings.board = Text(29);
        // The scan keeps references to the tree and to the strings, so both must live until Scan
        // returns; the log function captures the page in the same way.
        CStatusScanC scan(m_Tree, strings,
                          [this](const char* kind, const char* where, const std::string& text) {
                              LogLine(1, kind, where, text.c_str());
                          });
        // The provider's third argument is the event that ends its waits
        // for the devices early: the test's end event, so that closing the
        // page is not held up by a device that never comes ready.
        const KxErrorT rc = scan.Scan(GetEndEvent(), sequential != 0, full);
        if (rc) ErrorStatus(8);
        // Set before the buttons are enabled, because EnableButtons reads it. It is set after a
        // failed scan too, so whatever the tree then holds can still be saved, printed or mailed.
        m_bReport = true;
        enginekit::OnWindowThread(*this, [this] { EnableButtons(1); });
        return rc;
    }

    std::string Text(UINT id) { return enginekit::PageText(*this, id); }

private:
    void BuildDialog() {
        auto* grid = new QGridLayout(this);
        m_pView = new reportkit::CReportTreeView(this);
        m_pView->SetModel(&m_Tree);
        m_pView->setHeaderHidden(true);
        SetDlgItem(m_pView, kTree);
        // The tree spans all four columns; the check box and the three buttons share the row below
        // it.
        grid->addWidget(m_pView, 0, 0, 1, 4);
        m_pFull = new QCheckBox("Get Full Eeprom details", this);
        SetDlgItem(m_pFull, kFullDetails);
        grid->addWidget(m_pFull, 1, 0);
        auto button = [&](UINT id, const char* text, int column, void (CstatuspagePage::*act)()) {
            auto* b = new QPushButton(text, this);
            SetDlgItem(b, id);
            grid->addWidget(b, 1, column);
            // The page is the connection's context object, so Qt drops the connection when the
            // page is destroyed.
            QObject::connect(b, &QPushButton::clicked, this, [this, act] { (this->*act)(); });
        };
        button(kMail, "Mail", 1, &CstatuspagePage::OnMail);
        button(kPrint, "Print", 2, &CstatuspagePage::OnPrint);
        button(kSave, "Save", 3, &CstatuspagePage::OnSave);
        // Gives all spare height to the tree and keeps the button row at its natural size.
        grid->setRowStretch(0, 1);
    }

    void OnSave() {
        // Read once, so that the proposed file name and the heading inside the report use the same
        // names.
        const MachineNamesT names = GetMachineNames();
        const std::string name = DefaultReportName(names, reportkit::GetProductName());
        QString proposed;
        CRigbenchParams* host = CRigbenchParams::GetRigbenchParams();
        KxCString folder;
        // If no folder is available, the proposal stays empty and the dialog opens without one;
        // saving is still possible.
        if (host && host->GetApplicationDataPath(folder) == e_NoError) {
            KxCString path, file(name.c_str());
            CKxAppUtils::MakeTimeStampedPath(path, nullptr, &folder, &file, nullptr);
            proposed = QString::fromUtf8(static_cast<const char*>(path));
        } else {
            LogLine(1, " WARNING: ", "CstatuspagePage::OnSave(): ",
                    "GetApplicationDataPath() Failed - defaulting to no initial path");
        }
        QFileDialog dialog(this, QString(), proposed, QStringLiteral("Text Files (*.txt)"));
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        // Added by Qt when the user types a name without an extension: "report" becomes
        // "report.txt".
        dialog.setDefaultSuffix(QStringLiteral("txt"));
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        // Cancelling leaves without writing anything.
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
        const std::string path = dialog.selectedFiles().front().toStdString();
        const auto hold = m_Tree.Lock();
        if (SaveReport(path, m_Tree, names) != e_NoError) {
            // The path is inserted by text replacement, so percent signs in it do no harm:
            // "/tmp/a.txt" gives "Failed opening file:/tmp/a.txt".
            std::string text = Text(22);
            const std::size_t at = text.find("%s");
            if (at != std::string::npos) text.replace(at, 2, path);
            QMessageBox::warning(this, ToQString(KxApplicationName()),
                                 QString::fromStdString(text));
        }
    }

    void OnPrint() {
        QPrinter printer(QPrinter::HighResolution);
        QPrintDialog dialog(&printer, this);
        // Selection, page range and print to file are switched off, because the whole report text
        // is handed to the printer.
        dialog.setOption(QAbstractPrintDialog::PrintSelection, false);
        dialog.setOption(QAbstractPrintDialog::PrintPageRange, false);
        dialog.setOption(QAbstractPrintDialog::PrintToFile, false);
        if (dialog.exec() != QDialog::Accepted) return;
        // Without machine parameters the title reads "statuspage for Unknown on Unknown".
        const std::string title = Text(13) + TitleSuffix(GetMachineNames());
        (void)reportkit::PrintText(printer, ReportText(m_Tree), title);
    }

    void OnMail() {
        // Uses the same suffix as the printed title, after the text "statuspage Report".
        const std::string subject = Text(10) + TitleSuffix(GetMachineNames());
        reportkit::MailStrings strings{Text(9), Text(12), std::string()};
        (void)reportkit::MailText(ReportText(m_Tree), subject, Text(11), strings);
    }

    reportkit::CReportTree m_Tree;
    reportkit::CReportTreeView* m_pView = nullptr;
    QCheckBox* m_pFull = nullptr;
    // Set on the test thread and read by EnableButtons on the window thread, hence atomic. Nothing
    // in the class sets it back to false, so a later run disables the outputs only while it lasts.
    std::atomic<bool> m_bReport{false};
};

} // namespace

RIGBENCH_DECLARE_TEST(CstatuspagePage)
