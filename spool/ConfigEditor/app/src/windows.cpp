/*
 * Builds the editor's windows in Qt: the main window with its two queue lists, the queue and
 * spreader dialogs, the pages behind the queue dialog's Change buttons, and the queue chooser. The
 * windows hold little logic of their own. A page or dialog copies its widgets into a model object
 * from spoolcfg, calls the model's Accept, and stays open when that refuses. Clicks go to the
 * model first, and a local refresh or states function then sets the widgets from it. The queue
 * dialog and its pages share one working copy of the queue, handed down by reference.
 */
#include "editor_ui/windows.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QImage>
#include <QImageReader>
#include <QKeyEvent>
#include <QPixmap>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QPainter>
#include <QStyle>
#include <QRadioButton>
#include <QSlider>
#include <QVBoxLayout>
#include <cstring>

#include "KxBrowse.h"
#include "KxMonitor.h"
#include "platform/notify.h"
#include "spoolcfg/files.h"
#include "spoolcfg_ui/dialogs.h"

namespace editor_ui {

using namespace spoolcfg;

namespace {

// Q reads the bytes as UTF-8 and S gives UTF-8 back. A length counted on the result of S is
// therefore in bytes, not letters: "é" is one character in a field but counts as two in the
// string.
QString Q(const std::string& text) {
    return QString::fromStdString(text);
}
std::string S(const QString& text) {
    return text.toStdString();
}

// OK and Cancel wired to the dialog's accept and reject.
QDialogButtonBox* OkCancel(QDialog* dialog, QPushButton** ok = nullptr,
                           QPushButton** cancel = nullptr) {
    auto* box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    // accept and reject are virtual, so the connections reach a dialog's own override. The checks
    // in the accept methods below run on OK for that reason, without further wiring.
    QObject::connect(box, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    if (ok) *ok = box->button(QDialogButtonBox::Ok);
    if (cancel) *cancel = box->button(QDialogButtonBox::Cancel);
    return box;
}

QLineEdit* Edit(const std::string& text) {
    return new QLineEdit(Q(text));
}

// A field that takes digits only.
QLineEdit* DigitsOnly(QLineEdit* field) {
    // The pattern also matches an empty text, so a field can still reach its page with nothing in
    // it. A validator restrains typing only: text put in with setText, as the spin buttons do,
    // does not pass through it.
    field->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), field));
    return field;
}

// Return or Enter in a field runs `action` and goes no further: the
// dialog's default button is not pressed and the dialog stays open.
class EnterFilter : public QObject {
public:
    // The filter becomes a child of `parent`, which OnEnter sets to the field, so it is deleted
    // with the field. What `action` refers to must stay alive for as long as the field can receive
    // keys.
    EnterFilter(QObject* parent, std::function<void()> action)
        : QObject(parent), action_(std::move(action)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                action_();
                // Returning true ends the event here. Passed on, Return would reach the dialog and
                // press its default button, which is OK in these dialogs.
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> action_;
};

void OnEnter(QLineEdit* field, std::function<void()> action) {
    field->installEventFilter(new EnterFilter(field, std::move(action)));
}

// The up and down buttons of a number field. Each press steps the number
// by one within [low, high] (a field holding no number starts at `low`);
// the arrow keys in the field do the same. Only the steps are bounded:
// what is typed is checked when the page is confirmed. The buttons are
// enabled while the field is.
class SpinButtons : public QObject {
public:
    // The object is a child of the field and is stored nowhere else, so it goes when the field
    // goes. The last call brings the buttons in line with a field that was already disabled before
    // the filter was installed.
    SpinButtons(QLineEdit* field, int low, int high, QPushButton* up, QPushButton* down)
        : QObject(field), field_(field), low_(low), high_(high), up_(up), down_(down) {
        QObject::connect(up, &QPushButton::clicked, this, [this] { step(1); });
        QObject::connect(down, &QPushButton::clicked, this, [this] { step(-1); });
        field->installEventFilter(this);
        follow();
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Qt sends EnabledChange to the field also when a parent widget is enabled or disabled, so
        // the buttons follow in that case too, with no call from the page.
        if (event->type() == QEvent::EnabledChange) {
            follow();
        } else if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Up || key == Qt::Key_Down) {
                // The key is swallowed after the step, so nothing else in the dialog acts on the
                // same arrow press.
                step(key == Qt::Key_Up ? 1 : -1);
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void step(int by) {
        bool number = false;
        const long long value = field_->text().toLongLong(&number);
        // The step is taken first and the bound applied after it. In a range of 1 to 16, a press
        // of "+" on 16 stays at 16, and a press of "-" on a typed 50 gives 49 and then 16. An
        // empty field, or digits too long for 64 bits, does not parse and becomes the lower bound.
        const long long next = number ? std::clamp<long long>(value + by, low_, high_) : low_;
        // setText emits textChanged, so a page that listens to the field refreshes after a step
        // just as it does after typing.
        field_->setText(QString::number(next));
    }
    void follow() {
        up_->setEnabled(field_->isEnabled());
        down_->setEnabled(field_->isEnabled());
    }

    QLineEdit* field_;
    int low_, high_;
    QPushButton* up_;
    QPushButton* down_;
};

// A number field with its up and down buttons, in one row. The buttons are
// named after the field ("<name>Up", "<name>Down").
QWidget* WithSpin(QLineEdit* field, int low, int high) {
    // The field must have its object name before this call, because the names of the buttons are
    // made from it: "copies" gives "copiesUp" and "copiesDown". The field moves into the new row,
    // so the caller lays out the returned widget and not the field.
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(field);
    auto* up = new QPushButton("+");
    auto* down = new QPushButton("-");
    for (auto [button, suffix] : {std::pair{up, "Up"}, {down, "Down"}}) {
        button->setObjectName(field->objectName() + suffix);
        // Three settings keep the buttons out of the way of the keyboard and of long presses:
        // Return does not press them, a click leaves the focus in the field, and a button held
        // down goes on stepping.
        button->setAutoDefault(false);
        button->setFocusPolicy(Qt::NoFocus);
        button->setAutoRepeat(true);
        button->setFixedWidth(24);
        layout->addWidget(button);
    }
    // The pointer is not kept because the field owns the object.
    new SpinButtons(field, low, high, up, down);
    return row;
}

// A field named `name` holding `text`.
QLineEdit* Named(const char* name, const std::string& text) {
    auto* field = new QLineEdit(Q(text));
    field->setObjectName(name);
    return field;
}

QString ChooseDir(QWidget* parent, const char* title, const QString& start) {
    // The result is empty when the choice is cancelled. Callers test for that before they change a
    // field, so that cancelling does not wipe a directory already entered.
    return QFileDialog::getExistingDirectory(parent, title, start);
}

// A program chooser: it lists folders and the files that can be run.
QString ChooseProgram(QWidget* parent, const char* title) {
    QFileDialog dialog(parent, title);
    dialog.setFileMode(QFileDialog::ExistingFile);
    // Qt's own dialog is asked for so that the filter on the next line, which works by file
    // permission and not by name pattern, is applied by Qt and not left to the desktop's chooser.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // NoDot hides the entry for the folder itself but leaves "..", so the user can still go up a
    // level in the list.
    dialog.setFilter(QDir::AllDirs | QDir::Files | QDir::Executable | QDir::NoDot);
    // An empty string stands for a cancelled choice, and the callers treat it as "change nothing".
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
    return dialog.selectedFiles().first();
}

QComboBox* Priorities(int selected) {
    auto* combo = new QComboBox;
    // Row n holds priority n + 1, both as its position and as the item's data. The Job Settings
    // page reads the data and the spreader dialog reads the row number plus one, so the rows must
    // stay complete and in ascending order for the two to agree.
    for (int p = 1; p <= 7; ++p)
        combo->addItem(PriorityName(p), p);
    // A stored priority outside the range is shown as the nearest valid one: 0 selects the row of
    // priority 1, and 9 the row of priority 7.
    combo->setCurrentIndex(std::clamp(selected, 1, 7) - 1);
    return combo;
}

// A small dialog whose OK runs `check`.
class PageDialog : public QDialog {
public:
    // The check runs each time OK is pressed. It usually captures the caller's page and widget
    // pointers by reference, so these have to be declared before the dialog: locals are destroyed
    // in reverse order, and the dialog must go first.
    PageDialog(const char* caption, QWidget* parent, std::function<bool()> check)
        : QDialog(parent), check_(std::move(check)) {
        setWindowTitle(caption);
        layout_ = new QVBoxLayout(this);
    }
    // The caller adds its group boxes here and calls finish after them, which puts the OK and
    // Cancel row at the bottom.
    QVBoxLayout* body() { return layout_; }
    void finish() { layout_->addWidget(OkCancel(this)); }
    void accept() override {
        // A false result leaves the dialog open with everything as typed, so the user can correct
        // it and press OK again.
        if (check_()) QDialog::accept();
    }

private:
    std::function<bool()> check_;
    QVBoxLayout* layout_;
};

} // namespace

// ---- queue lines ----------------------------------------------------------------

LineIcon OutputLineIcon(const DataSet& data, const OutputQueue& queue) {
    // A usable icon of the queue's own wins over the image for what the queue runs. A path that is
    // set but gives no icon does not count, and the choice falls through to the process kind.
    if (!queue.iconFile.empty() && FileHasIcon(queue.iconFile)) return LineIcon::Own;
    switch (QueueProcessIcon(data, queue)) {
    case ProcessIcon::GroupParallel:
        return LineIcon::GroupParallel;
    case ProcessIcon::GroupSeries:
        return LineIcon::GroupSeries;
    case ProcessIcon::Application:
        return LineIcon::Program;
    case ProcessIcon::None:
    case ProcessIcon::NoProcess:
        // Both cases end in the same line image. The queue dialog tells them apart: there
        // ProcessImage shows nothing at all for None.
        break;
    }
    return LineIcon::NoProcess;
}

namespace {

// A picture file as an icon; a null icon when Qt cannot read it.
QIcon PictureIcon(const std::string& path) {
    // An empty path is answered before a reader is made. A file that is missing or is no picture
    // gives a null image, and the null icon then lets the caller choose its fallback.
    if (path.empty()) return {};
    QImageReader reader(Q(path));
    const QImage image = reader.read();
    if (image.isNull()) return {};
    return QIcon(QPixmap::fromImage(image));
}

QIcon StandardImage(QStyle::StandardPixmap which) {
    return QApplication::style()->standardIcon(which);
}

} // namespace

// `queue` may be null for the kinds that need no queue. The answer is a drawable image in every
// case: where no picture can be read for Program the computer icon stands in, and an Own icon that
// cannot be read ends at the same image as a queue without a process.
QIcon LineImage(const DataSet& data, const OutputQueue* queue, LineIcon kind) {
    switch (kind) {
    case LineIcon::Own:
        if (queue)
            if (QIcon own = PictureIcon(queue->iconFile); !own.isNull()) return own;
        break;
    case LineIcon::Program:
        if (queue) {
            // The first program of the queue stands for all of them. Its file is tried as a
            // picture, and when Qt cannot read it as one the standard icon below is used.
            const std::vector<std::string> programs = QueuePrograms(data.apps, *queue);
            if (!programs.empty())
                if (QIcon picture = PictureIcon(programs.front()); !picture.isNull())
                    return picture;
        }
        return StandardImage(QStyle::SP_ComputerIcon);
    case LineIcon::GroupParallel:
        return StandardImage(QStyle::SP_FileDialogListView);
    case LineIcon::GroupSeries:
        return StandardImage(QStyle::SP_FileDialogDetailedView);
    case LineIcon::InputQueue:
        return StandardImage(QStyle::SP_DirLinkIcon);
    case LineIcon::NoProcess:
        break;
    }
    return StandardImage(QStyle::SP_DialogCancelButton);
}

QString FitLineText(const QString& text, const QFontMetrics& metrics, int width) {
    // A path is shortened in the middle, which keeps both its start and its file name in sight,
    // while other text loses its end. A lone "/" is not treated as a path.
    const bool path = text.startsWith('/') && text.size() > 1;
    // A row narrower than the space its image takes gives a negative width, which is raised to
    // zero here.
    return metrics.elidedText(text, path ? Qt::ElideMiddle : Qt::ElideRight, std::max(width, 0));
}

void DropUnusableIcons(DataSet& data) {
    // Works directly on the loaded tables, so it has to run after InitData has filled them and
    // before a window or a silent save uses them. An empty entry and an entry of exactly one blank
    // are left as they are; any other path that gives no icon is logged and cleared.
    for (OutputQueue& q : data.tables.outputs)
        if (!q.iconFile.empty() && q.iconFile != " " && !FileHasIcon(q.iconFile)) {
            kxsup::p("InitApp(): queue \"%s\" icon file \"%s\" gives no icon; cleared.\n",
                     q.name.c_str(), q.iconFile.c_str());
            q.iconFile.clear();
        }
}

void QueueRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    QStyleOptionViewItem opt(option);
    // Fills the copied option with the text, icon and font of this line. The base class's paint is
    // not called, so everything that should be visible in a row has to be drawn below.
    initStyleOption(&opt, index);
    const bool selected = opt.state & QStyle::State_Selected;
    painter->save();
    // The clip keeps an image or text that is taller than the row from spilling into its
    // neighbours. The restore at the end takes it off again for the next row.
    painter->setClipRect(opt.rect);
    painter->fillRect(opt.rect, selected ? opt.palette.highlight() : opt.palette.base());
    // The image stands at the left edge of the row and is centred in its height. The text
    // rectangle starts four pixels to the right of it.
    const QRect image(opt.rect.left(), opt.rect.top() + (opt.rect.height() - kImage) / 2, kImage,
                      kImage);
    opt.icon.paint(painter, image, Qt::AlignCenter, selected ? QIcon::Selected : QIcon::Normal);
    const QRect text = opt.rect.adjusted(kImage + 4, 0, 0, 0);
    painter->setPen(selected ? opt.palette.highlightedText().color() : opt.palette.text().color());
    painter->setFont(opt.font);
    painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                      FitLineText(opt.text, opt.fontMetrics, text.width()));
    // The frame is drawn on each selected row, not just on the current one, so several selected
    // lines each carry their own.
    if (selected || (opt.state & QStyle::State_HasFocus)) {
        QStyleOptionFocusRect focus;
        // Only the part common to all style options is assigned, because the focus rectangle and
        // the list item use different option types. The rectangle and the background colour are
        // then set for the focus frame itself.
        focus.QStyleOption::operator=(opt);
        focus.rect = opt.rect;
        focus.backgroundColor =
            selected ? opt.palette.highlight().color() : opt.palette.base().color();
        QApplication::style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter,
                                             opt.widget);
    }
    painter->restore();
}

QSize QueueRowDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    // The hint does not depend on the index. QueueList relies on that when it declares all items
    // equal in size, since the view may then measure one line and use the result for the rest. A
    // larger font raises the row; a small one does not take it below the minimum.
    return QSize(std::max(option.rect.width(), 400),
                 std::max(option.fontMetrics.height() + 1, kMinRow));
}

// ---- Queue Configuration ----------------------------------------------------

namespace {

// A button that leaves Return to the dialog, filed under its key.
QPushButton* KeyedButton(std::map<std::string, QPushButton*>& buttons, const char* key,
                         const char* text) {
    auto* b = new QPushButton(text);
    // Buttons in a dialog are auto-default unless told otherwise, and would then take Return when
    // they have the focus.
    b->setAutoDefault(false);
    // The map only finds the button again; its owner is the widget whose layout it is put into. A
    // key used twice in one map would leave the first button on screen but out of reach.
    buttons[key] = b;
    return b;
}

// The widget filed under a key; null when there is none.
template <class W> W* Keyed(const std::map<std::string, W*>& widgets, const char* name) {
    // A lookup with find adds nothing for an unknown name. The subscript used elsewhere would file
    // a null pointer under it and hand that to the caller.
    const auto it = widgets.find(name);
    return it == widgets.end() ? nullptr : it->second;
}

// The buttons of a row or column of the window, in their order.
void AddButtons(QBoxLayout* row, std::map<std::string, QPushButton*>& buttons,
                std::initializer_list<std::pair<const char*, const char*>> keysAndTexts) {
    for (const auto& [key, text] : keysAndTexts)
        row->addWidget(KeyedButton(buttons, key, text));
}

// Both queue lists: several lines selectable, each drawn by the row delegate.
QListWidget* QueueList() {
    auto* list = new QListWidget;
    // Several lines may be selected, so code working with a single queue has to check the count
    // itself. ChooseQueue switches its list to single selection after this call.
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setItemDelegate(new QueueRowDelegate(list));
    list->setIconSize(QSize(QueueRowDelegate::kImage, QueueRowDelegate::kImage));
    // Lets the view skip measuring each line, which is correct as long as the delegate gives the
    // same size for all of them.
    list->setUniformItemSizes(true);
    list->setTextElideMode(Qt::ElideRight);
    return list;
}

} // namespace

QueueConfigWindow::QueueConfigWindow(DataSet& data, QWidget* parent)
    : QDialog(parent), data_(data), model_(data) {
    kxsup::p("TargetList_Dlg(); wm_initdialog\n");
    setWindowTitle("Queue Configuration");
    setObjectName("QueueConfiguration");
    auto* layout = new QVBoxLayout(this);
    // The three build steps fill the button map and create the lists. The connect steps after them
    // look the buttons up by key, so a build step moved below them would leave null pointers to
    // connect.
    layout->addWidget(buildSpreaderGroup());
    layout->addWidget(buildOutputGroup(), 1);
    layout->addLayout(buildBottomRow());
    connectLists();
    connectOutputButtons();
    connectSpreaderButtons();
    connectSettingsButtons();
    connect(buttons_["ok"], &QPushButton::clicked, this, &QDialog::accept);
    connect(buttons_["cancel"], &QPushButton::clicked, this, &QDialog::reject);
    resize(520, 480);
    // Comes after the connections and fills both lists for the first time. It also sets the state
    // of the buttons, which depends on the selection and would otherwise start with all of them
    // enabled.
    refresh();
    // Centred on the work area of its screen; the program brings it to the
    // front when it shows it.
    if (const QScreen* screen = this->screen()) {
        const QRect area = screen->availableGeometry();
        // Both centres are taken from rectangles that start at their own corner. On a work area of
        // 1920 by 1080 at the origin, the centre is (959, 539), that of a 520 by 480 window is
        // (259, 239), and the window moves to (700, 300).
        move(area.center() - rect().center());
    }
}

QWidget* QueueConfigWindow::buildSpreaderGroup() {
    auto* group = new QGroupBox("Load Balanced Input Queues");
    auto* row = new QHBoxLayout(group);
    spreaders_ = QueueList();
    row->addWidget(spreaders_, 1);
    auto* column = new QVBoxLayout;
    // The keys are the names under which the connect steps, the refresh and button() find these
    // buttons. The "sp" prefix keeps them apart from the output queue's buttons, which share the
    // same map.
    AddButtons(column, buttons_, {{"spAdd", "Add"}, {"spDelete", "Delete"}, {"spEdit", "Edit"}});
    column->addStretch();
    row->addLayout(column);
    return group;
}

QWidget* QueueConfigWindow::buildOutputGroup() {
    auto* group = new QGroupBox("Output Queues");
    auto* row = new QHBoxLayout(group);
    outputs_ = QueueList();
    outputs_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    row->addWidget(outputs_, 1);
    auto* column = new QVBoxLayout;
    AddButtons(column, buttons_,
               {{"add", "Add"},
                {"delete", "Delete"},
                {"edit", "Edit"},
                {"copy", "Copy"},
                {"up", "Up"},
                {"down", "Down"}});
    column->addStretch();
    row->addLayout(column);
    return group;
}

QLayout* QueueConfigWindow::buildBottomRow() {
    auto* bottom = new QHBoxLayout;
    AddButtons(bottom, buttons_, {{"prefs", "Preferences..."}, {"admin", "Administration..."}});
    bottom->addStretch();
    AddButtons(bottom, buttons_, {{"ok", "OK"}, {"cancel", "Cancel"}});
    return bottom;
}

// A click on a line of one list clears the other's selection; a double click
// edits the line.
void QueueConfigWindow::connectLists() {
    connect(outputs_, &QListWidget::itemSelectionChanged, this, [this] {
        // Only a selection that holds something claims the focus. A list that has just become
        // empty must not, or deselecting a line in one list would clear the lines chosen in the
        // other.
        if (!outputs_->selectedItems().isEmpty()) clicked(ListFocus::Outputs);
        refreshButtons();
    });
    connect(spreaders_, &QListWidget::itemSelectionChanged, this, [this] {
        if (!spreaders_->selectedItems().isEmpty()) clicked(ListFocus::Spreaders);
        refreshButtons();
    });
    // The double click presses the button instead of calling the edit step, so it does nothing
    // while the button is disabled, and the rules for editing stay in one place.
    connect(outputs_, &QListWidget::itemDoubleClicked, this, [this] { buttons_["edit"]->click(); });
    connect(spreaders_, &QListWidget::itemDoubleClicked, this,
            [this] { buttons_["spEdit"]->click(); });
}

void QueueConfigWindow::connectOutputButtons() {
    connect(buttons_["add"], &QPushButton::clicked, this, [this] {
        // The model drives the addition and calls back to open the dialog on the index it names.
        // The callback's result tells it whether the dialog was accepted. The lists are rebuilt
        // afterwards in both cases.
        model_.Add([this](int i) { return openQueue(i); });
        refresh();
    });
    connect(buttons_["edit"], &QPushButton::clicked, this, [this] {
        kxsup::p("Edit queue\n");
        editSelected(outputs_, "You must first select a queue to edit.",
                     &QueueConfigWindow::openQueue);
    });
    connect(buttons_["copy"], &QPushButton::clicked, this, [this] {
        const auto sel = selected(outputs_);
        // With nothing selected the model is given -1. With several lines selected the topmost one
        // is copied, because selected() returns the lines from top to bottom.
        model_.Copy(sel.empty() ? -1 : sel.front(), [this](int i) { return openQueue(i); });
        refresh();
    });
    connect(buttons_["delete"], &QPushButton::clicked, this, [this] {
        model_.DeleteOutputs(selected(outputs_));
        refresh();
    });
    auto move = [this](bool up) {
        // The lines are read before the move and set again after it. The refresh in between
        // rebuilds the list and so drops the selection, and the model's answer says where the
        // moved queues now stand. Keeping them selected lets the user press the button repeatedly
        // to move the same queues on.
        const auto sel = selected(outputs_);
        const auto now = up ? model_.MoveUp(sel) : model_.MoveDown(sel);
        refresh();
        for (int line : now)
            if (auto* item = outputs_->item(line)) item->setSelected(true);
    };
    connect(buttons_["up"], &QPushButton::clicked, this, [move] { move(true); });
    connect(buttons_["down"], &QPushButton::clicked, this, [move] { move(false); });
}

void QueueConfigWindow::connectSpreaderButtons() {
    connect(buttons_["spAdd"], &QPushButton::clicked, this, [this] {
        // Follows the same pattern as the output queues, with the spreader dialog as the callback.
        model_.AddSpreader([this](int i) { return openSpreader(i); });
        refresh();
    });
    connect(buttons_["spEdit"], &QPushButton::clicked, this, [this] {
        kxsup::p("Edit SP Queue\n");
        editSelected(spreaders_, "You must first select a load balanced input queue to edit.",
                     &QueueConfigWindow::openSpreader);
    });
    connect(buttons_["spDelete"], &QPushButton::clicked, this, [this] {
        model_.DeleteSpreaders(selected(spreaders_));
        refresh();
    });
}

// "Preferences..." and "Administration...": their dialogs, modal over the
// window.
void QueueConfigWindow::connectSettingsButtons() {
    connect(buttons_["prefs"], &QPushButton::clicked, this, [this] {
        // The dialog lives on the stack and exec returns only when it is closed, so it is gone
        // before the lambda ends, although it names the window as its parent.
        spoolcfg_ui::GeneralPrefsDialog dialog(data_, this);
        dialog.exec();
    });
    connect(buttons_["admin"], &QPushButton::clicked, this, [this] {
        spoolcfg_ui::AdministrationDialog dialog(data_, this);
        dialog.exec();
    });
}

// Shared by both lists: `open` is the member that shows the right dialog for a line. Exactly one
// line must be selected; none or several bring up the notice instead. The dialog's result is not
// needed here, because refreshing after a cancelled dialog just shows the same values again.
void QueueConfigWindow::editSelected(QListWidget* list, const char* noSelection,
                                     bool (QueueConfigWindow::*open)(int)) {
    const auto sel = selected(list);
    if (sel.size() != 1) {
        plat::message_box(noSelection, data_.Options().caption,
                          plat::kMbOk | plat::kMbIconInformation);
        return;
    }
    (this->*open)(sel.front());
    // After a queue's dialog only its own line is refreshed, so the selection
    // and the buttons that follow it stay; the Spreader list is refreshed.
    if (list == outputs_)
        refreshOutputLine(sel.front());
    else
        refresh();
}

void QueueConfigWindow::refreshOutputLine(int line) {
    // The item is changed in place and not replaced, so its selection and scroll position survive.
    // A line that the list or the model no longer has is left alone.
    QListWidgetItem* item = outputs_->item(line);
    const std::vector<std::string> names = model_.OutputNames();
    if (!item || line >= static_cast<int>(names.size())) return;
    item->setText(Q(names[line]));
    if (line < static_cast<int>(data_.tables.outputs.size())) {
        const OutputQueue& q = data_.tables.outputs[line];
        item->setIcon(LineImage(data_, &q, OutputLineIcon(data_, q)));
    }
}

QPushButton* QueueConfigWindow::button(const char* name) const {
    return Keyed(buttons_, name);
}

std::vector<int> QueueConfigWindow::selected(QListWidget* list) const {
    std::vector<int> lines;
    // Walks the rows from the top, so the result is in ascending order whatever order the user
    // clicked in. Callers rely on this when they take the front as the topmost line.
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->isSelected()) lines.push_back(i);
    return lines;
}

void QueueConfigWindow::clicked(ListFocus focus) {
    focus_ = focus;
    QListWidget* other = focus == ListFocus::Outputs ? spreaders_ : outputs_;
    // Clearing the other list would otherwise run its own selection handler in the middle of this
    // one. The handler that called here refreshes the buttons once, after both lists have settled.
    const QSignalBlocker block(other);
    other->clearSelection();
}

void QueueConfigWindow::refresh() {
    {
        // Signals are held back while the lists are emptied and filled, so no handler sees a
        // half-built list. The inner block ends before refreshButtons, which reads the finished
        // lists.
        const QSignalBlocker a(outputs_), b(spreaders_);
        // Clearing deletes the items, and with them the selection. A caller that wants lines to
        // stay selected has to set them again, as the Up and Down buttons do.
        outputs_->clear();
        const std::vector<std::string> names = model_.OutputNames();
        for (std::size_t i = 0; i < names.size(); ++i) {
            auto* item = new QListWidgetItem(Q(names[i]));
            item->setData(Qt::UserRole, int(i));
            // The texts come from the model and the icons from the data set. A name without a
            // queue at the same position is still listed, but without an icon.
            if (i < data_.tables.outputs.size()) {
                const OutputQueue& q = data_.tables.outputs[i];
                item->setIcon(LineImage(data_, &q, OutputLineIcon(data_, q)));
            }
            outputs_->addItem(item);
        }
        kxsup::p("%d entry's added to listview\n", outputs_->count());
        spreaders_->clear();
        // One image serves all the input lines, so it is made once before the loop.
        const QIcon input = LineImage(data_, nullptr, LineIcon::InputQueue);
        const std::vector<std::string> inputs = model_.SpreaderNames();
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            auto* item = new QListWidgetItem(input, Q(inputs[i]));
            item->setData(Qt::UserRole, int(i));
            spreaders_->addItem(item);
        }
        kxsup::p("%d entry's added to listview\n", spreaders_->count());
    }
    refreshButtons();
}

void QueueConfigWindow::refreshButtons() {
    // The model decides which buttons can be used, from the list last clicked and both selections.
    // Up and Down are not set here. The function has to run after every change of selection or
    // content, or a button could act on a line that is gone.
    const QueueButtons b = model_.Buttons(focus_, selected(outputs_), selected(spreaders_));
    buttons_["edit"]->setEnabled(b.outEdit);
    buttons_["delete"]->setEnabled(b.outDelete);
    buttons_["add"]->setEnabled(b.outAdd);
    buttons_["copy"]->setEnabled(b.outCopy);
    buttons_["spEdit"]->setEnabled(b.spEdit);
    buttons_["spDelete"]->setEnabled(b.spDelete);
    buttons_["spAdd"]->setEnabled(b.spAdd);
}

bool QueueConfigWindow::openQueue(int index) {
    // `index` is the queue's position in the output table. The dialog edits a working copy, and
    // the result is true only when OK was pressed and the model took the values.
    QueueDialog dialog(data_, index, this);
    return dialog.exec() == QDialog::Accepted;
}

bool QueueConfigWindow::openSpreader(int index) {
    SpreaderDialog dialog(data_, index, this);
    return dialog.exec() == QDialog::Accepted;
}

QueueConfigWindow::~QueueConfigWindow() {
    kxsup::p("MainMenu_Dlg, WM_DESTROY\n");
}

void QueueConfigWindow::accept() {
    // A refusal by the model keeps the window open. Once the dialog does accept, its finished
    // signal makes the program leave the event loop.
    if (model_.Accept()) QDialog::accept();
}

bool QueueConfigWindow::queryEndSession() {
    // Yes then takes the same path as the OK button. The return value gives the answer to the
    // question; whether the model took the data shows in the dialog's result.
    if (plat::message_box("Are you sure you want to quit?", data_.Options().caption,
                          plat::kMbYesNo | plat::kMbIconQuestion | plat::kMbTaskModal) !=
        plat::kIdYes)
        return false;
    accept();
    return true;
}

bool QueueConfigWindow::endSession() {
    plat::message_box("WM_QUERYENDSESSION received by window message handler",
                      data_.Options().caption, plat::kMbOk);
    // The answer is kept because the caller needs it last: main cancels the end of the session
    // when it is false.
    const bool yes = queryEndSession();
    if (isVisible() || result() != QDialog::Accepted) QDialog::done(QDialog::Rejected);
    return yes;
}

// ---- the queue dialog ---------------------------------------------------------

QueueDialog::QueueDialog(DataSet& data, int index, QWidget* parent)
    : QDialog(parent), data_(data), model_(data, index) {
    setWindowTitle("Overview");
    setObjectName("Overview");
    auto* layout = new QVBoxLayout(this);
    auto* top = new QFormLayout;
    name_ = Edit(model_.name);
    top->addRow("Name:", name_);
    layout->addLayout(top);
    // The captions are listed in the order of the Line values, because the loop index is cast to a
    // Line below. The label, image and button arrays use the same index, so a new line has to be
    // added at the same place in all of them.
    static constexpr std::array<const char*, 7> kGroups = {"Inputs",
                                                           "Thumbnail Images",
                                                           "Job Settings",
                                                           "Processes to run",
                                                           "Process instructions",
                                                           "Clean-Up",
                                                           "Resource Management"};
    for (int i = 0; i < 7; ++i) {
        auto* group = new QGroupBox(kGroups[i]);
        auto* row = new QHBoxLayout(group);
        imageLabels_[i] = new QLabel;
        imageLabels_[i]->setFixedSize(32, 32);
        row->addWidget(imageLabels_[i]);
        lines_[i] = new QLabel;
        // A minimum width keeps the column readable even where the size policy below lets the text
        // have no say in the width.
        lines_[i]->setMinimumWidth(360);
        if (Fitted(static_cast<Line>(i))) {
            // Fitted to the width it is given, never widening the dialog.
            lines_[i]->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            // The dialog watches the label for resizing, because a text shortened for one width
            // has to be shortened anew for another.
            lines_[i]->installEventFilter(this);
        } else {
            lines_[i]->setWordWrap(true);
        }
        changes_[i] = new QPushButton("Change...");
        changes_[i]->setAutoDefault(false);
        row->addWidget(lines_[i], 1);
        row->addWidget(changes_[i]);
        connect(changes_[i], &QPushButton::clicked, this,
                [this, i] { openPage(static_cast<Line>(i)); });
        layout->addWidget(group);
    }
    // Enter in the name field takes the name (up to 259 characters) into the
    // working copy; the dialog stays open.
    OnEnter(name_, [this] {
        // Only the working copy changes here. The limit counts the bytes of the UTF-8 text: a
        // plain name of 300 letters keeps its first 259. OK reads the edit again, so leaving out
        // Enter loses nothing.
        const std::string typed = S(name_->text());
        model_.work.name = typed.substr(0, std::min<std::size_t>(typed.size(), 259));
    });
    layout->addWidget(OkCancel(this));
    // Also fills the lines and images for the first time, which needs all the labels made above.
    refresh();
}

namespace {

// The image of what a queue runs: none, a group in parallel or in series,
// or its program.
QIcon ProcessImage(const DataSet& data, const OutputQueue& q) {
    // The queue is passed on only for a program, whose image is looked up from the queue. The
    // group and no-process images are the same for all queues. A null icon for None leaves the
    // label empty.
    switch (QueueProcessIcon(data, q)) {
    case ProcessIcon::NoProcess:
        return LineImage(data, nullptr, LineIcon::NoProcess);
    case ProcessIcon::GroupParallel:
        return LineImage(data, nullptr, LineIcon::GroupParallel);
    case ProcessIcon::GroupSeries:
        return LineImage(data, nullptr, LineIcon::GroupSeries);
    case ProcessIcon::Application:
        return LineImage(data, &q, LineIcon::Program);
    case ProcessIcon::None:
        break;
    }
    return {};
}

QIcon CleanUpImage(const DataSet& data, const OutputQueue& q) {
    switch (q.completionAction) {
    case kActionRecycle:
        return StandardImage(QStyle::SP_TrashIcon);
    case kActionNothing:
        return {};
    case kActionMoveToDone:
        return StandardImage(QStyle::SP_DirIcon);
    case kActionDelete:
        return StandardImage(QStyle::SP_DialogDiscardButton);
    default:
        break;
    }
    const auto& outputs = data.tables.outputs;
    // A value left over after the named actions is the position of the queue that receives the
    // job, and the image is then that of what the receiving queue runs. The bounds check matters
    // because the number comes from stored data: with three queues, 3 is already past the end and
    // gives no image.
    if (q.completionAction >= 0 && q.completionAction < static_cast<int>(outputs.size()))
        return ProcessImage(data, outputs[q.completionAction]);
    return {};
}

// The image beside a time-out action of the Multi-Job Settings page: delete,
// recycle bin, folder, "process whatever is there", or what the receiving
// queue runs; none while no queue is chosen or the queue never times out.
QIcon TimeoutActionImage(const DataSet& data, int action) {
    switch (action) {
    case kTimeoutDelete:
        return StandardImage(QStyle::SP_DialogDiscardButton);
    case kTimeoutRecycle:
        return StandardImage(QStyle::SP_TrashIcon);
    case kTimeoutMove:
        return StandardImage(QStyle::SP_DirIcon);
    case kTimeoutProcess:
        return StandardImage(QStyle::SP_MediaPlay);
    default:
        break;
    }
    const auto& outputs = data.tables.outputs;
    // Here too an action from 0 up is a position in the output table. Values that are neither a
    // named case nor a valid position fall through to the empty icon.
    if (action >= 0 && action < static_cast<int>(outputs.size()))
        return ProcessImage(data, outputs[action]);
    return {};
}

// Shows an image in a label of the page's icon size; an empty label when
// there is none.
void ShowImage(QLabel* label, const QIcon& image) {
    if (image.isNull())
        label->clear();
    else
        label->setPixmap(image.pixmap(32, 32));
}

// A label that holds one of a page's images.
QLabel* ImageLabel(const char* name) {
    auto* label = new QLabel;
    label->setObjectName(name);
    label->setFixedSize(32, 32);
    return label;
}

} // namespace

void QueueDialog::showLine(Line line) {
    QLabel* label = lines_[line];
    if (!Fitted(line)) {
        label->setText(texts_[line]);
        return;
    }
    // The label gets a shortened copy while texts_ keeps the full text. Each call starts from the
    // full text again, so widening the dialog brings back what narrowing it had cut.
    QStringList shown;
    for (const QString& part : texts_[line].split('\n'))
        shown << FitLineText(part, label->fontMetrics(), label->contentsRect().width());
    // The parts were shortened one by one, so a long first line does not cost the lines after it
    // their place.
    label->setText(shown.join('\n'));
}

bool QueueDialog::eventFilter(QObject* watched, QEvent* event) {
    // The filter is installed on the fitted labels only, so the comparison finds the one that was
    // resized. Setting its text here does not start another round of resizing, since the label's
    // width policy ignores the length of the text. The event itself is passed on.
    if (event->type() == QEvent::Resize)
        for (std::size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i] == watched) showLine(static_cast<Line>(i));
    return QDialog::eventFilter(watched, event);
}

void QueueDialog::refresh() {
    // Everything shown is derived from the working copy, so the lines also reflect changes from
    // pages that have been confirmed while this dialog is still open.
    OutputQueue& q = model_.work;
    texts_[Inputs] = Q(InputsLine(q));
    texts_[Thumbnails] = Q(ThumbnailLine(q));
    texts_[JobSettings] = Q(JobSettingsLine(q));
    texts_[Processes] = Q(ProcessesLine(data_, q));
    texts_[Instructions] = Q(InstructionsLine(q));
    texts_[CleanUp] = Q(CleanUpLine(data_, q));
    texts_[Resources] = Q(ResourceLine(q));
    // Runs after all seven texts are set, since showLine reads them back from the array.
    for (std::size_t i = 0; i < lines_.size(); ++i)
        showLine(static_cast<Line>(i));
    // The images beside the lines: the queue's own icon (or the folder),
    // none for the thumbnails, the job, what the queue runs, a parameter
    // list or file, what happens after completion, and the identity.
    const QIcon own = model_.HasOwnIcon() ? PictureIcon(q.iconFile) : QIcon();
    images_[Inputs] = own.isNull() ? StandardImage(QStyle::SP_DirIcon) : own;
    images_[Thumbnails] = QIcon();
    images_[JobSettings] = StandardImage(QStyle::SP_FileDialogInfoView);
    images_[Processes] = ProcessImage(data_, q);
    images_[Instructions] =
        StandardImage(q.paramsNameFile ? QStyle::SP_FileIcon : QStyle::SP_FileDialogContentsView);
    images_[CleanUp] = CleanUpImage(data_, q);
    images_[Resources] = StandardImage(QStyle::SP_DriveNetIcon);
    for (std::size_t i = 0; i < images_.size(); ++i) {
        if (images_[i].isNull())
            imageLabels_[i]->clear();
        else
            imageLabels_[i]->setPixmap(images_[i].pixmap(32, 32));
    }
}

void QueueDialog::openPage(Line line) {
    // The pages are modal and return when they are closed, so the refresh at the end shows their
    // outcome. They are handed the same working copy one after another, and a later page sees what
    // an earlier one has changed.
    OutputQueue& work = model_.work;
    switch (line) {
    case Inputs:
        RunInputsPage(data_, work, this);
        // Called after the page whether it was confirmed or cancelled, as is IdentityClosed for
        // the identity page below.
        model_.InputsClosed();
        break;
    case Thumbnails:
        RunThumbnailPage(data_, work, model_.Index(), this);
        break;
    case JobSettings:
        RunJobSettingsPage(data_, work, model_.Index(), this);
        break;
    case Processes:
        RunProcessesPage(data_, work, this);
        break;
    case Instructions:
        RunInstructionsPage(data_, work, this);
        break;
    case CleanUp:
        RunCleanUpPage(data_, work, model_.Index(), this);
        break;
    case Resources:
        RunIdentityPage(data_, work, this);
        model_.IdentityClosed();
        break;
    }
    refresh();
}

void QueueDialog::accept() {
    // The name is read from the edit here because typing alone does not change the model. The
    // model's Accept has the last word on whether the dialog closes.
    model_.name = S(name_->text());
    if (model_.Accept()) QDialog::accept();
}

// ---- the pages ------------------------------------------------------------------

void RunIdentityPage(DataSet& data, OutputQueue& work, QWidget* parent) {
    // The pages that follow are built alike. A page object holds the values, widgets are created
    // without a parent, and the check copies the widgets into the page and calls its Accept.
    // Adding the group boxes to the dialog hands the widgets over to it, so they are deleted when
    // the function returns.
    IdentityPage page(data, work);
    auto* group = new QComboBox;
    auto* identity = new QComboBox;
    auto* sw = new QCheckBox("Switch to another queue if no jobs to process");
    PageDialog dialog("Identity", parent, [&] {
        page.mutexGroup = S(group->currentText());
        page.outputIdentity = S(identity->currentText());
        page.switchQueue = sw->isChecked();
        return page.Accept();
    });
    // Both boxes can be typed into, so a name that no other queue uses yet can be entered. The
    // check reads currentText for that reason and not the selected row.
    group->setEditable(true);
    identity->setEditable(true);
    for (const std::string& n : page.MutexGroups())
        group->addItem(Q(n));
    for (const std::string& n : page.OutputIdentities())
        identity->addItem(Q(n));
    // Has to follow the filling of the lists: the first item added to an empty combo box becomes
    // the current one and would replace the text set before.
    group->setEditText(Q(page.mutexGroup));
    identity->setEditText(Q(page.outputIdentity));
    sw->setChecked(page.switchQueue);
    auto* box = new QGroupBox("This Queue's Identity");
    auto* form = new QFormLayout(box);
    form->addRow("Mutex Group:", group);
    form->addRow(sw);
    form->addRow("Output Identity:", identity);
    dialog.body()->addWidget(box);
    dialog.finish();
    dialog.exec();
}

void RunInputsPage(DataSet& data, OutputQueue& work, QWidget* parent) {
    InputsPage page(data, work);
    auto* path = Edit(page.hotDir);
    auto* subdirs = new QCheckBox("Include subdirectories");
    auto* icon = new QLabel;
    icon->setObjectName("queueIcon");
    icon->setFixedSize(32, 32);
    // The queue's own icon, or the folder icon when it has none.
    auto paintIcon = [&] {
        // Stays null when there is no path, when the path starts with a blank, or when the file
        // cannot be read. The folder icon is then shown in its place.
        QImage picture;
        if (!page.iconFile.empty() && page.iconFile.front() != ' ')
            picture = QImageReader(Q(page.iconFile)).read();
        const QIcon shown = picture.isNull() ? icon->style()->standardIcon(QStyle::SP_DirIcon)
                                             : QIcon(QPixmap::fromImage(picture));
        icon->setPixmap(shown.pixmap(32, 32));
        icon->setToolTip(Q(page.iconFile));
        // The icon is returned so that the handler of Change Icon can log a key for what is now
        // displayed.
        return shown;
    };
    paintIcon();
    PageDialog dialog("Inputs", parent, [&] {
        page.hotDir = S(path->text());
        page.includeSubdirs = subdirs->isChecked();
        return page.Accept();
    });
    subdirs->setChecked(page.includeSubdirs);
    // Only logs. The state of the box is read when OK is pressed.
    QObject::connect(subdirs, &QCheckBox::clicked, &dialog,
                     [] { kxsup::p("Queue Inputs Dlg: Include subdirs\n"); });
    auto* browse = new QPushButton("Browse...");
    QObject::connect(browse, &QPushButton::clicked, &dialog, [&] {
        kxsup::p("Queue Inputs Dlg: queue Directory\n");
        const QString dir = ChooseDir(&dialog, "Queue Hot Directory", path->text());
        if (!dir.isEmpty()) path->setText(dir);
    });
    auto* change = new QPushButton("Change Icon");
    QObject::connect(change, &QPushButton::clicked, &dialog, [&] {
        kxsup::p("Queue Processes Dlg: Change Icon\n");
        const QString file =
            QFileDialog::getOpenFileName(&dialog, "Change Queue Icon", QString(), "All files (*)");
        if (file.isEmpty()) return;
        const bool taken = page.ChangeIcon(S(file));
        // The image is repainted whether or not the page took the file, so the label always shows
        // the page's current icon. The 64-bit key is folded into the 32 bits of the log format by
        // combining its halves: a key of 0x0000000500000003 is logged as 0x00000006, and a file
        // not taken as zero.
        const qint64 key = paintIcon().cacheKey();
        kxsup::p("Assigning icon handle: 0x%08x\n",
                 taken ? static_cast<unsigned>(key ^ (key >> 32)) : 0u);
    });
    auto* clear = new QPushButton("Clear Icon");
    QObject::connect(clear, &QPushButton::clicked, &dialog, [&] {
        // The page forgets its icon first, and the repaint then falls back to the folder image.
        page.ClearIcon();
        paintIcon();
    });
    auto* box = new QGroupBox("Hot Directory");
    auto* grid = new QGridLayout(box);
    grid->addWidget(new QLabel("Path:"), 0, 0);
    grid->addWidget(path, 0, 1);
    grid->addWidget(browse, 0, 2);
    grid->addWidget(subdirs, 1, 1);
    grid->addWidget(icon, 2, 1);
    grid->addWidget(change, 2, 2);
    grid->addWidget(clear, 3, 2);
    dialog.body()->addWidget(box);
    dialog.finish();
    dialog.exec();
}

void RunThumbnailPage(DataSet& data, OutputQueue& work, int index, QWidget* parent) {
    ThumbnailPage page(data, work, index);
    auto* dir = Edit(page.dir);
    PageDialog dialog("Thumbnail Image Directory", parent, [&] {
        page.dir = S(dir->text());
        return page.Accept();
    });
    // With the whole text selected, the first key typed replaces the old directory.
    dir->selectAll();
    auto* browse = new QPushButton("Browse...");
    QObject::connect(browse, &QPushButton::clicked, &dialog, [&] {
        kxsup::p("Queue Low Res Image Dir Dlg: image Directory\n");
        const QString d = ChooseDir(&dialog, "Queue Low Resolution Image Directory", dir->text());
        if (!d.isEmpty()) dir->setText(d);
    });
    auto* box = new QGroupBox("Job Image Display");
    auto* column = new QVBoxLayout(box);
    column->addWidget(new QLabel("Directory to use when loading thumbnail job images:"));
    auto* row = new QHBoxLayout;
    row->addWidget(dir, 1);
    row->addWidget(browse);
    column->addLayout(row);
    auto* note = new QLabel(
        "You need to specify a directory here if you have low res copies of your jobs being "
        "generated on your system and want to display the thumbnails in the user interface. A "
        "recursive search of this directory will be executed.");
    note->setWordWrap(true);
    column->addWidget(note);
    dialog.body()->addWidget(box);
    dialog.finish();
    dialog.exec();
}

void RunJobSettingsPage(DataSet& data, OutputQueue& work, int index, QWidget* parent) {
    JobSettingsPage page(data, work);
    // `c` is the page's own queue record. The boxes and radio buttons write into it as they are
    // clicked, while the text fields, the priority and the initial state are read together when OK
    // is pressed.
    OutputQueue& c = page.copy;
    auto* copies = DigitsOnly(Named("copies", page.copies));
    auto* priority = Priorities(c.priority);
    auto* state = new QComboBox;
    state->addItems({"Suspended", "Not suspended"});
    // The list has two rows for a number: 7 selects "Suspended" and any other value the second
    // row. On OK the rows are turned back into 7 and 0, so a stored value other than these two
    // becomes 0.
    state->setCurrentIndex(c.initialState == 7 ? 0 : 1);
    auto* thumbAll = new QCheckBox("Display thumbnails for all jobs as they arrive in the queue");
    auto* activeOnly = new QCheckBox("Only display thumbnail image when job is active");
    auto* hide = new QCheckBox("Hide this queue (unless will suspend on error)");
    // The position of each button is the value of openFileRule it stands for, so the order of the
    // three must not change.
    std::array<QRadioButton*, 3> open = {
        new QRadioButton("Always process files "),
        new QRadioButton("Don't process files while they are open with write access"),
        new QRadioButton("Don't process files while they are open with read or write access")};
    auto* grouping = new QCheckBox("Enable job grouping");
    auto* countDown = DigitsOnly(Named("countDown", page.countDown));
    auto* multi = new QLabel;
    auto* change = new QPushButton("Change...");
    auto* include = new QRadioButton("Include");
    auto* exclude = new QRadioButton("Exclude");
    auto* del = new QCheckBox("Delete");
    auto* exts = Edit(page.filterExtensions);
    auto* excl = Edit(page.excludeDir);
    auto* exclBrowse = new QPushButton("Browse...");
    PageDialog dialog("Job Settings", parent, [&] {
        c.priority = priority->currentData().toInt();
        c.initialState = state->currentIndex() == 0 ? 7 : 0;
        page.copies = S(copies->text());
        page.countDown = S(countDown->text());
        page.filterExtensions = S(exts->text());
        page.excludeDir = S(excl->text());
        const bool ok = page.Accept();
        // Called whether or not the page accepted, with each field paired with the page's text for
        // it and with the field that failed, if any. It has to come after Accept, which sets
        // these.
        spoolcfg_ui::ShowCheckedFields({{copies, &page.copies}, {countDown, &page.countDown}},
                                       page.failedField);
        return ok;
    });
    // Puts the page's values and its rules for what can be used back into the widgets. The
    // handlers listen to clicked, which setChecked does not emit, so this can be called from
    // inside any of them without starting them again.
    auto states = [&] {
        thumbAll->setChecked(c.thumbnailOnArrival);
        thumbAll->setEnabled(page.ThumbnailAllEnabled());
        activeOnly->setChecked(c.thumbnailActiveOnly);
        activeOnly->setEnabled(page.ActiveOnlyEnabled());
        hide->setChecked(c.hidden);
        hide->setEnabled(page.HideEnabled());
        grouping->setChecked(c.jobGrouping);
        // A stored rule outside 0 to 2 selects the nearest button instead of reading past the
        // array.
        open[std::clamp(c.openFileRule, 0, 2)]->setChecked(true);
        (c.filterFlags & 1 ? exclude : include)->setChecked(true);
        // Two bits of the same flags are shown: 1 for exclude and 64 for delete. With flags of 65,
        // both the Exclude button and the Delete box are ticked.
        del->setChecked(c.filterFlags & 64);
        multi->setText(Q(page.MultiJobText()));
    };
    QObject::connect(thumbAll, &QCheckBox::clicked, &dialog, [&] {
        page.ToggleThumbnailAll();
        states();
    });
    QObject::connect(activeOnly, &QCheckBox::clicked, &dialog, [&] {
        page.ToggleActiveOnly();
        states();
    });
    QObject::connect(hide, &QCheckBox::clicked, &dialog, [&] {
        kxsup::p("Queue Job Settings Dlg: Queue Hide/Display\n");
        c.hidden = !c.hidden;
        states();
    });
    QObject::connect(grouping, &QCheckBox::clicked, &dialog, [&] {
        kxsup::p("Queue Job Settings Dlg: Enable grouping\n");
        // The flag is flipped instead of being read from the box. The two stay in step because
        // states() has set the box from the flag before the dialog is shown.
        c.jobGrouping = !c.jobGrouping;
    });
    for (int i = 0; i < 3; ++i)
        QObject::connect(open[i], &QRadioButton::clicked, &dialog, [&c, i] { c.openFileRule = i; });
    QObject::connect(include, &QRadioButton::clicked, &dialog, [&] {
        page.SetInclude();
        states();
    });
    QObject::connect(exclude, &QRadioButton::clicked, &dialog, [&] {
        page.SetExclude();
        states();
    });
    QObject::connect(del, &QCheckBox::clicked, &dialog, [&] {
        page.ToggleDelete();
        states();
    });
    QObject::connect(change, &QPushButton::clicked, &dialog, [&] {
        // The page opens on this page's record `c` and not on `work`, and with this dialog as its
        // parent. The summary text is set anew afterwards.
        RunMultiJobPage(data, c, index, &dialog);
        states();
    });
    QObject::connect(exclBrowse, &QPushButton::clicked, &dialog, [&] {
        // A cancelled choice puts the edit's own text back, with the same flags.
        QString d = ChooseDir(&dialog, "Exclude Filter Done Directory", excl->text());
        if (d.isEmpty()) d = excl->text();
        // Even after a cancelled choice the page is told the text, so the flags that belong to a
        // chosen directory are set in both cases.
        page.ExcludeDirChosen(S(d));
        excl->setText(d);
        states();
    });
    auto* initial = new QGroupBox("Initial settings");
    auto* form = new QFormLayout(initial);
    form->addRow("Number of copies:", WithSpin(copies, 1, 10000));
    form->addRow("Initial priority:", priority);
    form->addRow("Initial state:", state);
    auto* during = new QGroupBox("During Processing");
    form = new QFormLayout(during);
    form->addRow(thumbAll);
    form->addRow(activeOnly);
    form->addRow(hide);
    for (auto* r : open)
        form->addRow(r);
    form->addRow(grouping);
    form->addRow("Count jobs down (at a time):", WithSpin(countDown, 1, 10000));
    auto* multiGroup = new QGroupBox("Multi-Job Settings");
    auto* multiRow = new QHBoxLayout(multiGroup);
    multiRow->addWidget(multi, 1);
    multiRow->addWidget(change);
    auto* filtering = new QGroupBox("File Filtering");
    form = new QFormLayout(filtering);
    auto* filterRow = new QHBoxLayout;
    filterRow->addWidget(include);
    filterRow->addWidget(exclude);
    filterRow->addWidget(del);
    form->addRow(filterRow);
    form->addRow("Filter Extensions", exts);
    auto* exclRow = new QHBoxLayout;
    exclRow->addWidget(excl, 1);
    exclRow->addWidget(exclBrowse);
    form->addRow("Exclude Pathname", exclRow);
    for (QGroupBox* group : {initial, during, multiGroup, filtering})
        dialog.body()->addWidget(group);
    dialog.finish();
    // Runs once the widgets are in their group boxes. Radio buttons exclude one another only among
    // those with the same parent, so ticking them earlier would not have cleared their neighbours.
    states();
    dialog.exec();
}

void RunMultiJobPage(DataSet& data, OutputQueue& jobPage, int index, QWidget* parent) {
    MultiJobPage page(data, jobPage, index);
    auto* jobs = DigitsOnly(Named("jobs", page.jobs));
    auto* never = new QRadioButton("Never time-out");
    auto* timeOut = new QRadioButton("Time-out when there are not enough jobs to start processing");
    auto* mins = Named("minutes", page.minutes);
    auto* secs = Named("seconds", page.seconds);
    struct Action {
        int value;
        const char* text;
    };
    // Each entry pairs an action with its caption, and the order here is the order on the page.
    // The array of buttons uses the same index, so the two must have the same length.
    static constexpr std::array<Action, 5> kActions = {
        Action{kTimeoutProcess, "Process whatever jobs are available"},
        {kTimeoutRecycle, "Send waiting jobs to the recycle bin"},
        {kTimeoutDelete, "Delete waiting jobs"},
        {kTimeoutMove, "Send waiting jobs to another directory (specified below)"},
        {kTimeoutPassUnchosen, "Pass waiting jobs to another queue (specified below)"}};
    std::array<QRadioButton*, 5> radios{};
    auto* target = Named("target", page.target);
    auto* browse = new QPushButton("Browse...");
    auto* force = new QCheckBox("Force overwrite if file already exists there");
    force->setChecked(page.forceOverwrite);
    auto* actionIcon = ImageLabel("actionIcon");
    auto* timeOutIcon = ImageLabel("timeOutIcon");
    // This image does not change with the settings, so it is set once. Only its visibility follows
    // the time-out.
    ShowImage(timeOutIcon, StandardImage(QStyle::SP_BrowserReload));
    PageDialog dialog("Multi-Job Settings", parent, [&] {
        // All the fields are copied before Accept, which judges the page as a whole. A field added
        // to the page has to be added here too, or its typing would be ignored.
        page.jobs = S(jobs->text());
        page.minutes = S(mins->text());
        page.seconds = S(secs->text());
        page.target = S(target->text());
        page.forceOverwrite = force->isChecked();
        const bool ok = page.Accept();
        spoolcfg_ui::ShowCheckedFields(
            {{jobs, &page.jobs}, {mins, &page.minutes}, {secs, &page.seconds}}, page.failedField);
        return ok;
    });
    // The radios' group goes with the page (made with the caller as its
    // parent it outlived every opening, and leaked without a caller).
    auto* actionGroup = new QButtonGroup(&dialog);
    // `fromTyping` is set when the number of jobs changes. The target edit is then left alone,
    // because a directory typed there but not yet read by the page would be overwritten with the
    // stored one.
    auto states = [&](bool fromTyping) {
        page.jobs = S(jobs->text());
        // Waiting for enough jobs makes sense only when more than one is taken at a time: "1"
        // disables both time-out choices and "2" enables them. An empty field, or a number too
        // large for an int, converts to 0 and counts as not many.
        const bool many = jobs->text().toInt() > 1;
        never->setEnabled(many);
        timeOut->setEnabled(many);
        (page.action == kTimeoutNever ? never : timeOut)->setChecked(true);
        const bool t = page.TimeoutEnabled();
        mins->setEnabled(t);
        secs->setEnabled(t);
        for (std::size_t i = 0; i < radios.size(); ++i) {
            radios[i]->setEnabled(t);
            const int v = kActions[i].value;
            // A chosen queue is stored as its position, from 0 up, and has no button of its own.
            // Any such value therefore ticks the "Pass" button, which otherwise stands for a queue
            // not chosen yet.
            if (v == page.action || (v == kTimeoutPassUnchosen && page.action >= 0))
                radios[i]->setChecked(true);
        }
        target->setEnabled(page.TargetEnabled());
        browse->setEnabled(page.TargetEnabled());
        force->setEnabled(page.TargetEnabled());
        if (!fromTyping) target->setText(Q(page.TargetText()));
        ShowImage(actionIcon, TimeoutActionImage(data, page.action));
        timeOutIcon->setVisible(t);
    };
    for (std::size_t i = 0; i < radios.size(); ++i) {
        radios[i] = new QRadioButton(kActions[i].text);
        actionGroup->addButton(radios[i]);
        const int v = kActions[i].value;
        // `v` is captured by value because it ends with each turn of the loop. The page and the
        // widgets are captured by reference and live until the dialog has closed.
        QObject::connect(radios[i], &QRadioButton::clicked, &dialog, [&, v] {
            if (v == kTimeoutPassUnchosen)
                page.ChoosePassToQueue();
            else
                page.ChooseAction(v);
            states(false);
        });
    }
    QObject::connect(never, &QRadioButton::clicked, &dialog, [&] {
        // The page changes first and states() then redraws from it, so the widgets show what the
        // page made of the click.
        page.ChooseNever();
        states(false);
    });
    QObject::connect(timeOut, &QRadioButton::clicked, &dialog, [&] {
        page.ChooseTimeOut();
        states(false);
    });
    // Typed or stepped by its buttons, a new number of jobs refreshes the states.
    QObject::connect(jobs, &QLineEdit::textChanged, &dialog, [&] { states(true); });
    QObject::connect(force, &QCheckBox::clicked, &dialog,
                     [] { kxsup::p("queue Dlg: force file overwrites\n"); });
    QObject::connect(browse, &QPushButton::clicked, &dialog, [&] {
        // The one Browse button serves two purposes. For the move action it asks for a directory
        // and puts it in the edit; otherwise it asks for a queue, which the page stores by its
        // position.
        if (page.action == kTimeoutMove) {
            kxsup::p("queue Dlg: Next dir selection\n");
            const QString d =
                ChooseDir(&dialog, "Directory to Move Waiting Jobs To", target->text());
            if (!d.isEmpty()) target->setText(d);
            return;
        }
        kxsup::p("queue Dlg: After queue\n");
        // Checked before the chooser opens, because an empty list would offer nothing to select.
        if (data.tables.outputs.empty()) {
            kxsup::p("No queues exist.. returning immediately\n");
            plat::message_box("There are no queues to choose from yet.", data.Options().caption,
                              plat::kMbOk | plat::kMbIconInformation);
            return;
        }
        // A cancelled choice changes nothing, not even a name typed in the edit.
        const int q = ChooseQueue(data, &dialog);
        if (q < 0) return;
        // The page takes the position and the edit then shows the text the page gives for it, so
        // the user sees the chosen queue and not a number.
        page.QueueChosen(q);
        states(false);
    });
    auto* parallelism = new QGroupBox("Parallelism");
    auto* form = new QFormLayout(parallelism);
    form->addRow("Process (jobs at a time):", WithSpin(jobs, 1, 16));
    auto* timeOutGroup = new QGroupBox("Time-out");
    form = new QFormLayout(timeOutGroup);
    form->addRow(timeOutIcon);
    form->addRow(never);
    form->addRow(timeOut);
    form->addRow("Time-out: minutes", WithSpin(mins, 0, 1440));
    form->addRow("seconds", WithSpin(secs, 0, 60));
    auto* when = new QGroupBox("When time-out occurs");
    form = new QFormLayout(when);
    for (auto* r : radios)
        form->addRow(r);
    form->addRow(actionIcon);
    auto* sendTo = new QGroupBox("Send waiting jobs to");
    form = new QFormLayout(sendTo);
    auto* row = new QHBoxLayout;
    row->addWidget(target, 1);
    row->addWidget(browse);
    form->addRow(row);
    form->addRow(force);
    for (QGroupBox* group : {parallelism, timeOutGroup, when, sendTo})
        dialog.body()->addWidget(group);
    dialog.finish();
    // Has to wait until the image label is inside the dialog: a widget without a parent that is
    // made visible opens as a window of its own. It also completes the first display, since the
    // radio buttons are created without any of them ticked.
    states(false);
    dialog.exec();
}

void RunCleanUpPage(DataSet& data, OutputQueue& work, int index, QWidget* parent) {
    CleanUpPage page(data, work, index);
    // As in Job Settings, clicks write into the page's record at once and the text fields are read
    // on OK.
    OutputQueue& c = page.copy;
    auto* alert = new QCheckBox("Beep and display an alert box whenever an error occurs");
    auto* suspend = new QCheckBox("Suspend this queue whenever an error occurs (unless hidden)");
    auto* beep = new QCheckBox("Beep when a job completes");
    auto* days = Named("days", page.days);
    auto* hours = Named("hours", page.hours);
    auto* mins = Named("mins", page.mins);
    auto* secs = Named("seconds", page.secs);
    // The log text is kept beside the value, so one handler can serve all five buttons.
    struct Action {
        int value;
        const char* text;
        const char* log;
    };
    static constexpr std::array<Action, 5> kActions = {
        Action{kActionNothing, "Don't do anything further with this job",
               "queue Dlg: After Do Nothing\n"},
        {kActionRecycle, "Send the job to the recycle bin", "queue Dlg: After Recycle\n"},
        {kActionDelete, "Delete the job", "queue Dlg: After Delete\n"},
        {kActionMoveToDone, "Send the job to another directory (specified below)",
         "queue Dlg: After Move To Done Dir\n"},
        {kActionPassUnchosen, "Pass job to another queue (specified below)",
         "queue Dlg: After Send\n"}};
    std::array<QRadioButton*, 5> radios{};
    auto* caption = new QGroupBox;
    auto* target = Named("target", page.target);
    auto* browse = new QPushButton("Browse...");
    auto* force = new QCheckBox("Force overwrite if file already exists there");
    auto* limitBox = new QCheckBox("Limit number of files in this directory");
    auto* limit = Named("limit", page.limit);
    auto* actionIcon = ImageLabel("actionIcon");
    PageDialog dialog("Clean-Up", parent, [&] {
        page.target = S(target->text());
        page.days = S(days->text());
        page.hours = S(hours->text());
        page.mins = S(mins->text());
        page.secs = S(secs->text());
        page.limit = S(limit->text());
        const bool ok = page.Accept();
        spoolcfg_ui::ShowCheckedFields({{days, &page.days},
                                        {hours, &page.hours},
                                        {mins, &page.mins},
                                        {secs, &page.secs},
                                        {limit, &page.limit}},
                                       page.failedField);
        return ok;
    });
    alert->setChecked(c.errorAlert);
    suspend->setChecked(c.errorSuspend);
    // Set once here and not in states(), because none of the boxes on this page changes the hidden
    // flag.
    suspend->setEnabled(!c.hidden);
    beep->setChecked(c.beepOnComplete);
    force->setChecked(c.forceOverwrite);
    limitBox->setChecked(c.limitDoneFiles);
    // Derives the state of the whole page from the action and the flags in the record. Each
    // handler that changes one of them, or reads the target, calls it afterwards.
    auto states = [&] {
        for (auto* e : {days, hours, mins, secs})
            e->setEnabled(page.StayTimeEnabled());
        for (std::size_t i = 0; i < radios.size(); ++i) {
            const int v = kActions[i].value;
            // A position in the output table, 0 or above, means that a receiving queue is chosen.
            // Its button is "Pass", the same one that stands for no queue chosen yet.
            if (v == c.completionAction || (v == kActionPassUnchosen && c.completionAction >= 0))
                radios[i]->setChecked(true);
        }
        const bool t = page.TargetEnabled();
        target->setEnabled(t);
        browse->setEnabled(t);
        force->setEnabled(t);
        // The number of files can be limited only in a directory, so the box follows the move
        // action alone, while the target can be in use for other actions as well.
        limitBox->setEnabled(c.completionAction == kActionMoveToDone);
        limit->setEnabled(page.LimitEnabled());
        caption->setTitle(Q(page.TargetCaption()));
        // The placeholder goes into the edit only. page.target is not touched here, so the real
        // text can be shown again when an action that uses it is chosen.
        target->setText(t ? Q(page.target) : QString("[Not applicable]"));
        ShowImage(actionIcon, CleanUpImage(data, c));
    };
    for (std::size_t i = 0; i < radios.size(); ++i) {
        radios[i] = new QRadioButton(kActions[i].text);
        const int v = kActions[i].value;
        const char* log = kActions[i].log;
        // The value and the log text are captured by value because both are local to the loop
        // body.
        QObject::connect(radios[i], &QRadioButton::clicked, &dialog, [&, v, log] {
            kxsup::p("%s", log);
            // The action is set and the page refreshed before the edit is
            // read, so text typed for another action is never taken unchecked.
            page.ChooseAction(v);
            states();
        });
    }
    // Each box logs its click and sets its flag; the limit also changes
    // which fields can be used.
    const struct {
        QCheckBox* box;
        const char* log;
        // A pointer to a member of the queue record, so one handler can write whichever flag
        // belongs to the box that was clicked.
        bool OutputQueue::*flag;
        // True where the flag decides whether other fields can be used, so the page has to be
        // refreshed after the click.
        bool restate;
    } flags[] = {
        {alert, "queue Dlg: On error - alert box\n", &OutputQueue::errorAlert, false},
        {suspend, "queue Dlg: On error - suspend\n", &OutputQueue::errorSuspend, false},
        {beep, "queue Dlg: Beep on complete\n", &OutputQueue::beepOnComplete, false},
        {force, "queue Dlg: force file overwrites\n", &OutputQueue::forceOverwrite, false},
        {limitBox, "queue Dlg: limit files in done dir\n", &OutputQueue::limitDoneFiles, true},
    };
    for (const auto& f : flags)
        QObject::connect(f.box, &QCheckBox::clicked, &dialog, [&, f](bool on) {
            kxsup::p("%s", f.log);
            // For the limit box this sets limitDoneFiles, and the refresh on the next line then
            // enables or disables the number field beside it. The table entry is copied into the
            // handler.
            c.*f.flag = on;
            if (f.restate) states();
        });
    // Enter in the edit reads it without checks; the page stays open.
    OnEnter(target, [&] {
        page.target = S(target->text());
        // The page interprets the text first, and the refresh then shows the result of that in the
        // edit.
        page.ReadTarget();
        states();
    });
    // A cancelled chooser leaves the page as it is.
    QObject::connect(browse, &QPushButton::clicked, &dialog, [&] {
        if (c.completionAction == kActionMoveToDone) {
            kxsup::p("queue Dlg: Done dir selection\n");
            // The typed text is taken before the chooser opens, because the chooser starts from
            // the record's directory. Without this step it would open at the previously stored
            // one.
            page.TakeEdit(S(target->text()));
            const QString d = ChooseDir(&dialog, "Done Directory", Q(c.doneDir));
            if (d.isEmpty()) return;
            page.TakeEdit(S(d));
        } else {
            kxsup::p("queue Dlg: After queue\n");
            if (data.tables.outputs.empty()) {
                kxsup::p("No queues exist.. returning immediately\n");
                plat::message_box("There are no queues to choose from yet.", data.Options().caption,
                                  plat::kMbOk | plat::kMbIconInformation);
                return;
            }
            // The chooser returns a negative number when it is cancelled, and the page is then
            // left without a refresh.
            const int chosen = ChooseQueue(data, &dialog);
            if (chosen < 0) return;
            page.QueueChosen(chosen);
        }
        states();
    });
    auto* errors = new QGroupBox("Error handling");
    auto* form = new QFormLayout(errors);
    form->addRow(alert);
    form->addRow(suspend);
    auto* completed = new QGroupBox("Jobs that complete successfully");
    form = new QFormLayout(completed);
    form->addRow(beep);
    auto* stay = new QHBoxLayout;
    struct Stay {
        QLineEdit* edit;
        int high;
        const char* unit;
    };
    // The upper bounds apply to the buttons and arrow keys beside each field. They do not restrict
    // what can be typed, which Accept has to judge.
    for (const Stay& part : {Stay{days, 31, "days"}, Stay{hours, 24, "hours"},
                             Stay{mins, 60, "mins"}, Stay{secs, 60, "seconds"}}) {
        stay->addWidget(WithSpin(part.edit, 0, part.high));
        stay->addWidget(new QLabel(part.unit));
    }
    form->addRow("Leave job in queue for:", stay);
    auto* sendTo = new QGroupBox("Send completed jobs to");
    form = new QFormLayout(sendTo);
    for (auto* r : radios)
        form->addRow(r);
    form->addRow(actionIcon);
    // The group box itself is the caption: its title changes with the action, and the edit and the
    // Browse button lie inside it.
    auto* row = new QHBoxLayout(caption);
    row->addWidget(target, 1);
    row->addWidget(browse);
    form->addRow(caption);
    form->addRow(force);
    form->addRow(limitBox);
    form->addRow("Limit number of files to:", WithSpin(limit, 1, 30000));
    for (QGroupBox* group : {errors, completed, sendTo})
        dialog.body()->addWidget(group);
    dialog.finish();
    states();
    dialog.exec();
}

namespace {

bool Blank(const std::string& text) {
    // An empty text counts as blank too, because the search finds no other character in it. Only
    // spaces and tabs are passed over.
    return text.find_first_not_of(" \t") == std::string::npos;
}

// Show-window choices of a process.
const std::array<std::pair<const char*, int>, 3> kShowWindow = {
    std::pair{"a normal window", 1}, {"a minimised window", 6}, {"hidden (no window visible)", 0}};

} // namespace

// The controls are made first, since the layout and connect steps look them up by key. From then
// on three parts work together: page_ holds the list of processes and which one is shown, params_
// the parameter file, and watch_ compares the file with the list on the page. The first refresh
// comes last, when all of them exist.
ProcessesDialog::ProcessesDialog(DataSet& data, OutputQueue& work, QWidget* parent)
    : QDialog(parent), data_(data), page_(data, work),
      params_(data.Home(), data.Options().caption) {
    setWindowTitle("Processes");
    setObjectName("Processes");
    auto* layout = new QVBoxLayout(this);
    createControls();
    layout->addWidget(buildControlGroup());
    layout->addWidget(buildProcessGroup());
    layout->addWidget(buildAllProcessesGroup());
    layout->addWidget(buildLaunchGroup());
    layout->addWidget(OkCancel(this));
    connectProcessSteps();
    connectQueueChoices();
    connectFileChoices();
    // Four times a second the file is checked for changes, so parameters saved in an outside
    // editor appear without any action here.
    watch_.setInterval(250);
    connect(&watch_, &QTimer::timeout, this, [this] { watchTick(); });
    watch_.start();
    refresh();
}

void ProcessesDialog::createControls() {
    // The key is the only link between a box and its behaviour. The captions can be changed
    // freely, but a changed key must be changed in the layout, connect and refresh steps as well.
    for (const auto& [key, text] : std::initializer_list<std::pair<const char*, const char*>>{
             {"none", "This queue runs no processes"},
             {"hold", "Hold All Jobs"},
             {"monitor", "This queue runs monitor processes"},
             {"compatible", "This process is compatible with Ostrel v3.0 "},
             {"resident", "This process is a Resident Process"},
             {"nonSpooler", "This process is not written for Ostrel"},
             {"alone", "When processing jobs in this queue make other queues stop"}})
        boxes_[key] = new QCheckBox(text);
    for (const auto& [key, text] : std::initializer_list<std::pair<const char*, const char*>>{
             {"browse", "Browse"},
             {"icon", "Icon"},
             {"editParams", "Edit Command Line Parameter File"},
             {"prev", "Previous"},
             {"next", "Next"},
             {"insert", "Insert Process"},
             {"add", "Add Process"},
             {"remove", "Remove Process"},
             {"launchBrowse", "Browse ..."}})
        KeyedButton(buttons_, key, text);
    path_ = Edit(page_.pathEdit);
    launch_ = Edit(page_.launchApp);
    paramList_ = new QListWidget;
    // Several parameters can be picked at once, each by a simple click. They are added to the path
    // when the process is left or the dialog is confirmed.
    paramList_->setSelectionMode(QAbstractItemView::MultiSelection);
    image_ = new QLabel;
    image_->setFixedSize(QueueRowDelegate::kImage, QueueRowDelegate::kImage);
    priority_ = new QComboBox;
    // The letter is both what the list of processes stores and the item's data, from which accept
    // reads it back. A stored letter that is not in this table leaves the first row current.
    const std::array<std::pair<const char*, char>, 4> kPriorities = {
        std::pair{"Real Time", 'R'}, {"High", 'H'}, {"Normal", 'N'}, {"Low", 'I'}};
    for (const auto& [name, letter] : kPriorities) {
        priority_->addItem(name, QChar(letter));
        if (letter == page_.list.priority) priority_->setCurrentIndex(priority_->count() - 1);
    }
    showWindow_ = new QComboBox;
    // The number goes with the item as its data, so refresh finds the row by its value and not by
    // its position.
    for (const auto& [name, command] : kShowWindow)
        showWindow_->addItem(name, command);
    parallel_ = new QRadioButton("in parallel");
    series_ = new QRadioButton("in series");
}

QWidget* ProcessesDialog::buildControlGroup() {
    auto* control = new QGroupBox("Process Control");
    auto* controlLayout = new QVBoxLayout(control);
    // Each box is as wide as its text: a click anywhere on it ticks it (a
    // box stretched over the row ticks only on its text).
    for (const char* key : {"none", "hold", "monitor"})
        controlLayout->addWidget(boxes_[key], 0, Qt::AlignLeft);
    return control;
}

QWidget* ProcessesDialog::buildProcessGroup() {
    auto* processGroup = new QGroupBox("Process path");
    auto* grid = new QGridLayout(processGroup);
    grid->addWidget(image_, 0, 0);
    grid->addWidget(new QLabel("Path:"), 0, 1);
    grid->addWidget(path_, 0, 2);
    grid->addWidget(buttons_["browse"], 0, 3);
    grid->addWidget(boxes_["compatible"], 1, 2);
    grid->addWidget(buttons_["icon"], 1, 3);
    grid->addWidget(boxes_["resident"], 2, 2);
    grid->addWidget(boxes_["nonSpooler"], 3, 2);
    grid->addWidget(new QLabel("Run this process as"), 4, 1);
    grid->addWidget(showWindow_, 4, 2);
    grid->addWidget(buttons_["editParams"], 5, 2);
    grid->addWidget(paramList_, 6, 2);
    auto* nav = new QHBoxLayout;
    for (const char* key : {"prev", "next", "insert", "add", "remove"})
        nav->addWidget(buttons_[key]);
    grid->addLayout(nav, 8, 1, 1, 3);
    return processGroup;
}

QWidget* ProcessesDialog::buildAllProcessesGroup() {
    auto* all = new QGroupBox("All processes for this queue");
    auto* allForm = new QFormLayout(all);
    allForm->addRow("Runtime priority:", priority_);
    auto* chain = new QHBoxLayout;
    chain->addWidget(new QLabel("Processes in this queue should be run"));
    chain->addWidget(parallel_);
    chain->addWidget(series_);
    allForm->addRow(chain);
    allForm->addRow(boxes_["alone"]);
    return all;
}

QWidget* ProcessesDialog::buildLaunchGroup() {
    auto* launchGroup = new QGroupBox("Launch Application Path");
    auto* launchRow = new QHBoxLayout(launchGroup);
    launchRow->addWidget(launch_, 1);
    launchRow->addWidget(buttons_["launchBrowse"]);
    return launchGroup;
}

// Previous, Next, Add, Insert and Remove Process.
void ProcessesDialog::connectProcessSteps() {
    auto moveBy = [this](bool (ProcessesPage::*step)(), bool focus) {
        // The typed path and the selected parameters are handed to the page before it moves. The
        // step would otherwise work with the path as it was when the process was first shown.
        take();
        // Cleared first, so that a refusal found after the step belongs to this step and not to an
        // earlier one.
        page_.pathRefused = false;
        if ((page_.*step)()) {
            refresh();
            // Used for Add Process: the new process has no path yet, and the user can type it
            // straight away.
            if (focus) path_->setFocus();
        } else if (page_.pathRefused) {
            showRefusal();
        } else {
            // The step was not possible, but the path was not refused either. The edit keeps what
            // was typed and only the other controls are brought up to date.
            refresh(false);
        }
    };
    connect(buttons_["prev"], &QPushButton::clicked, this,
            [moveBy] { moveBy(&ProcessesPage::Previous, false); });
    connect(buttons_["next"], &QPushButton::clicked, this,
            [moveBy] { moveBy(&ProcessesPage::Next, false); });
    connect(buttons_["add"], &QPushButton::clicked, this,
            [moveBy] { moveBy(&ProcessesPage::AddProcess, true); });
    connect(buttons_["insert"], &QPushButton::clicked, this,
            [moveBy] { moveBy(&ProcessesPage::InsertProcess, false); });
    connect(buttons_["remove"], &QPushButton::clicked, this, [this] {
        // The typed path is not taken here, unlike in the other steps, as the process it was typed
        // for is the one that goes.
        page_.RemoveProcess();
        refresh();
    });
}

// The queue's choices and those of the current process.
void ProcessesDialog::connectQueueChoices() {
    // 1 stands for parallel and 0 for series, matching the way refresh reads the value back.
    connect(parallel_, &QRadioButton::clicked, this, [this] { page_.SetChain(1); });
    connect(series_, &QRadioButton::clicked, this, [this] { page_.SetChain(0); });
    connect(boxes_["alone"], &QCheckBox::clicked, this, [this](bool on) { page_.SetAlone(on); });
    // The queue's boxes leave a path just typed in the edit, to be committed
    // by a move or OK (showing the stored path here threw the typing away).
    connect(boxes_["monitor"], &QCheckBox::clicked, this, [this] {
        // Only the text is handed over. The selected parameters are not appended, because the same
        // process stays on the page and its selection with it.
        page_.pathEdit = S(path_->text());
        page_.ToggleMonitor();
        refresh(false);
    });
    connect(boxes_["none"], &QCheckBox::clicked, this, [this] {
        page_.pathEdit = S(path_->text());
        page_.ToggleNoProcesses();
        // The process is shown again, its parameter file read with it. The
        // path edit keeps what was typed: showing the stored path over it
        // lost the typing unseen, and OK then saved the old path.
        refresh(false, true);
    });
    connect(boxes_["hold"], &QCheckBox::clicked, this, [this](bool on) {
        kxsup::p("Queue Processes Dlg: Hold All Jobs\n");
        page_.holdAll = on;
    });
    // The three flags of the current process exclude each other.
    auto flag = [this](const char* key, const char* log, auto set) {
        // `set` is called on the process shown at the time of the click, not the one shown when
        // the connection was made. The exclusion comes from enabling: refreshFlags asks the page
        // which of the three boxes may still be used.
        connect(boxes_[key], &QCheckBox::clicked, this, [this, log, set](bool on) {
            kxsup::p("%s", log);
            set(page_.Shown(), on);
            refreshFlags();
        });
    };
    flag("compatible", "Queue Processes Dlg: Old Messages\n",
         [](ProcessDesc& d, bool on) { d.oldMessages = on ? 1 : 0; });
    flag("resident", "Queue Processes Dlg: keepproc\n",
         [](ProcessDesc& d, bool on) { d.resident = on; });
    flag("nonSpooler", "Queue Processes Dlg: Non Ostrel Process\n",
         [](ProcessDesc& d, bool on) { d.nonSpooler = on; });
    // activated is emitted for a choice made by the user only. The row that refresh selects when
    // it shows another process is therefore not written back into that process.
    connect(showWindow_, &QComboBox::activated, this,
            [this](int row) { page_.Shown().showWindow = showWindow_->itemData(row).toInt(); });
}

// The buttons that ask for a file, and the parameter file's editor.
void ProcessesDialog::connectFileChoices() {
    connect(buttons_["browse"], &QPushButton::clicked, this, [this] {
        kxsup::p("Queue Processes Dlg: App Path\n");
        kxsup::p("Calling file chooser with args: hDlg = %d, Path = %s [others fixed]\n", 0,
                 S(path_->text()).c_str());
        const QString file = ChooseProgram(this, "Application To Run");
        // A cancelled choice comes back empty and changes nothing.
        if (!file.isEmpty()) chooseProgram(file);
    });
    connect(buttons_["icon"], &QPushButton::clicked, this, [this] {
        kxsup::p("Queue Processes Dlg: Change Icon\n");
        const QString file =
            QFileDialog::getOpenFileName(this, "Application To Run", QString(), "All files (*)");
        if (!file.isEmpty()) chooseIcon(file);
    });
    connect(buttons_["editParams"], &QPushButton::clicked, this, [this] { params_.Edit(); });
    connect(buttons_["launchBrowse"], &QPushButton::clicked, this, [this] {
        const QString file = ChooseProgram(this, "Launch Application To Run");
        if (!file.isEmpty()) launch_->setText(file);
    });
}

QPushButton* ProcessesDialog::button(const char* name) const {
    return Keyed(buttons_, name);
}

QCheckBox* ProcessesDialog::box(const char* name) const {
    return Keyed(boxes_, name);
}

void ProcessesDialog::take() {
    // One entry per line, in the order of the list. fillParams adds the lines in the order of
    // params_.Params(), so a position means the same parameter in both.
    std::vector<bool> selected;
    for (int i = 0; i < paramList_->count(); ++i)
        selected.push_back(paramList_->item(i)->isSelected());
    const std::string text = params_.AppendSelected(S(path_->text()), selected);
    // The completed text goes back into the edit and into the page alike, so the two agree when
    // the page commits or refuses it.
    path_->setText(Q(text));
    page_.pathEdit = text;
}

void ProcessesDialog::fillParams() {
    // Clearing the list also drops the selection, so this is called only when the parameters have
    // been read again.
    paramList_->clear();
    for (const std::string& p : params_.Params())
        paramList_->addItem(Q(p));
}

void ProcessesDialog::watchTick() {
    if (params_.RefreshIfChanged()) fillParams();
}

QIcon ProcessesDialog::currentImage() const {
    // Answered before a process is looked at, since the queue runs none.
    if (page_.noProcesses) return LineImage(data_, nullptr, LineIcon::NoProcess);
    {
        const ProcessDesc& d = page_.Shown();
        // The process's own icon file is tried first and the program file after it. An empty name
        // or a file that Qt cannot read as a picture is passed over, and the general program icon
        // is left for the end.
        for (const std::string& file : {d.iconFile, d.path}) {
            if (file.empty()) continue;
            const QImage picture = QImageReader(Q(file)).read();
            if (!picture.isNull()) return QIcon(QPixmap::fromImage(picture));
        }
    }
    return LineImage(data_, nullptr, LineIcon::Program);
}

// Brings all the controls in line with the page. `rewritePath` replaces the text in the edit with
// the stored path, so it must be false wherever typing has to survive. `readParams` asks for the
// parameter file to be read even though the path is kept.
void ProcessesDialog::refresh(bool rewritePath, bool readParams) {
    const ProcessControls c = page_.Controls();
    const bool running = !page_.noProcesses;
    if (rewritePath) {
        path_->setText(Q(page_.PathText()));
        path_->selectAll();
        // Showing the stored path ends a refusal, as the refused text is no longer in the edit.
        // The image of the process is then drawn again further down.
        refused_ = false;
    }
    // Read after the edit may have been rewritten, so the tests below look at the path that is
    // really displayed.
    const std::string text = S(path_->text());
    // The parameter file is read whenever a process with a path shows. A
    // box ticked on the same process leaves the list and its selection as
    // they are (the watch keeps the list in step with the file); it reads
    // the file only when none has been read yet.
    if (!Blank(text) && (rewritePath || readParams || !paramsRead_)) {
        params_.EnsureAndRead();
        paramsRead_ = true;
        fillParams();
    }
    paramList_->setEnabled(running && !Blank(text));
    boxes_["none"]->setChecked(page_.noProcesses);
    boxes_["none"]->setEnabled(c.noProcesses);
    boxes_["hold"]->setChecked(page_.holdAll);
    boxes_["hold"]->setEnabled(c.holdAll);
    boxes_["monitor"]->setChecked(page_.monitor);
    // A copy of the process shown, used only for reading. The handlers change the original through
    // Shown().
    const ProcessDesc shown = page_.Shown();
    boxes_["compatible"]->setChecked(shown.oldMessages != 0);
    boxes_["resident"]->setChecked(shown.resident);
    boxes_["nonSpooler"]->setChecked(shown.nonSpooler);
    refreshFlags();
    for (int i = 0; i < showWindow_->count(); ++i)
        if (showWindow_->itemData(i).toInt() == shown.showWindow) showWindow_->setCurrentIndex(i);
    // These controls depend on nothing but whether the queue runs processes at all. The others are
    // set one by one from the page's rules.
    for (QWidget* w : std::initializer_list<QWidget*>{path_, priority_, boxes_["alone"],
                                                      showWindow_, buttons_["browse"],
                                                      buttons_["icon"], buttons_["editParams"]})
        w->setEnabled(running);
    buttons_["insert"]->setEnabled(c.insert);
    buttons_["add"]->setEnabled(c.add);
    buttons_["remove"]->setEnabled(c.remove);
    buttons_["next"]->setEnabled(c.next);
    buttons_["prev"]->setEnabled(c.previous);
    parallel_->setEnabled(c.chain);
    series_->setEnabled(c.chain);
    if (c.chain) {
        (page_.list.chain ? parallel_ : series_)->setChecked(true);
    } else {
        for (QRadioButton* r : {parallel_, series_}) {
            // Qt does not let the ticked button of an exclusive group be unticked without ticking
            // another. The exclusion is lifted for a moment so that both can be empty when there
            // is nothing to chain, and then restored for later clicks.
            r->setAutoExclusive(false);
            r->setChecked(false);
            r->setAutoExclusive(true);
        }
    }
    boxes_["alone"]->setChecked(page_.list.runMode != 0);
    // While a refused path stands in the edit no image is shown, because it would belong to the
    // stored path and not to the one displayed.
    if (refused_)
        image_->clear();
    else
        image_->setPixmap(
            currentImage().pixmap(QueueRowDelegate::kImage, QueueRowDelegate::kImage));
}

// The three flags of the current process exclude each other.
void ProcessesDialog::refreshFlags() {
    // Only what can be ticked is changed here, not what is ticked, so it can follow a click on one
    // of the boxes without a full refresh.
    const ProcessControls c = page_.Controls();
    const bool running = !page_.noProcesses;
    boxes_["compatible"]->setEnabled(running && c.compatible);
    boxes_["resident"]->setEnabled(running && c.resident);
    boxes_["nonSpooler"]->setEnabled(running && c.nonSpooler);
}

// A refused path stays in the edit as typed for the operator to mend: the
// process's icon is cleared and the focus goes into the edit.
void ProcessesDialog::showRefusal() {
    // Set before the refresh, which clears the image because of it. The refresh is told not to
    // rewrite the path, as that would both drop the typing and reset this mark.
    refused_ = true;
    refresh(false);
    path_->setFocus();
}

void ProcessesDialog::chooseProgram(const QString& file) {
    // The quotation marks keep a path with blanks together as one program: /opt/my tools/run is
    // entered as "/opt/my tools/run", and arguments can be typed after the closing mark.
    path_->setText("\"" + file + "\"");
    page_.pathEdit = S(path_->text());
    // A process at the end joins the list; its arguments are emptied.
    page_.Commit();
    refresh();
}

// The icon belongs to the process shown, listed or still behind the list;
// the path edit is left as it stands.
void ProcessesDialog::chooseIcon(const QString& file) {
    // Shown() gives access to the process itself, so the new icon is already in place when the
    // refresh draws the image.
    page_.Shown().iconFile = S(file);
    if (!FileHasIcon(S(file)))
        plat::message_box("The file selected did not contain a valid icon or bitmap.",
                          data_.Options().caption, plat::kMbOk | plat::kMbIconWarning);
    refresh(false);
}

void ProcessesDialog::accept() {
    // Enter in the path edit confirms the path only.
    if (!page_.noProcesses && path_->hasFocus()) {
        // Here Return plays the part of an Enter key for the field. The typed text is committed
        // and the page stays open in all cases, whether the path was taken, refused, or neither.
        page_.pathEdit = S(path_->text());
        if (page_.Commit())
            refresh();
        else if (page_.pathRefused)
            showRefusal();
        return;
    }
    // The watch must not refill the list between the user's selection and its reading, since that
    // would drop the selection. It is started again if the page refuses, because the dialog then
    // stays in use.
    watch_.stop();
    take();
    page_.list.priority = priority_->currentData().toChar().toLatin1();
    page_.launchApp = S(launch_->text());
    if (page_.Accept()) {
        QDialog::accept();
        return;
    }
    watch_.start();
    // A refused path is kept for correction. For any other refusal the page is shown as it now
    // stands, which includes the stored path.
    if (page_.pathRefused)
        showRefusal();
    else
        refresh();
}

void RunProcessesPage(DataSet& data, OutputQueue& work, QWidget* parent) {
    ProcessesDialog dialog(data, work, parent);
    dialog.exec();
}

// Besides the usual fields, this dialog can start an outside utility. While the page reports
// itself busy the controls are locked, and a timer asks it again until the utility has ended. The
// layout is complete before the first refreshStates, which touches nearly all the widgets.
InstructionsDialog::InstructionsDialog(DataSet& data, OutputQueue& work, QWidget* parent)
    : QDialog(parent), page_(data, work) {
    setWindowTitle("Process Instructions");
    auto* layout = new QVBoxLayout(this);
    params_ = Edit(page_.params);
    params_->selectAll();
    browse_ = new QPushButton("Browse...");
    file_ = new QRadioButton("This is a file (enter file's path in the box above)");
    list_ = new QRadioButton("This is not a file (it is a list of parameters)");
    utility_ = Edit(page_.utility);
    select_ = new QPushButton("Select...");
    edit_ = new QPushButton("Edit");
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel("Parameters:"));
    row->addWidget(params_, 1);
    row->addWidget(browse_);
    layout->addLayout(row);
    layout->addWidget(file_);
    layout->addWidget(list_);
    auto* note = new QLabel("These parameters will be sent to all processes for this queue, in "
                            "addition to any specified on the Process Path field of the "
                            "Processes dialog.");
    note->setWordWrap(true);
    layout->addWidget(note);
    auto* group = new QGroupBox("Parameter File Editor");
    auto* g = new QHBoxLayout(group);
    g->addWidget(utility_, 1);
    g->addWidget(select_);
    g->addWidget(edit_);
    layout->addWidget(group);
    layout->addWidget(OkCancel(this, &ok_, &cancel_));
    (page_.isFile ? file_ : list_)->setChecked(true);
    // The choice is written to the page at once, because it decides which of the other controls
    // can be used.
    connect(file_, &QRadioButton::clicked, this, [this] {
        page_.isFile = true;
        refreshStates();
    });
    connect(list_, &QRadioButton::clicked, this, [this] {
        page_.isFile = false;
        refreshStates();
    });
    // textEdited reports typing only. The Select button sets this text by program and therefore
    // has to update the page and the states itself.
    connect(utility_, &QLineEdit::textEdited, this, [this] {
        page_.utility = S(utility_->text());
        refreshStates();
    });
    connect(browse_, &QPushButton::clicked, this, [this] {
        kxsup::p("queue Dlg: Param File\n");
        // Only a path is offered to the chooser; any other text is emptied
        // (an absolute path is the form a drive path has here).
        QString text = params_->text();
        // A text such as "copies=2" is no place to start from and is cleared, while
        // "/srv/params.txt" is offered to the chooser. When the choice is cancelled, the edit gets
        // the text as it stands after this line.
        if (!text.startsWith('/')) text.clear();
        const QString file =
            QFileDialog::getOpenFileName(this, "Parameter File", text, "All files (*)");
        params_->setText(file.isEmpty() ? text : file);
        if (!file.isEmpty()) refreshStates();
    });
    connect(select_, &QPushButton::clicked, this, [this] {
        const QString file = ChooseProgram(this, "Configuration Utility");
        if (file.isEmpty()) return;
        utility_->setText(file);
        page_.utility = S(file);
        refreshStates();
    });
    connect(edit_, &QPushButton::clicked, this, &InstructionsDialog::startUtility);
    // A little under ten checks a second. The timer is not started here but in startUtility, and
    // it stops itself as soon as the page is no longer busy.
    poll_.setInterval(102);
    connect(&poll_, &QTimer::timeout, this, [this] {
        if (page_.Busy()) return;
        poll_.stop();
        refreshStates();
    });
    refreshStates();
}

void InstructionsDialog::refreshStates() {
    // Asked once, so that all the controls set below agree even if the utility ends in the
    // meantime. OK and Cancel are locked as well, which keeps the dialog's buttons from closing it
    // while the utility is at work.
    const bool busy = page_.Busy();
    ok_->setEnabled(!busy);
    cancel_->setEnabled(!busy);
    file_->setEnabled(!busy);
    list_->setEnabled(!busy);
    params_->setEnabled(!busy);
    // For these the page decides on its own terms; they follow the choice between a file and a
    // list of parameters.
    browse_->setEnabled(page_.FileControlsEnabled());
    select_->setEnabled(page_.FileControlsEnabled());
    utility_->setEnabled(page_.FileControlsEnabled());
    edit_->setEnabled(page_.EditEnabled());
}

void InstructionsDialog::startUtility() {
    // The page starts the utility from its own values, so both edits are copied first. When Edit
    // returns false nothing is locked and no timer runs.
    page_.params = S(params_->text());
    page_.utility = S(utility_->text());
    if (!page_.Edit()) return;
    refreshStates();
    poll_.start();
}

void InstructionsDialog::accept() {
    page_.params = S(params_->text());
    page_.utility = S(utility_->text());
    // The timer is stopped only when the page is taken. After a refusal the dialog goes on as
    // before.
    if (page_.Accept()) {
        poll_.stop();
        QDialog::accept();
    }
}

void RunInstructionsPage(DataSet& data, OutputQueue& work, QWidget* parent) {
    InstructionsDialog dialog(data, work, parent);
    dialog.exec();
}

// ---- Spreader input queue --------------------------------------------------------

SpreaderDialog::SpreaderDialog(DataSet& data, int index, QWidget* parent)
    : QDialog(parent), data_(data), model_(data, index) {
    setWindowTitle(Q(data.Options().caption));
    setObjectName("SpreaderQueue");
    auto* form = new QFormLayout(this);
    // `w` is the working copy of the spreader queue. Most fields are read back into it on OK, but
    // the rules, the split size and the slider act on the model while the dialog is open.
    SpreaderQueue& w = model_.work;
    name_ = Named("name", model_.name);
    hotDir_ = Edit(w.hotDir);
    subdirs_ = new QCheckBox("Include subdirectories");
    subdirs_->setChecked(w.includeSubdirs);
    idRule_ = new QComboBox;
    outputRule_ = new QComboBox;
    reassignRule_ = new QComboBox;
    // The rows are added in the order of the rule tables, and the row number is what gets stored
    // as the rule. A new rule can therefore go only where its position matches its number.
    for (const auto& r : kGroupIdRules)
        idRule_->addItem(r.combo);
    for (const auto& r : kGroupOutputRules)
        outputRule_->addItem(r.combo);
    for (const auto& r : kReassignRules)
        reassignRule_->addItem(r.combo);
    auto* slider = new QSlider(Qt::Horizontal);
    slider->setRange(1, 100);
    slider->setTickInterval(10);
    slider->setTickPosition(QSlider::TicksBelow);
    // Set before the slider is connected. A stored value outside 1 to 100 is moved to the nearest
    // end on screen, but the working copy keeps it until the user moves the slider.
    slider->setValue(w.rules.timePriority);
    hours_ = DigitsOnly(Named("hours", model_.hours));
    minutes_ = DigitsOnly(Named("minutes", model_.minutes));
    split_ = Named("split", model_.split);
    members_ = QueueList();
    auto* add = new QPushButton("Add...");
    auto* remove = new QPushButton("Remove");
    copies_ = Named("copies", model_.copies);
    priority_ = Priorities(w.priority);
    enabled_ = new QCheckBox("Balancing enabled");
    enabled_->setChecked(w.rules.enabled != 0);

    form->addRow("Queue Name:", name_);
    auto* hotGroup = new QGroupBox("Hot Directory");
    auto* hotForm = new QFormLayout(hotGroup);
    auto* hot = new QHBoxLayout;
    auto* browse = new QPushButton("Browse...");
    hot->addWidget(hotDir_, 1);
    hot->addWidget(browse);
    hotForm->addRow("Path:", hot);
    hotForm->addRow(subdirs_);
    form->addRow(hotGroup);
    form->addRow("Job group identification rule:", idRule_);
    form->addRow("Try to output groups:", outputRule_);
    form->addRow("Job reassignment rule:", reassignRule_);
    form->addRow("When assigning jobs use: Job waiting time .. Job priority", slider);
    auto* purge = new QHBoxLayout;
    purge->addWidget(hours_);
    purge->addWidget(new QLabel("hours"));
    purge->addWidget(minutes_);
    purge->addWidget(new QLabel("Minutes when identifying job groups"));
    form->addRow("Ignore jobs older than", purge);
    form->addRow(new QLabel("Split minimum quota size:"));
    form->addRow("Copy split size:", WithSpin(split_, 0, 10000));
    auto* memberGroup = new QGroupBox("Output queues to balance between");
    auto* memberColumn = new QVBoxLayout(memberGroup);
    memberColumn->addWidget(members_);
    auto* memberButtons = new QHBoxLayout;
    memberButtons->addWidget(add);
    memberButtons->addWidget(remove);
    memberColumn->addLayout(memberButtons);
    form->addRow(memberGroup);
    auto* initialGroup = new QGroupBox("Initial settings for each Job:");
    auto* initialForm = new QFormLayout(initialGroup);
    initialForm->addRow("Copies:", WithSpin(copies_, 1, 10000));
    initialForm->addRow("Priority:", priority_);
    form->addRow(initialGroup);
    form->addRow(enabled_);
    form->addRow(OkCancel(this));

    // The combo boxes have to be filled by now, because selecting a row that does not exist would
    // leave them empty.
    rulesFromModel();
    fillMembers();
    // Nothing is selected at the start, and the connection below acts only when the selection
    // changes.
    remove->setEnabled(false);
    connect(members_, &QListWidget::itemSelectionChanged, this,
            [this, remove] { remove->setEnabled(!members_->selectedItems().isEmpty()); });
    const std::array<std::pair<QComboBox*, const char*>, 3> ruleLists = {
        std::pair{idRule_, "Load Bal Dlg: Group ID Rule.\n"},
        {outputRule_, "Load Bal Dlg: Grouping Strategy.\n"},
        {reassignRule_, "Load Bal Dlg: Reassignment Rule.\n"}};
    // The three boxes share one handler. It stores all three rows, lets the model react to the
    // change, and shows what the model made of it, as one rule can affect the others. Only a
    // user's choice emits activated, so showing the result does not start the handler again.
    for (const auto& [combo, log] : ruleLists)
        connect(combo, &QComboBox::activated, this, [this, log = log] {
            kxsup::p("%s", log);
            rulesToModel();
            model_.RulesChanged();
            rulesFromModel();
        });
    // Typed or stepped by its buttons.
    connect(split_, &QLineEdit::textChanged, this, [this] {
        // The new size and the current rules both go into the model before it is asked to react.
        // The rules are then shown again, and since this does not touch the split field there is
        // no loop.
        model_.split = S(split_->text());
        rulesToModel();
        model_.SplitChanged();
        rulesFromModel();
    });
    connect(subdirs_, &QCheckBox::clicked, this,
            [] { kxsup::p("queue Dlg: force file overwrites\n"); });
    connect(browse, &QPushButton::clicked, this, [this] {
        kxsup::p("queue Dlg: queue Directory\n");
        // The chooser creates a folder that does not exist yet.
        char path[260] = "";
        // The text is cut to 259 bytes, which leaves the last place of the 260 for the closing
        // zero. The buffer starts out filled with zeros, so the copied path is terminated without
        // a further step.
        const QByteArray start = hotDir_->text().toUtf8().left(sizeof path - 1);
        std::memcpy(path, start.constData(), static_cast<std::size_t>(start.size()));
        if (kxsup::BrowseForNewDirectory(this, "Queue Hot Directory", path))
            hotDir_->setText(QString::fromUtf8(path));
    });
    connect(add, &QPushButton::clicked, this, [this] {
        // The model can refuse before the chooser opens. A cancelled chooser passes a negative
        // number on to AddMember, and the list is rebuilt only when that returns true.
        if (!model_.AddClicked()) return;
        if (model_.AddMember(ChooseQueue(data_, this))) fillMembers();
    });
    auto removeSelected = [this] {
        std::vector<int> lines;
        // These are rows of the member list and not positions in the output table; the position is
        // kept in the item's data. RemoveMembers is given the rows.
        for (int i = 0; i < members_->count(); ++i)
            if (members_->item(i)->isSelected()) lines.push_back(i);
        if (model_.RemoveMembers(lines)) fillMembers();
    };
    connect(remove, &QPushButton::clicked, this, removeSelected);
    // A double click also selects the line, so after a Yes the removal finds it among the selected
    // ones. The button removes without asking, while this way asks first, as a double click
    // happens easily.
    connect(members_, &QListWidget::itemDoubleClicked, this, [this, removeSelected] {
        if (plat::message_box("Remove this output Queue from the set for this Input Queue?",
                              data_.Options().caption,
                              plat::kMbYesNo | plat::kMbIconQuestion | plat::kMbSetForeground) ==
            plat::kIdYes)
            removeSelected();
    });
    connect(slider, &QSlider::valueChanged, this, [this](int v) {
        kxsup::p("Load Bal Dlg: Slider for Job assignment rule.\n");
        // Written straight into the working copy, which is why accept does not read the slider.
        model_.work.rules.timePriority = v;
    });
    connect(enabled_, &QCheckBox::clicked, this,
            [] { kxsup::p("Load Bal Dlg: Enabled check box\n"); });
    // Enter in the name edit takes the name; the dialog stays open.
    OnEnter(name_, [this] {
        model_.name = S(name_->text());
        // model_.name gets the whole text and the working copy at most 259 bytes of it.
        model_.work.name = model_.name.substr(0, std::min<std::size_t>(model_.name.size(), 259));
    });
}

SpreaderDialog::~SpreaderDialog() {
    kxsup::p("Queue Dialog.. wm_destroy\n");
}

// One line per member: the queue's name and image, its index as the line's data.
void SpreaderDialog::fillMembers() {
    members_->clear();
    for (int i : model_.Members()) {
        // The members are positions in the output table and are used here without a check, so the
        // model must hold valid ones only.
        const OutputQueue& q = data_.tables.outputs[i];
        auto* item = new QListWidgetItem(LineImage(data_, &q, OutputLineIcon(data_, q)), Q(q.name));
        item->setData(Qt::UserRole, i);
        members_->addItem(item);
    }
}

void SpreaderDialog::rulesToModel() {
    // The row number is the rule's value. A box without a current row would give -1, which the
    // filled lists prevent.
    model_.work.rules.groupIdRule = idRule_->currentIndex();
    model_.work.rules.groupOutputRule = outputRule_->currentIndex();
    model_.work.rules.reassignRule = reassignRule_->currentIndex();
}

void SpreaderDialog::rulesFromModel() {
    const SpreaderRules& r = model_.work.rules;
    idRule_->setCurrentIndex(r.groupIdRule);
    outputRule_->setCurrentIndex(r.groupOutputRule);
    reassignRule_->setCurrentIndex(r.reassignRule);
    // The identification and output rules mean something only while jobs are grouped, so the
    // model's answer enables both together. The reassignment rule is not affected.
    idRule_->setEnabled(model_.GroupingEnabled());
    outputRule_->setEnabled(model_.GroupingEnabled());
}

void SpreaderDialog::accept() {
    SpreaderQueue& w = model_.work;
    // Gathers everything that is not already in the model. The number fields are passed on as
    // text, so the model does the checking and can tell which one failed.
    model_.name = S(name_->text());
    w.hotDir = S(hotDir_->text());
    w.includeSubdirs = subdirs_->isChecked();
    rulesToModel();
    model_.hours = S(hours_->text());
    model_.minutes = S(minutes_->text());
    model_.split = S(split_->text());
    model_.copies = S(copies_->text());
    // The rows begin at 0 and the priorities at 1; this reverses the choice made in Priorities.
    w.priority = priority_->currentIndex() + 1;
    w.rules.enabled = enabled_->isChecked() ? 1 : 0;
    const bool ok = model_.Accept();
    // Follows Accept because it needs the model's failedField and its text of the field. It runs
    // after success and failure alike.
    spoolcfg_ui::ShowCheckedFields({{copies_, &model_.copies}}, model_.failedField);
    if (ok) QDialog::accept();
}

// ---- queue choice ------------------------------------------------------------------

int ChooseQueue(const DataSet& data, QWidget* parent) {
    // Returns the position of the chosen queue in the output table, or -1 when the dialog is
    // cancelled. The data set is only read; storing the choice is up to the caller.
    QueueChoiceModel model(data);
    QDialog dialog(parent);
    dialog.setWindowTitle("Choose a Queue");
    auto* layout = new QVBoxLayout(&dialog);
    // The queue list of the Queue Configuration window, one line at a time:
    // each line with its queue's image and the queue's index as its data.
    auto* list = QueueList();
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    const std::vector<std::string> names = model.Names();
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Name and queue are matched by position, so the model must list its names in the order of
        // the table and give no more of them than there are queues.
        const OutputQueue& q = data.tables.outputs[i];
        auto* item = new QListWidgetItem(LineImage(data, &q, OutputLineIcon(data, q)), Q(names[i]));
        item->setData(Qt::UserRole, int(i));
        list->addItem(item);
    }
    auto* label = new QLabel(Q(model.SelectionText()));
    QPushButton* ok = nullptr;
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    ok = buttons->button(QDialogButtonBox::Ok);
    // Nothing is selected when the dialog opens, and the button follows the selection from then
    // on.
    ok->setEnabled(false);
    layout->addWidget(list);
    layout->addWidget(label);
    layout->addWidget(buttons);
    int result = -1;
    // The state follows the selection once it has changed (the current row
    // changes before the item is selected).
    QObject::connect(list, &QListWidget::itemSelectionChanged, &dialog, [&] {
        const QListWidgetItem* current = list->currentItem();
        // The position comes from the item's data, and -1 tells the model that no line is current.
        model.Select(current ? current->data(Qt::UserRole).toInt() : -1);
        label->setText(Q(model.SelectionText()));
        ok->setEnabled(model.OkEnabled(list->selectedItems().size()));
    });
    auto finish = [&] {
        // Shared by the OK button and the double click. A negative answer from the model leaves
        // the dialog open, so it cannot be confirmed without a queue.
        result = model.Accept();
        if (result >= 0) dialog.accept();
    };
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, finish);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, finish);
    return dialog.exec() == QDialog::Accepted ? result : -1;
}

} // namespace editor_ui
