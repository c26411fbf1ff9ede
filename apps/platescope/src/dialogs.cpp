/*
 * Builds three dialogs and takes their input back. Each constructor fills the widgets from the
 * values it is given, and Qt's parent ownership deletes them with the dialog. Configuration and
 * Image size override accept(), which reads the widgets into private members before the base class
 * closes the dialog; callers read the results from there afterwards. Configuration can refuse to
 * close, when the memory check does not accept its two fields, and reports through a replaceable
 * messenger. Image info only displays text.
 */
#include "dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QSlider>
#include <QVBoxLayout>
#include <cstdlib>

#include "editfilter/edit_filter.h"
#include "platescope/configuration.h"
#include "platescope/geometry.h"

using namespace platescope;

// The default messenger. A kind other than "warning" is shown as information.
void ShowDialogMessage(QWidget* parent, const QString& kind, const QString& text) {
    if (kind == "warning")
        QMessageBox::warning(parent, "platescope", text);
    else
        QMessageBox::information(parent, "platescope", text);
}

// Keeps a copy of the settings, so the caller's own are not changed by editing; physicalMB is held
// for the memory check in accept().
ConfigurationDialog::ConfigurationDialog(const ViewerSettings& settings, int physicalMB,
                                         QWidget* parent)
    : QDialog(parent), values_(settings), physicalMB_(physicalMB) {
    setWindowTitle("Configuration");
    units = new QComboBox(this);
    // The position in the list is the stored unit number, since accept() saves currentIndex() as
    // it is. The rotation list works the same way, so the order of entries must not change.
    for (int u = 0; u < 4; ++u)
        units->addItem(QString::fromStdString(UnitName(u)));
    // A stored number outside the list would leave nothing selected, and accept() would then save
    // -1. With the clamp a 7 shows as entry 3, and 3 is saved.
    units->setCurrentIndex(std::clamp(settings.units, 0, 3));
    hairline = new QCheckBox("Print hairline around image", this);
    hairline->setChecked(settings.hairline);
    rotation = new QComboBox(this);
    rotation->addItems({"None", "90 degrees", "180 degrees", "270 degrees"});
    rotation->setCurrentIndex(std::clamp(settings.rotation, 0, 3));
    mirror = new QCheckBox("Mirror (left-right)", this);
    mirror->setChecked(settings.mirror);
    flip = new QCheckBox("Flip (top-bottom)", this);
    flip->setChecked(settings.flip);
    minRam = new QLineEdit(QString::number(settings.minRamMB), this);
    maxRam = new QLineEdit(QString::number(settings.maxRamMB), this);
    cacheBalance = new QSlider(Qt::Horizontal, this);
    cacheBalance->setRange(0, 100);
    cacheBalance->setPageStep(10);
    cacheBalance->setValue(std::clamp(settings.cacheBalance, 0, 100));
    // Connected after the fields were filled, so the initial numbers do not pass through the
    // filter. textChanged also reports changes made by code, not just typing.
    connect(minRam, &QLineEdit::textChanged, this, [this] { KeepDigits(minRam); });
    connect(maxRam, &QLineEdit::textChanged, this, [this] { KeepDigits(maxRam); });

    auto* top = new QFormLayout;
    top->addRow("Units", units);
    top->addRow(hairline);
    auto* orient = new QGroupBox("Initial orientation", this);
    auto* ol = new QFormLayout(orient);
    ol->addRow("Rotate", rotation);
    ol->addRow("then", mirror);
    ol->addRow("", flip);
    auto* memory = new QGroupBox("Memory usage", this);
    auto* ml = new QFormLayout(memory);
    // The row and its label start without a parent; adding the row to the form of the group box
    // hands both over to it.
    auto mbRow = [](QLineEdit* e) {
        auto* row = new QHBoxLayout;
        row->addWidget(e);
        row->addWidget(new QLabel("MB"));
        return row;
    };
    ml->addRow("Min RAM required", mbRow(minRam));
    ml->addRow("Max RAM permitted", mbRow(maxRam));
    auto* cache = new QGroupBox("Image cache", this);
    auto* cl = new QHBoxLayout(cache);
    cl->addWidget(new QLabel("Cache on disk"));
    cl->addWidget(cacheBalance);
    cl->addWidget(new QLabel("Cache in RAM"));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // accept is virtual, so this connection to QDialog::accept still runs the override below when
    // OK is pressed.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* all = new QVBoxLayout(this);
    all->addLayout(top);
    all->addWidget(orient);
    all->addWidget(memory);
    all->addWidget(cache);
    all->addWidget(buttons);
}

// Mends a caret put in the wrong place: the caret was counted in the text's
// UTF-8 bytes against the edit's UTF-16 positions, so pasting an accented
// letter and a digit left it before the digit, and a selection was lost.
// The shared filter counts in the edit's positions and keeps the selection.
void ConfigurationDialog::KeepDigits(QLineEdit* edit) {
    editfilter::FilterLineEdit(edit, [](const std::string& text, int& start, int& end) {
        return DigitsOnly(text, start, end);
    });
}

// Gathers the input in a copy and stores it only once the memory fields pass. After a refusal
// values_ is unchanged and the dialog stays open, because the base accept() is not reached.
void ConfigurationDialog::accept() {
    ViewerSettings v = values_;
    v.units = units->currentIndex();
    v.rotation = rotation->currentIndex();
    v.hairline = hairline->isChecked();
    v.mirror = mirror->isChecked();
    v.flip = flip->isChecked();
    const ConfigCheck c =
        CheckMemoryFields(minRam->text().toStdString(), maxRam->text().toStdString(), physicalMB_);
    // Notices come before the verdict, so one press of OK can show up to two notices and then the
    // warning.
    if (!c.minNotice.empty()) messenger_(this, "information", QString::fromStdString(c.minNotice));
    if (!c.maxNotice.empty()) messenger_(this, "information", QString::fromStdString(c.maxNotice));
    if (!c.accepted) {
        messenger_(this, "warning", QString::fromStdString(c.warning));
        return;
    }
    // The limits are taken from the check's result, not from the typed text, so a figure the check
    // has adjusted is the one saved.
    v.minRamMB = c.minRamMB;
    v.maxRamMB = c.maxRamMB;
    v.cacheBalance = cacheBalance->value();
    // Must come before the base accept(), which closes the dialog and lets the caller go on to
    // read Values().
    values_ = v;
    QDialog::accept();
}

ImageInfoDialog::ImageInfoDialog(const ImageInfoTexts& t, QWidget* parent) : QDialog(parent) {
    setWindowTitle("Image info");
    auto* form = new QFormLayout;
    // The rows point into the caller's texts and live only as long as this constructor; each label
    // gets its own QString. Their order is also the order in which Fields() returns the values.
    const std::pair<const char*, const std::string*> rows[] = {
        {"Width", &t.width},
        {"Height", &t.height},
        {"Bits per pixel", &t.bitsPerPixel},
        {"Resolution", &t.resolution},
        {"Compression", &t.compression},
        {"Number of strips", &t.strips},
        {"Photometric", &t.photometric},
        {"Planar configuration", &t.planar},
        {"Uncompressed size", &t.size},
    };
    for (const auto& [label, text] : rows) {
        auto* field = new QLabel(QString::fromStdString(*text), this);
        field->setTextInteractionFlags(Qt::TextSelectableByMouse);
        form->addRow(label, field);
        // The list only refers to the labels; the dialog owns them as its children.
        fields_ << field;
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    auto* all = new QVBoxLayout(this);
    all->addLayout(form);
    all->addWidget(buttons);
}

QStringList ImageInfoDialog::Fields() const {
    QStringList out;
    for (const QLabel* l : fields_)
        out << l->text();
    return out;
}

ImageSizeDialog::ImageSizeDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Image size");
    width = new QLineEdit(this);
    auto* form = new QFormLayout;
    form->addRow(new QLabel("Please enter the size of the image."));
    form->addRow("Width (pixels)", width);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* all = new QVBoxLayout(this);
    all->addLayout(form);
    all->addWidget(buttons);
}

// Closes the dialog whatever was typed, so the caller has to deal with a width of 0. After Cancel
// this does not run, and a new dialog still reports 0.
void ImageSizeDialog::accept() {
    // atol stops at the first character that is not a digit: "1200px" gives 1200, while "px" and
    // an empty field give 0.
    const long v = std::atol(width->text().toLatin1().constData());
    // Only 1 to 2147483647 is kept, so the width also fits a signed 32-bit integer; "-5" and
    // "2147483648" both give 0.
    width_ = v > 0 && v <= 0x7FFFFFFF ? static_cast<uint32_t>(v) : 0;
    QDialog::accept();
}
