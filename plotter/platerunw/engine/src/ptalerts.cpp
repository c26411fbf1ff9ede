// Operator alerts: the health check the engine asks for and the cassette
// that does not match the job. While the operator's answer is carried out
// the comms ids are 0xFFFF, so that status texts go to the program's own
// status window; they are restored on every path.
#include <atomic>
#include <cstdio>

#include "platform/host_name.h"
#include "platform/module.h"
#include "platform/notify.h"
#include "ptengine.h"
#include "ptengine_private.h"
#include "ptscsi.h"
#include "pttexts.h"

using ptengine::logl;

namespace {

// Shows the operator one of two numbered dialogs and turns the answer into an engine command or a
// return code. The dialogs' text and button ids come from one layout function, and a routine
// installed in g_dialog takes the place of the message box. The health check sends diagnostic page
// 133 with a parameter chosen by the answer. The cassette check compares the loaded id with the
// job's and reports a mismatch through a flag and, for automatic queue changes, code 2044. Both
// paths signal that manual input is needed before their dialog opens.
std::atomic<PtOperatorDialog> g_dialog{nullptr};

} // namespace

// The notifier's form of a dialog: Yes, No and Cancel stand for the health
// check's three buttons.
int PtOperatorDialogBox(int number) {
    PtDialogLayout layout;
    if (!PtOperatorDialogLayout(number, &layout)) return 0;
    if (number == kPtDialogHealthCheck) {
        const std::string text = layout.text + "\n" + layout.detail +
                                 "\n\nYes: Do It Now   No: Ignore   Cancel: Remind Me Later";
        // The third button is the default, so pressing Enter means Cancel, answer 2, which agrees
        // with default_id in the layout. The three returns below use the layout's button ids, so
        // callers need not know which form of dialog was shown.
        const int answer = plat::message_box(
            text, layout.caption, plat::kMbYesNoCancel | plat::kMbDefButton3 | plat::kMbTopmost);
        if (answer == plat::kIdYes) return 1;
        if (answer == plat::kIdNo) return 7;
        return 2;
    }
    plat::message_box(layout.text, layout.caption, plat::kMbOk | plat::kMbTopmost);
    return 1;
}

namespace {

void status(int cls, int code, const std::string& text, const std::string& second = "") {
    ptSendParentStatus(cls, code, 0, text.c_str(), second.c_str());
}

std::string finished_text() {
    return PtText(21, "Process Finished", "ID_PLATERUN_END_MSG");
}

} // namespace

// The layout is cleared before it is filled, so nothing of an earlier dialog remains in it. An
// unknown number returns false, with just the caption set.
bool PtOperatorDialogLayout(int number, PtDialogLayout* layout) {
    if (!layout) return false;
    *layout = PtDialogLayout{};
    layout->caption = "PlaterunW";
    if (number == kPtDialogHealthCheck) {
        layout->text = "\nEngine Health Check is now due.";
        layout->detail =
            "You may be asked to remove media if you click \"Do It Now\".\nIn this case do not "
            "replace the media until you are prompted to do so.\n\nDepending on the "
            "configuration this may take more than 20 minutes to complete.";
        layout->buttons[0] = {"Do It Now", 1};
        layout->buttons[1] = {"Remind Me Later", 2};
        layout->buttons[2] = {"Ignore", 7};
        layout->button_count = 3;
        layout->default_id = 2;
        return true;
    }
    if (number == kPtDialogQueueChange) {
        layout->text = "The cassette ID does not match the requested id.\n\nYou may need to change "
                       "the pin bar to match your cassette.";
        layout->buttons[0] = {"OK", 1};
        layout->button_count = 1;
        layout->default_id = 1;
        return true;
    }
    return false;
}

// Returns the routine that was installed before, so a caller can put it back later; null brings
// back the message box.
PtOperatorDialog PtSetOperatorDialog(PtOperatorDialog dialog) {
    return g_dialog.exchange(dialog);
}

int PtShowOperatorDialog(int number) {
    // The pointer is loaded once and that copy is both tested and called, so a change from another
    // thread cannot turn it null in between.
    if (const PtOperatorDialog dialog = g_dialog.load()) return dialog(number);
    return PtOperatorDialogBox(number);
}

// A host name that cannot be used is logged and leaves the second text empty; the message is sent
// all the same.
void SignalManualInput() {
    std::string second;
    const std::string name = plat::computer_name();
    // The name is had into 16 characters: a longer one cannot be had.
    if (name.empty() || name.size() > 15)
        logl(0, "SignalManualInput Failed to get computerName");
    else
        second = "on " + name;
    const std::string text = PtText(24, "PlaterunW: Manual Input Required",
                                    "ID_PLATERUN_INPUT_REQUIRED", "SignalManualInput");
    ptSendParentMessage(0, 89, 0, text.c_str(), second.c_str());
}

// The return value is 0 whatever the operator chose; the choice itself comes back through answer,
// which may be null.
uint32_t GetUserHealthResponse(int* answer) {
    PtLogLibraryDialog("GetUserHealthResponse", "Health Check");
    const int a = PtShowOperatorDialog(kPtDialogHealthCheck);
    if (answer) *answer = a;
    return 0;
}

uint32_t DoPlotterHealthCheck(const PtRunParams& run) {
    SignalManualInput();
    uint16_t parent = 0, own = 0;
    // The ids are read before the branch that overwrites them, because they are put back at the
    // end whichever answer was given.
    GetCommsIds(&parent, &own);
    int answer = 0;
    (void)GetUserHealthResponse(&answer);
    uint32_t rc = 0;
    uint8_t parameter = 1;
    // Both 1 and 6 count as "Do It Now" and lead to parameter 5. Answer 2 sends 2, and anything
    // else, such as 7 for Ignore or 0 for an unknown dialog, sends 1.
    if (answer == 1 || answer == 6) {
        parameter = 5;
        SetCommsIds(0xFFFF, 0xFFFF);
        rc = waitForPlotter(run, kPtWaitBusy | kPtWaitCover | kPtWaitPlateOff);
        // The diagnostic goes out after a successful wait; otherwise the wait's code is kept and
        // returned.
        if (rc == 0) {
            status(0, 20, PtText(5, "Plotter Busy", "ID_PLATERUN_PLOTTER_BUSY"));
            rc = ptSendDiagnostic(133, parameter, false);
        }
    } else {
        parameter = answer == 2 ? 2 : 1;
        rc = ptSendDiagnostic(133, parameter, false);
    }
    // Sent before the ids are restored, so this text still goes to the program's own status
    // window, while the blank message 20 below follows the restored ids.
    if (parameter == 5) status(0, 2, finished_text());
    SetCommsIds(parent, own);
    ptSendParentMessage(0, 20, 0, " ", "");
    return rc;
}

uint32_t DoAlertQueueChange() {
    SignalManualInput();
    PtLogLibraryDialog("DoAlertQueueChange", "Queue Change");
    (void)PtShowOperatorDialog(kPtDialogQueueChange);
    return 0;
}

// The two flags are independent: the alert alone ends in 0, while the automatic change also sends
// the loaded id as status 93 and returns 2044, with or without an alert.
uint32_t DoQueueChange(const PtRunParams& run, const AutoloaderState& state) {
    char id[32];
    std::snprintf(id, sizeof id, "id=%d", state.byte);
    status(0, 20, PtText(8, "Change cassette", "ID_PLATERUN_CHANGE_CASSETTE"), id);
    if (run.flags & kPtRunAlertChangeQueue) (void)DoAlertQueueChange();
    if (run.flags & kPtRunAutoChangeQueue) {
        char loaded[16];
        std::snprintf(loaded, sizeof loaded, "%d", state.byte);
        status(3, 93, loaded);
        return 2044;
    }
    return 0;
}

// A job cassette of -1 accepts whatever is loaded. With job cassette 2 and id 3 loaded, matches
// becomes 0 and the result is 2044 or 0 depending on the flags, so a result of 0 alone does not
// prove a match.
uint32_t CheckCassette(const PtRunParams& run, const AutoloaderState& state, int* matches) {
    if (matches) *matches = 1;
    if (run.cassette == -1 || run.cassette == static_cast<int32_t>(state.byte)) return 0;
    if (matches) *matches = 0;
    return DoQueueChange(run, state);
}
