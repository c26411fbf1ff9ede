/*
 * Puts the operator's questions on screen with Qt and hands the answers back as return values or
 * through reference parameters. The yes/no, number and list questions share a small builder whose
 * buttons end the event loop with an answer id. The modal dialogs live on the stack and block in
 * exec(), so their lambdas may refer to locals. The completion summary does not block: it lives on
 * the heap and is deleted when closed. The requeue dialog keeps its found paths in step with the
 * rows shown and rebuilds both when the filter, the source queue or the folder options change.
 */
#include "sguiapp_ui/Dialogs.h"

#include "Pictures.h"

#include <algorithm>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStyle>
#include <QVBoxLayout>
#include <filesystem>

#include "KxJobTicket.h"
#include "platform/notify.h"
#include "platform/sound.h"
#include "sgui/ConsoleLog.h"
#include "sguiapp/Helpers.h"
#include "sguiapp/JobCommands.h"
#include "sguiapp/PlateSearch.h"
#include "sgui/Tables.h"
#include "sguiapp/Selection.h"
#include "spool/users.h"

namespace sguiapp_ui {

namespace {

// Takes the bytes as UTF-8, which is also what toStdString() gives on the way back.
QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// A number field whose arrows keep within 1 to 10000 while any unsigned
// number may be typed (the caller checks the range).
class CopiesBox : public QSpinBox {
public:
    // The wide range lets a number beyond the arrows' limits stay in the field as typed, so the
    // caller can object to it instead of the box silently changing it.
    CopiesBox() { setRange(0, std::numeric_limits<int>::max()); }
    void stepBy(int steps) override {
        if (steps == 0) return;
        // The sum is made in 64 bits so that a value near the int maximum cannot overflow before
        // the clamp. With the limits 1 and 10000, a typed 20000 stepped down by one gives 19999
        // and lands on 10000; a typed 0 stepped up gives 1.
        setValue(int(std::clamp<int64_t>(int64_t(value()) + steps, kLow, kHigh)));
        selectAll();
    }

protected:
    // Goes by the arrows' limits, not by the wider range of the box. At 20000 just the down arrow
    // works, at 0 just the up arrow.
    StepEnabled stepEnabled() const override {
        StepEnabled e = StepNone;
        if (value() > kLow) e |= StepDownEnabled;
        if (value() < kHigh) e |= StepUpEnabled;
        return e;
    }

private:
    static constexpr int kLow = 1;
    static constexpr int kHigh = int(sguiapp::kMaxCopies);
};

// A dialog whose buttons end it with their ids.
struct ButtonDialog {
    QDialog dialog;
    QVBoxLayout* layout;
    QHBoxLayout* buttons;
    explicit ButtonDialog(QWidget* parent, const std::string& caption) : dialog(parent) {
        dialog.setWindowTitle(Q(caption));
        layout = new QVBoxLayout(&dialog);
        // Left without a parent until Run() attaches it, so that rows added in between end up
        // above the buttons.
        buttons = new QHBoxLayout;
    }
    // The question beside the system's question icon.
    void Question(const std::string& text) {
        auto* row = new QHBoxLayout;
        auto* icon = new QLabel;
        icon->setObjectName("Question icon");
        const int size = dialog.style()->pixelMetric(QStyle::PM_MessageBoxIconSize);
        icon->setPixmap(dialog.style()->standardIcon(QStyle::SP_MessageBoxQuestion).pixmap(size));
        icon->setAlignment(Qt::AlignTop);
        row->addWidget(icon);
        auto* question = new QLabel(Q(text));
        question->setObjectName("Question");
        row->addWidget(question, 1);
        layout->addLayout(row);
    }
    // The id becomes the result of exec(). It must not be 0: that equals QDialog::Rejected, and
    // Run() would report the button as kAnswerCancel.
    QPushButton* Add(const char* text, int id, bool enabled = true) {
        auto* b = new QPushButton(QString::fromUtf8(text));
        b->setEnabled(enabled);
        QObject::connect(b, &QPushButton::clicked, &dialog, [this, id] { dialog.done(id); });
        buttons->addWidget(b);
        return b;
    }
    int Run() {
        layout->addLayout(buttons);
        const int r = dialog.exec();
        // Escape and the window's close button end the dialog with Rejected, which has no button
        // id of its own; callers get the same answer as for the Cancel button.
        return r == QDialog::Rejected ? sguiapp::kAnswerCancel : r;
    }
};

} // namespace

// With `to_all` false the button for all stays visible but greyed, so the row of buttons looks the
// same for one job as for several.
int RunYesToAll(QWidget* parent, const std::string& caption, const std::string& text, bool to_all) {
    ButtonDialog d(parent, caption);
    d.Question(text);
    d.Add("&Yes", sguiapp::kAnswerYes)->setFocus();
    d.Add("Yes to &All", sguiapp::kAnswerYesToAll, to_all);
    d.Add("&No", sguiapp::kAnswerNo);
    d.Add("Cancel", sguiapp::kAnswerCancel);
    return d.Run();
}

// `number` is both the starting value and the result. It is written for OK and OK to All alone;
// after No or Cancel the caller's value is untouched. The result may be 0 or above the arrows'
// upper limit, so the caller must check the range.
int RunOkToAllNumber(QWidget* parent, const std::string& caption, const std::string& text,
                     bool to_all, uint32_t& number) {
    ButtonDialog d(parent, caption);
    d.Question(text);
    auto* spin = new CopiesBox;
    spin->setObjectName("copies");
    // The box holds an int, so a larger unsigned number is cut down first: 3000000000 shows as
    // 2147483647 instead of turning negative.
    spin->setValue(int(std::min<uint32_t>(number, uint32_t(std::numeric_limits<int>::max()))));
    spin->selectAll();
    d.layout->addWidget(spin);
    d.Add("OK", sguiapp::kAnswerOkNumber);
    d.Add("OK to All", sguiapp::kAnswerOkToAll, to_all);
    d.Add("&No", sguiapp::kAnswerNo);
    d.Add("Cancel", sguiapp::kAnswerCancel);
    spin->setFocus();
    const int r = d.Run();
    if (r == sguiapp::kAnswerOkNumber || r == sguiapp::kAnswerOkToAll)
        number = uint32_t(spin->value());
    return r;
}

// `priority` counts from 1 while the rows of the box count from 0. It changes for the two OK
// answers alone.
int RunOkToAllList(QWidget* parent, const std::string& caption, const std::string& text,
                   bool to_all, int& priority) {
    ButtonDialog d(parent, caption);
    d.Question(text);
    auto* box = new QComboBox;
    for (const auto& n : sguiapp::PriorityNames())
        box->addItem(Q(n));
    // An out-of-range priority is pulled to the nearest end before it becomes a row: 0 becomes 1
    // and selects row 0, 9 becomes 7 and selects row 6. On OK the 1 is added back.
    box->setCurrentIndex(std::clamp(priority, 1, 7) - 1);
    d.layout->addWidget(box);
    d.Add("OK", sguiapp::kAnswerOkNumber);
    d.Add("OK to All", sguiapp::kAnswerOkToAll, to_all);
    d.Add("&No", sguiapp::kAnswerNo);
    d.Add("Cancel", sguiapp::kAnswerCancel);
    box->setFocus();
    const int r = d.Run();
    if (r == sguiapp::kAnswerOkNumber || r == sguiapp::kAnswerOkToAll)
        priority = box->currentIndex() + 1;
    return r;
}

// Returns 0 for the selected job, 1 for all active jobs in the queue, and kAbortScopeCancel when
// the dialog is left without OK. Callers must test for the cancel value before using the result as
// a yes/no flag.
int RunAbortScope(QWidget* parent) {
    QDialog d(parent);
    d.setWindowTitle("Abort Job");
    auto* l = new QVBoxLayout(&d);
    l->addWidget(new QLabel("Please specify the scope of the Abort action"));
    auto* one = new QRadioButton("Abort selected job only");
    auto* all = new QRadioButton("Abort all jobs currently active in this queue");
    // The narrower choice is preset, so pressing OK at once never aborts more than the selected
    // job. The two buttons exclude each other because they end up with the same parent.
    one->setChecked(true);
    l->addWidget(one);
    l->addWidget(all);
    auto* bb = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QObject::connect(bb, &QDialogButtonBox::accepted, &d, &QDialog::accept);
    QObject::connect(bb, &QDialogButtonBox::rejected, &d, &QDialog::reject);
    l->addWidget(bb);
    if (d.exec() != QDialog::Accepted) return sguiapp::kAbortScopeCancel;
    return all->isChecked() ? 1 : 0;
}

// Shows four rows however many names there are; rows without a name are greyed. The result counts
// from 0, so choosing "Process 2" returns 1, and kAbortScopeCancel means the dialog was not
// confirmed.
int RunProcessChooser(QWidget* parent, const std::vector<std::string>& names, int current) {
    QDialog d(parent);
    d.setWindowTitle("Process Chooser");
    auto* l = new QVBoxLayout(&d);
    l->addWidget(new QLabel("Please select a process to queue this job for:"));
    QButtonGroup group;
    for (int i = 0; i < 4; ++i) {
        const std::string label =
            "Process " + std::to_string(i + 1) +
            (i < int(names.size()) ? ": " + names[std::size_t(i)] : std::string());
        auto* b = new QRadioButton(Q(label));
        b->setEnabled(i < int(names.size()));
        // The loop index becomes the button's id, which lets checkedId() serve directly as the
        // process index.
        group.addButton(b, i);
        l->addWidget(b);
    }
    // A current process without a name falls back to the first: with two names, 2 and -1 both
    // become 0, while 1 stays.
    if (current < 0 || current >= int(names.size())) current = 0;
    if (auto* b = group.button(current)) b->setChecked(true);
    auto* bb = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QObject::connect(bb, &QDialogButtonBox::accepted, &d, &QDialog::accept);
    QObject::connect(bb, &QDialogButtonBox::rejected, &d, &QDialog::reject);
    l->addWidget(bb);
    if (d.exec() != QDialog::Accepted) return sguiapp::kAbortScopeCancel;
    return group.checkedId();
}

// Cleans both texts before looking them up, the same cleaning the log-in fields apply while
// typing. A name with nothing left is refused without consulting the users file; an empty password
// is passed on to the lookup.
bool CheckLogIn(const std::string& users_path, const std::string& name,
                const std::string& password) {
    const std::string n = spool::CleanUserText(name, spool::kMaxUserText);
    const std::string p = spool::CleanUserText(password, spool::kMaxUserText);
    if (n.empty()) return false;
    // The namespace must stay: without it the call would find this function, which has the same
    // parameters, and recurse without end.
    return spool::CheckLogIn(users_path, n, p);
}

// Returns the user's name after a successful log-in and an empty string otherwise. `quit` tells
// the empty cases apart: true after the Quit button, false when the dialog was dismissed by Escape
// or its close button. A failed attempt shows a message and leaves the dialog open for another
// try.
std::string RunLogin(QWidget* parent, const std::string& users_path, bool& quit) {
    QDialog d(parent);
    d.setWindowTitle("Log in");
    auto* g = new QGridLayout(&d);
    auto* name = new QLineEdit;
    auto* pass = new QLineEdit;
    pass->setEchoMode(QLineEdit::Password);
    g->addWidget(new QLabel("Username"), 0, 0);
    g->addWidget(name, 0, 1);
    g->addWidget(new QLabel("Password"), 1, 0);
    g->addWidget(pass, 1, 1);
    auto* login = new QPushButton("Log in");
    auto* quitb = new QPushButton("Quit");
    login->setDefault(true);
    g->addWidget(login, 2, 0);
    g->addWidget(quitb, 2, 1);
    // The cleaned text goes back with the caret and the selection where they
    // were (less what was removed before them), not at the end.
    auto clean = [](QLineEdit* e, std::size_t limit) {
        const QString text = e->text();
        const std::string t = text.toStdString();
        const std::string c = spool::CleanUserText(t, limit);
        // Also ends the recursion: setText() below emits textChanged, which calls this again, and
        // the second call stops here once cleaning has nothing left to change.
        if (c == t) return;
        // Maps a position in the old text to one in the cleaned text by cleaning just the part
        // before it and taking its length. The cap keeps the result inside the new text.
        const auto kept = [&](int at) {
            const std::string before = text.left(at).toStdString();
            return std::min(int(spool::CleanUserText(before, limit).size()), int(c.size()));
        };
        // The old positions must be read before setText(), which drops the selection and moves the
        // caret. -1 marks that there was no selection.
        const int start = e->hasSelectedText() ? e->selectionStart() : -1;
        const int end = e->hasSelectedText() ? e->selectionEnd() : -1;
        const int caret = kept(e->cursorPosition());
        e->setText(Q(c));
        // A caret at the left end means the selection was dragged backwards. It is rebuilt from
        // the right end with a negative length, which puts the caret on the left again: a
        // selection from 2 to 5 becomes setSelection(5, -3). Otherwise Shift with the arrow keys
        // would extend the wrong end.
        if (start >= 0 && caret == kept(start))
            e->setSelection(kept(end), kept(start) - kept(end));
        else if (start >= 0)
            e->setSelection(kept(start), kept(end) - kept(start));
        else
            e->setCursorPosition(caret);
    };
    QObject::connect(name, &QLineEdit::textChanged, &d, [=] { clean(name, 32); });
    QObject::connect(pass, &QLineEdit::textChanged, &d, [=] { clean(pass, 33); });
    std::string user;
    // Set on every run, so a true left over in the caller's variable cannot be taken for a press
    // of Quit.
    quit = false;
    QObject::connect(login, &QPushButton::clicked, &d, [&] {
        const std::string n = name->text().toStdString();
        if (!CheckLogIn(users_path, n, pass->text().toStdString())) {
            plat::message_box("Unknown username or invalid password", "Invalid log-in",
                              plat::kMbOk);
            return;
        }
        // Set after the check has passed and nowhere else, which is why an empty result means that
        // nobody logged in.
        user = n.substr(0, 32);
        d.accept();
    });
    QObject::connect(quitb, &QPushButton::clicked, &d, [&] {
        quit = true;
        d.reject();
    });
    name->setFocus();
    d.exec();
    return user;
}

namespace {

// Runs `act` whenever the watched widget gets the focus.
class OnFocusIn : public QObject {
public:
    OnFocusIn(QWidget* w, std::function<void()> act) : QObject(w), act_(std::move(act)) {
        w->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() == QEvent::FocusIn) act_();
        // The event is passed on; swallowing it would leave the field without its caret and its
        // focus look.
        return QObject::eventFilter(watched, e);
    }

private:
    std::function<void()> act_;
};

} // namespace

// `process` receives the joined identifier and decides whether the dialog closes: on false it
// stays open with the groups as typed and padded. An empty result from joining is never passed to
// `process`.
void RunIdentifierDialog(QWidget* parent, const std::function<bool(const std::string&)>& process) {
    QDialog d(parent);
    d.setWindowTitle("Process job using identifier");
    auto* l = new QHBoxLayout(&d);
    l->addWidget(new QLabel("Identifier:"));
    QLineEdit* groups[3];
    for (int i = 0; i < 3; ++i) {
        if (i) l->addWidget(new QLabel("-"));
        groups[i] = new QLineEdit;
        groups[i]->setObjectName(Q("group" + std::to_string(i + 1)));
        groups[i]->setMaxLength(8);
        l->addWidget(groups[i]);
    }
    auto* go = new QPushButton("Process");
    auto* cancel = new QPushButton("Cancel");
    go->setObjectName("process");
    l->addWidget(go);
    l->addWidget(cancel);
    // Pads the first `upto` groups. A text is written back just when padding changes it, so
    // repeated calls from focus changes do not disturb a group that is already complete.
    auto pad = [&groups](int upto) {
        for (int k = 0; k < upto; ++k) {
            const QString padded = Q(sguiapp::PadIdentifierGroup(groups[k]->text().toStdString()));
            if (padded != groups[k]->text()) groups[k]->setText(padded);
        }
    };
    // Needs a loop of its own: the lambda copies the array of pointers when it is connected, so
    // all three fields must exist by then.
    for (int i = 0; i < 3; ++i) {
        QLineEdit* e = groups[i];
        // textEdited reports the user's typing and not setText(), so neither the cleaning here nor
        // the padding can start this handler again or move the focus.
        QObject::connect(e, &QLineEdit::textEdited, &d, [=] {
            const std::string typed = e->text().toStdString();
            const std::string c = sguiapp::CleanIdentifierGroup(typed);
            if (Q(c) != e->text()) {
                // The caret stays where it was, one place further left for
                // each character dropped before it.
                const int caret = e->cursorPosition();
                const int kept_before =
                    int(sguiapp::CleanIdentifierGroup(e->text().left(caret).toStdString()).size());
                e->setText(Q(c));
                e->setCursorPosition(std::min(kept_before, int(c.size())));
            }
            // Four cleaned characters fill a group, and the focus moves on by itself. Filling
            // group 1 focuses group 2, whose focus filter then calls pad(1); filling group 3
            // focuses the Process button, which calls pad(3).
            if (c.size() == 4) {
                if (i < 2) {
                    groups[i + 1]->setFocus();
                    groups[i + 1]->selectAll();
                } else {
                    go->setFocus();
                }
            }
        });
    }
    // Moving on pads the groups before the one that gets the focus.
    new OnFocusIn(groups[1], [pad] { pad(1); });
    new OnFocusIn(groups[2], [pad] { pad(2); });
    new OnFocusIn(go, [pad] { pad(3); });
    QObject::connect(go, &QPushButton::clicked, &d, [&] {
        // Enter in a field can press the button without giving it the focus, so the focus filter
        // may not have padded the groups yet.
        pad(3);
        const std::string id = sguiapp::JoinIdentifier(groups[0]->text().toStdString(),
                                                       groups[1]->text().toStdString(),
                                                       groups[2]->text().toStdString());
        if (!id.empty() && process(id)) d.accept();
    });
    QObject::connect(cancel, &QPushButton::clicked, &d, &QDialog::reject);
    groups[0]->setFocus();
    d.exec();
}

namespace {

// The job list's own key: 'a' or 'A' selects every entry.
class SelectAllKey : public QObject {
public:
    explicit SelectAllKey(QListWidget* list) : QObject(list), list_(list) {
        list->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (watched == list_ && e->type() == QEvent::KeyPress) {
            auto* k = static_cast<QKeyEvent*>(e);
            // Shift is allowed so that both cases of the letter work. Other modifiers fall
            // through, which leaves Ctrl+A to the list's own handling.
            if (k->key() == Qt::Key_A && !(k->modifiers() & ~Qt::ShiftModifier)) {
                list_->selectAll();
                // Stops the key here; the list would otherwise use the letter to search for an
                // entry beginning with it and replace the selection.
                return true;
            }
        }
        return QObject::eventFilter(watched, e);
    }

private:
    QListWidget* list_;
};

// Requeue Job(s) From Done Directory(s): the dialog's parts, the done files
// it found and what its buttons do.
class RequeueDoneDialog {
public:
    // The order matters: LayOut() and Connect() use the widgets that MakeParts() creates, and the
    // target list is filled before any signal is connected. Target rows leave out the leading
    // Spreader inputs, so row = queue - spreader_inputs_; with two of them, row 0 is queue 2.
    RequeueDoneDialog(QWidget* parent, const RequeueDoneContext& c, int spreader_inputs, int source)
        : c_(c), book_(*c.book), spreader_inputs_(spreader_inputs), source_(source), d_(parent) {
        d_.setWindowTitle("Requeue Job(s) From Done Directory(s)");
        MakeParts();
        LayOut();
        for (int q = spreader_inputs_; q < book_.QueueCount(); ++q)
            targets_->addItem(Q(book_.targets[std::size_t(q)].name));
        cancel_->setEnabled(true);
        Connect();
    }
    // The first search runs here, after construction, so the lists are full before the dialog
    // appears.
    void Run() {
        Refill();
        jobs_->setFocus();
        d_.exec();
    }

private:
    void MakeParts() {
        folder_ = new QLineEdit;
        folder_->setReadOnly(true);
        subdirs_ = new QCheckBox("Include subdirectories");
        // Starts with the text last stored in the caller's context. No signal is connected yet, so
        // this does not start a search.
        filter_ = new QLineEdit(Q(*c_.filter));
        jobs_ = new QListWidget;
        jobs_->setSelectionMode(QAbstractItemView::ExtendedSelection);
        new SelectAllKey(jobs_);
        sources_ = new QListWidget;
        targets_ = new QListWidget;
        all_ = new QCheckBox("Source file(s) from all done folders");
        view_ = new QPushButton("&View");
        requeue_ = new QPushButton("&Requeue");
        cancel_ = new QPushButton("&Cancel");
        // Enter in the filter field therefore presses Requeue, which is how the command words
        // typed there get read.
        requeue_->setDefault(true);
        filter_->setObjectName("filter");
        jobs_->setObjectName("jobs");
        targets_->setObjectName("targets");
        requeue_->setObjectName("requeue");
        cancel_->setObjectName("cancel");
        sources_->setObjectName("sources");
        all_->setObjectName("all");
        folder_->setObjectName("folder");
    }

    void LayOut() {
        auto* l = new QVBoxLayout(&d_);
        l->addWidget(new QLabel("Source Folder:"));
        l->addWidget(folder_);
        l->addWidget(subdirs_);
        l->addWidget(new QLabel("Only show job names containing:"));
        l->addWidget(filter_);
        l->addWidget(new QLabel("Jobs to requeue"));
        l->addWidget(jobs_);
        l->addWidget(new QLabel("Job(s) originally from queue(s):"));
        l->addWidget(sources_);
        l->addWidget(new QLabel("Send job(s) to queue:"));
        l->addWidget(targets_);
        l->addWidget(all_);
        auto* row = new QHBoxLayout;
        row->addWidget(view_);
        row->addWidget(requeue_);
        row->addWidget(cancel_);
        l->addLayout(row);
    }

    void Connect() {
        // Fires for clear() as well as for typing, so clearing the filter from code also empties
        // the stored text and searches again.
        QObject::connect(filter_, &QLineEdit::textChanged, &d_, [this] {
            *c_.filter = filter_->text().toStdString();
            Refill();
        });
        QObject::connect(subdirs_, &QCheckBox::clicked, &d_, [this] { Refill(); });
        QObject::connect(all_, &QCheckBox::clicked, &d_, [this] { Refill(); });
        QObject::connect(cancel_, &QPushButton::clicked, &d_, &QDialog::reject);
        QObject::connect(view_, &QPushButton::clicked, &d_, [this] { View(); });
        // Choosing a source queue shows its done files. Mends a wrong source
        // queue: counting the queues with a done directory in table order
        // picked the wrong one when hidden ones, which are not listed, came
        // before it; the queue is taken from the entries as listed.
        QObject::connect(sources_, &QListWidget::currentRowChanged, &d_, [this](int row) {
            // Clearing and refilling the list changes its current row too; without the flag each
            // such change would start another search inside the running one.
            if (refilling_ || row < 0 || row >= int(listed_sources_.size())) return;
            if (listed_sources_[std::size_t(row)] == source_) return;
            source_ = listed_sources_[std::size_t(row)];
            Refill();
            // Refill() has rebuilt the list, so the chosen row is marked again. If this signals a
            // change, the handler stops at its comparison with source_.
            sources_->setCurrentRow(row);
        });
        QObject::connect(requeue_, &QPushButton::clicked, &d_, [this] { Requeue(); });
    }

    // The done files of the source queue, or of every done folder.
    void Refill() {
        refilling_ = true;
        found_.clear();
        jobs_->clear();
        const std::string f = filter_->text().toStdString();
        sources_->clear();
        listed_sources_.clear();
        if (!all_->isChecked())
            FindInSourceQueue(f);
        else
            FindInAllDoneFolders(f);
        for (const auto& p : found_)
            jobs_->addItem(Q(ShownDoneFile(p)));
        // Making the first row current also selects it, so View and Requeue have a job to act on
        // at once.
        if (jobs_->count()) jobs_->setCurrentRow(0);
        refilling_ = false;
    }

    // A job ticket of version 1 shows as its folder and its DISPLAYNAME;
    // any other file as its path.
    static std::string ShownDoneFile(const std::string& path) {
        if (!kxsup::JT_IsTicketFile(path.c_str()) || !kxsup::JT_IsTicketVersion(path.c_str(), 1))
            return path;
        std::string shown = path;
        kxsup::JobTicketEntry* jt = nullptr;
        if (kxsup::ReadJobTicket(&jt, path.c_str()) == 0)
            if (const char* name = kxsup::JT_GetStringEntry(&jt, "DISPLAYNAME"))
                shown = std::filesystem::path(path).parent_path().string() + "/" + name;
        kxsup::JT_FreeTicket(&jt);
        return shown;
    }

    void FindInSourceQueue(const std::string& f) {
        // Any other setting leaves the job and source lists empty.
        if (book_.targets[std::size_t(source_)].after_completion != -2) return;
        const std::string dir = sguiapp::DoneDirectory(book_, source_);
        folder_->setText(Q(dir));
        sources_->addItem(Q(book_.targets[std::size_t(source_)].name));
        listed_sources_.push_back(source_);
        sources_->setCurrentRow(0);
        sguiapp::FindDoneFiles(dir, subdirs_->isChecked(), f, found_);
        // Offers the queue the jobs came from as the target. The subtraction cannot go below 0,
        // since source_ is never one of the leading Spreader inputs.
        targets_->setCurrentRow(source_ - spreader_inputs_);
    }

    void FindInAllDoneFolders(const std::string& f) {
        // Queues may share a done directory. Each is listed as a source, but a directory is
        // searched once, or its files would appear twice. The comparison is by text, so two
        // spellings of one path count as two.
        std::vector<std::string> searched;
        for (int q = 0; q < book_.QueueCount(); ++q) {
            const auto& t = book_.targets[std::size_t(q)];
            if (t.hidden || sguiapp::IsSpreaderQueue(book_, q) || t.after_completion != -2)
                continue;
            sources_->addItem(Q(t.name));
            listed_sources_.push_back(q);
            if (q == source_) sources_->setCurrentRow(sources_->count() - 1);
            const std::string dir = sguiapp::DoneDirectory(book_, q);
            if (std::find(searched.begin(), searched.end(), dir) != searched.end()) continue;
            searched.push_back(dir);
            // The same vector goes to each call; the loop counts on the files being added to it.
            sguiapp::FindDoneFiles(dir, subdirs_->isChecked(), f, found_);
        }
    }

    // Works on exactly one job; none and several each get their own message. The viewer is chosen
    // by the queue the file belongs to, not by the selected target, and an empty command means
    // there is no viewer to start.
    void View() {
        const auto sel = jobs_->selectedItems();
        if (sel.size() != 1) {
            plat::message_box(
                sel.empty() ? "File not found.\r\n\r\nFailed to view file.\r\n\r\nPlease enter a "
                              "unique file name."
                            : "The file name identifier given has found multiple jobs.\r\n\r\n"
                              "Failed to view file.\r\n\r\nPlease enter a unique file name.",
                sgui::Identity().caption, plat::kMbOk | plat::kMbIconInformation);
            return;
        }
        const std::string path = found_.at(std::size_t(jobs_->row(sel[0])));
        auto argv = sguiapp::ViewerCommand(book_, sguiapp::FindQueueOfDoneFile(book_, path), path);
        if (argv.empty()) {
            plat::message_box(sguiapp::kNoViewerText, sgui::Identity().caption,
                              plat::kMbOk | plat::kMbIconError);
            return;
        }
        c_.launch(argv);
    }

    // The lock, unlock and exit words typed into the filter; true when the
    // filter held one.
    bool TakeFilterCommand() {
        switch (sguiapp::ApplyFilterCommand(filter_->text().toStdString(), *c_.locked)) {
        case sguiapp::FilterCommand::Locked:
            cancel_->setEnabled(false);
            filter_->clear();
            return true;
        case sguiapp::FilterCommand::Unlocked:
            cancel_->setEnabled(true);
            filter_->clear();
            return true;
        case sguiapp::FilterCommand::Exit:
            filter_->clear();
            d_.accept();
            return true;
        case sguiapp::FilterCommand::None:
            break;
        }
        return false;
    }

    void Requeue() {
        // Must come first: a command word in the filter uses up the press, and no job may be sent
        // for it.
        if (TakeFilterCommand()) return;
        const int target = targets_->currentRow() + spreader_inputs_;
        std::error_code ec;
        // Mends a wrong target: with no queue selected the row is -1, which
        // names the entry before the first listed queue (a Spreader input
        // queue, or none at all); it is taken as a queue without a valid
        // directory.
        if (targets_->currentRow() < 0 ||
            !std::filesystem::is_directory(sguiapp::HotDirectory(book_, target), ec)) {
            plat::message_box("The selected queue has an invalid directory.  Jobs cannot be "
                              "copied into this queue.",
                              sgui::Identity().caption, plat::kMbOk | plat::kMbIconInformation);
            return;
        }
        bool sent = false;
        for (int r = 0; r < jobs_->count(); ++r) {
            if (!jobs_->item(r)->isSelected()) continue;
            const std::string path = found_.at(std::size_t(r));
            // Declining skips this one job and goes on to the next. If every job is declined,
            // nothing is sent and the dialog stays open.
            if (!ConfirmQueueChange(path, target)) continue;
            c_.send(target, path);
            sent = true;
            filter_->setFocus();
        }
        if (sent) d_.accept();
    }

    // A job put into another queue than the one it came from is requeued
    // only when the operator agrees.
    bool ConfirmQueueChange(const std::string& path, int target) {
        const int from = sguiapp::FindQueueOfDoneFile(book_, path);
        // Requeuing into the job's own queue returns true here without a question.
        return from == target ||
               plat::message_box(
                   "Warning: Requeue task mis-match!\r\n\r\nFile: \"" + path +
                       "\" \r\n\r\nThe new queue \"" + book_.targets[std::size_t(target)].name +
                       "\" may have different settings than previously output "
                       "for \"" +
                       book_.targets[std::size_t(from)].name + "\" .\r\n\r\nRequeue this Job?",
                   sgui::Identity().caption, plat::kMbYesNo | plat::kMbIconWarning) == plat::kIdYes;
    }

    // Held by reference, so the context must outlive the dialog. The filter text and the lock
    // state are written through its pointers and so are still there after the dialog has gone.
    const RequeueDoneContext& c_;
    const sgui::QueueBook& book_;
    int spreader_inputs_;
    int source_;
    QDialog d_;
    QLineEdit* folder_ = nullptr;
    QCheckBox* subdirs_ = nullptr;
    QLineEdit* filter_ = nullptr;
    QListWidget* jobs_ = nullptr;
    QListWidget* sources_ = nullptr;
    QListWidget* targets_ = nullptr;
    QCheckBox* all_ = nullptr;
    QPushButton* view_ = nullptr;
    QPushButton* requeue_ = nullptr;
    QPushButton* cancel_ = nullptr;
    // Full paths, one for each row of jobs_ and in the same order; the row text may show a
    // ticket's name instead.
    std::vector<std::string> found_;
    // The queue of each line of the source list.
    std::vector<int> listed_sources_;
    // True while Refill() changes the lists, so that the source list's handler ignores those
    // changes.
    bool refilling_ = false;
};

} // namespace

// Counts the Spreader queues at the front of the table, then raises the starting queue to the
// first one after them. With two of them, queue 0 or -1 becomes 2 and queue 5 stays 5. If no queue
// follows, the raised number equals the queue count; a number that is not a valid queue gives a
// beep and no dialog.
void RunRequeueDoneDialog(QWidget* parent, const RequeueDoneContext& c) {
    const sgui::QueueBook& book = *c.book;
    int spreader_inputs = 0;
    while (spreader_inputs < book.QueueCount() && sguiapp::IsSpreaderQueue(book, spreader_inputs))
        ++spreader_inputs;
    const int source = std::max(c.queue, spreader_inputs);
    if (!book.ValidQueue(source)) {
        plat::message_beep(0);
        return;
    }
    RequeueDoneDialog(parent, c, spreader_inputs, source).Run();
}

// Returns null without a window for an unknown job or a state outside 0 to 7. Otherwise the window
// stays up after the call, and the returned pointer is good just until it closes. The texts are
// taken once and do not follow later changes. `book` must outlive the window, because the requeue
// button looks the job up again.
QWidget* ShowCompletionSummary(const sgui::QueueBook& book, int32_t job_id,
                               const std::function<void(int32_t job_id)>& requeue) {
    const sgui::QEntry* job = book.FindJobRecord(job_id);
    if (!job || job->state < 0 || job->state > 7) return nullptr;
    auto* d = new QDialog(nullptr);
    d->setAttribute(Qt::WA_DeleteOnClose);
    // CloseCompletionSummaries() finds these windows by this exact title, so the two texts must
    // change together.
    d->setWindowTitle("Process Completion Summary");
    d->setObjectName("Process Completion Summary");
    auto* g = new QGridLayout(d);
    // At least one row is shown, even when the queue reports no processes.
    const int processes = std::max(1, book.ProcessCount(job->target));
    const auto& queue = book.targets[std::size_t(job->target)];
    g->addWidget(new QLabel("Job"), 0, 0);
    g->addWidget(new QLabel(Q(job->name)), 0, 1);
    g->addWidget(new QLabel(Q(queue.name)), 1, 1);
    g->addWidget(new QLabel("Directory:"), 2, 0);
    g->addWidget(new QLabel(Q(queue.hot_dir)), 2, 1);
    int row = 3;
    const bool series = sguiapp::QueueRunsSeriesGroup(book, job->target);
    if (processes > 1) {
        g->addWidget(new QLabel(series ? "Processes run in series" : "Processes run in parallel"),
                     row++, 0, 1, 2);
        if (series) {
            std::string name;
            sgui::GetProcessName(book, job->target, job->current_process, name);
            g->addWidget(new QLabel("Next Process:"), row, 0);
            // current_process counts from 0 and is shown from 1, so 1 reads as "2 (name)". `row`
            // moves on with the last widget of a line, which keeps label and value on the same
            // one.
            g->addWidget(
                new QLabel(Q(std::to_string(job->current_process + 1) + " (" + name + ")")), row++,
                1);
        }
    }
    for (int p = 0; p < processes && p < sgui::kProcessesPerJob; ++p) {
        std::string name;
        sgui::GetProcessName(book, job->target, p, name);
        const sguiapp::CompletionText done = sguiapp::ProcessCompletionText(book, *job, p);
        auto* label = new QLabel(Q(done.text));
        label->setObjectName(Q("completion" + std::to_string(p)));
        // The process's completion icon, beside its text (none without one).
        auto* icon = new QLabel;
        icon->setObjectName(Q("icon" + std::to_string(p)));
        // The size is fixed even without a picture, so the column keeps its width.
        icon->setFixedSize(16, 16);
        if (const QPixmap& pm = CompletionIcon(done.icon); !pm.isNull()) icon->setPixmap(pm);
        g->addWidget(new QPushButton(Q(name)), row, 0);
        g->addWidget(label, row, 1);
        g->addWidget(icon, row++, 2);
    }
    auto* again = new QPushButton("Requeue This Job");
    auto* ok = new QPushButton("OK");
    const bool held = job->state == 0 || job->state == 1 || job->state == 7;
    // An active job can never be requeued here. The states 0, 1 and 7 block it too unless the
    // queue runs its processes in series: state 1 gives an enabled button in a series queue and a
    // greyed one otherwise.
    again->setEnabled(job->state != sgui::JOB_ACTIVE && (series || !held));
    g->addWidget(again, row, 0);
    g->addWidget(ok, row, 1);
    const sgui::QueueBook* b = &book;
    // Keeps the id instead of the record pointer: the window can stay open for long, and the job
    // may have left the book by the time the button is pressed. `requeue` is copied, since the
    // caller's reference ends with the call.
    QObject::connect(again, &QPushButton::clicked, d, [d, b, job_id, requeue] {
        if (b->FindJobRecord(job_id))
            requeue(job_id);
        else
            plat::message_box("The job selected cannot be requeued.  It is no longer listed in "
                              "the queues.",
                              "Requeue Job", plat::kMbOk | plat::kMbIconError);
        d->close();
    });
    QObject::connect(ok, &QPushButton::clicked, d, &QDialog::close);
    d->show();
    return d;
}

// Deletes the windows at once instead of waiting for the event loop, so none of their buttons can
// use the book afterwards. The list of top-level widgets is a copy, so deleting during the loop is
// fine. Do not call this from a summary's own button, which would be destroyed while its signal is
// still running.
void CloseCompletionSummaries() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->windowTitle() == "Process Completion Summary") delete w;
}

} // namespace sguiapp_ui
