#pragma once
// The editor's windows on Qt Widgets: the Queue Configuration window, the
// queue dialog ("Overview") with its property pages, the Spreader input
// queue dialog and the queue choice dialog. Each shows a model of
// spoolcfg (queue_list.h, queue_pages.h, spreader_dialog.h) and forwards
// input to it; the model's checks decide whether a dialog closes.
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QTimer>
#include <array>
#include <map>
#include <memory>

#include "spoolcfg/command_line.h"
#include "spoolcfg/queue_list.h"
#include "spoolcfg/queue_pages.h"
#include "spoolcfg/spreader_dialog.h"

class QLineEdit;
class QCheckBox;
class QComboBox;
class QRadioButton;

namespace editor_ui {

// What the image of a queue line shows: the queue's own icon file, the
// process it runs (none, a group in parallel or in series, a program) or,
// in the Spreader list, the input-queue image.
enum class LineIcon { Own, NoProcess, GroupParallel, GroupSeries, Program, InputQueue };
LineIcon OutputLineIcon(const spoolcfg::DataSet& data, const spoolcfg::OutputQueue& queue);
// The image of a line: a picture file that Qt reads shows itself (the own
// icon file, or a program that is one); a program file shows the default
// program image; the other kinds are fixed images.
QIcon LineImage(const spoolcfg::DataSet& data, const spoolcfg::OutputQueue* queue, LineIcon kind);
// A line's text fitted to `width` pixels with an ellipsis: an absolute path
// keeps its start and its last part, other texts their start.
QString FitLineText(const QString& text, const QFontMetrics& metrics, int width);
// Empties the icon file of every output queue whose file gives no icon.
void DropUnusableIcons(spoolcfg::DataSet& data);

// The rows of both queue lists: the 32 x 32 image at the left (blended when
// selected), the fitted text 4 pixels to its right, a focus frame around a
// selected or current line; a row is the font's height plus 1, at least 33.
class QueueRowDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static constexpr int kImage = 32;
    static constexpr int kMinRow = 33;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// "Queue Configuration": both queue lists and their buttons.
class QueueConfigWindow : public QDialog {
public:
    explicit QueueConfigWindow(spoolcfg::DataSet& data, QWidget* parent = nullptr);
    ~QueueConfigWindow() override;

    QListWidget* outputList() const { return outputs_; }
    QListWidget* spreaderList() const { return spreaders_; }
    QPushButton* button(const char* name) const;
    spoolcfg::QueueListModel& model() { return model_; }

    void refresh();
    void accept() override;
    // Asked by the session manager before logging off: the question, then
    // OK on Yes.
    bool queryEndSession();
    // The session is ending: the notice, the question of queryEndSession,
    // and the window closes whatever the answer (Yes has saved through OK,
    // No saves nothing). Returns the answer: whether the session may end.
    bool endSession();

private:
    QWidget* buildSpreaderGroup();
    QWidget* buildOutputGroup();
    QLayout* buildBottomRow();
    void connectLists();
    void connectOutputButtons();
    void connectSpreaderButtons();
    void connectSettingsButtons();
    // Opens the one line selected in `list`; tells `noSelection` otherwise.
    void editSelected(QListWidget* list, const char* noSelection,
                      bool (QueueConfigWindow::*open)(int));
    void refreshButtons();
    void clicked(spoolcfg::ListFocus focus);
    std::vector<int> selected(QListWidget* list) const;
    void refreshOutputLine(int line);
    bool openQueue(int index);
    bool openSpreader(int index);

    spoolcfg::DataSet& data_;
    spoolcfg::QueueListModel model_;
    QListWidget* outputs_;
    QListWidget* spreaders_;
    spoolcfg::ListFocus focus_ = spoolcfg::ListFocus::None;
    std::map<std::string, QPushButton*> buttons_;
};

// The queue dialog: the name and one summary line per page.
class QueueDialog : public QDialog {
public:
    enum Line { Inputs, Thumbnails, JobSettings, Processes, Instructions, CleanUp, Resources };

    QueueDialog(spoolcfg::DataSet& data, int index, QWidget* parent = nullptr);

    spoolcfg::QueueDialogModel& model() { return model_; }
    QLineEdit* nameField() const { return name_; }
    // A summary line as built, and as shown: the Inputs, Thumbnail Images,
    // Processes, Process instructions and Clean-Up lines are fitted to the
    // line's width (FitLineText for each of their lines).
    QString lineText(Line line) const { return texts_[line]; }
    QString shownText(Line line) const { return lines_[line]->text(); }
    // The image beside a summary line; null for none.
    QIcon lineImage(Line line) const { return images_[line]; }
    QPushButton* changeButton(Line line) const { return changes_[line]; }

    void refresh();
    void openPage(Line line);
    void accept() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static bool Fitted(Line line) { return line != JobSettings && line != Resources; }
    void showLine(Line line);
    spoolcfg::DataSet& data_;
    spoolcfg::QueueDialogModel model_;
    QLineEdit* name_;
    std::array<QString, 7> texts_{};
    std::array<QLabel*, 7> lines_{};
    std::array<QLabel*, 7> imageLabels_{};
    std::array<QIcon, 7> images_{};
    std::array<QPushButton*, 7> changes_{};
};

// The pages run their models: each returns after OK passed or Cancel.
void RunIdentityPage(spoolcfg::DataSet& data, spoolcfg::OutputQueue& work, QWidget* parent);
void RunInputsPage(spoolcfg::DataSet& data, spoolcfg::OutputQueue& work, QWidget* parent);
void RunThumbnailPage(spoolcfg::DataSet& data, spoolcfg::OutputQueue& work, int index,
                      QWidget* parent);
void RunJobSettingsPage(spoolcfg::DataSet& data, spoolcfg::OutputQueue& work, int index,
                        QWidget* parent);
void RunMultiJobPage(spoolcfg::DataSet& data, spoolcfg::OutputQueue& jobPage, int index,
                     QWidget* parent);
void RunCleanUpPage(spoolcfg::DataSet& data, spoolcfg::OutputQueue& work, int index,
                    QWidget* parent);
void RunProcessesPage(spoolcfg::DataSet& data, spoolcfg::OutputQueue& work, QWidget* parent);
void RunInstructionsPage(spoolcfg::DataSet& data, spoolcfg::OutputQueue& work, QWidget* parent);

// The Processes page, kept as a class for its 250 ms watch of
// "CommandLine.cfg". The chooser buttons ask for a file and hand it to
// chooseProgram / chooseIcon.
class ProcessesDialog : public QDialog {
public:
    ProcessesDialog(spoolcfg::DataSet& data, spoolcfg::OutputQueue& work,
                    QWidget* parent = nullptr);
    spoolcfg::ProcessesPage& page() { return page_; }
    spoolcfg::CommandLineParams& params() { return params_; }
    QLineEdit* pathField() const { return path_; }
    QListWidget* paramsList() const { return paramList_; }
    QLabel* processImage() const { return image_; }
    QPushButton* button(const char* name) const;
    QCheckBox* box(const char* name) const;

    // "Browse": the chosen program, in double quotes, becomes the current
    // process's path with no arguments.
    void chooseProgram(const QString& file);
    // "Icon": the chosen file becomes the current process's icon file; a
    // file that holds no picture is told and the default image shows.
    void chooseIcon(const QString& file);
    // The 250 ms tick: reads the parameter file again when it changed.
    void watchTick();
    // The image the page shows for the current process.
    QIcon currentImage() const;
    void accept() override;
    // Shows the current process and the page's control states. A tick of a
    // box keeps the path edit as typed (`rewritePath` false): only a move,
    // a commit or a choice shows the process's stored path again. The
    // parameter file is ensured and read with a path shown, when
    // `rewritePath` or `readParams` is set (or no file was read yet).
    void refresh(bool rewritePath = true, bool readParams = false);

private:
    void createControls();
    QWidget* buildControlGroup();
    QWidget* buildProcessGroup();
    QWidget* buildAllProcessesGroup();
    QWidget* buildLaunchGroup();
    void connectProcessSteps();
    void connectQueueChoices();
    void connectFileChoices();
    void take(); // the path edit and the selected parameters into the page
    void fillParams();
    void refreshFlags();
    void showRefusal();

    spoolcfg::DataSet& data_;
    spoolcfg::ProcessesPage page_;
    spoolcfg::CommandLineParams params_;
    QLineEdit* path_;
    QLineEdit* launch_;
    QListWidget* paramList_;
    QLabel* image_;
    QComboBox* priority_;
    QComboBox* showWindow_;
    QRadioButton* parallel_;
    QRadioButton* series_;
    std::map<std::string, QPushButton*> buttons_;
    std::map<std::string, QCheckBox*> boxes_;
    QTimer watch_;
    bool refused_ = false;    // the shown path was refused: no icon
    bool paramsRead_ = false; // the parameter file has been read
};

// The Process Instructions page, kept as a class for its 102 ms poll.
class InstructionsDialog : public QDialog {
public:
    InstructionsDialog(spoolcfg::DataSet& data, spoolcfg::OutputQueue& work,
                       QWidget* parent = nullptr);
    spoolcfg::ProcessInstructionsPage& page() { return page_; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* editButton() const { return edit_; }
    QLineEdit* paramsField() const { return params_; }
    QLineEdit* utilityField() const { return utility_; }
    QRadioButton* fileRadio() const { return file_; }
    void startUtility();
    void accept() override;
    void refreshStates();

private:
    spoolcfg::ProcessInstructionsPage page_;
    QLineEdit* params_;
    QLineEdit* utility_;
    QRadioButton* file_;
    QRadioButton* list_;
    QPushButton* browse_;
    QPushButton* select_;
    QPushButton* edit_;
    QPushButton* ok_;
    QPushButton* cancel_;
    QTimer poll_;
};

// The Spreader input queue dialog.
class SpreaderDialog : public QDialog {
public:
    SpreaderDialog(spoolcfg::DataSet& data, int index, QWidget* parent = nullptr);
    ~SpreaderDialog() override;
    spoolcfg::SpreaderDialogModel& model() { return model_; }
    void accept() override;

private:
    void fillMembers();
    void rulesToModel();
    void rulesFromModel();
    spoolcfg::DataSet& data_;
    spoolcfg::SpreaderDialogModel model_;
    QLineEdit* name_;
    QLineEdit* hotDir_;
    QCheckBox* subdirs_;
    QComboBox* idRule_;
    QComboBox* outputRule_;
    QComboBox* reassignRule_;
    QLineEdit* hours_;
    QLineEdit* minutes_;
    QLineEdit* split_;
    QListWidget* members_;
    QLineEdit* copies_;
    QComboBox* priority_;
    QCheckBox* enabled_;
    bool filling_ = false;
};

// "Choose a Queue": the chosen output queue's index, or -1.
int ChooseQueue(const spoolcfg::DataSet& data, QWidget* parent);

} // namespace editor_ui
