#pragma once
// The operator dialogs 102 (health check) and 104 (queue change) on Qt
// Widgets: a modal, top-most dialog centred in the screen's work area whose
// buttons end it with their identifiers (1, 2, 7 or 1).
#include <QDialog>

#include "ptengine.h"

class PtOperatorDialogWindow : public QDialog {
public:
    explicit PtOperatorDialogWindow(const PtDialogSpec& spec, QWidget* parent = nullptr);

protected:
    void showEvent(QShowEvent* event) override;
};

// Makes the engine requests show their dialogs here while a QApplication
// exists (from any thread); without one they stay message boxes.
void PtInstallOperatorDialogs();
void PtRemoveOperatorDialogs();
