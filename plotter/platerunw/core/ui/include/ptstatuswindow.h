#pragma once
// The driver's status window for runs without a parent (comms ids 0xFFFF
// and 0xFFFF): a modeless "PLATERUNW Status" dialog with one text, shown
// top-most and centred in the screen's work area. Installing it makes the
// status texts of the message fronts appear in it; a class 0 code 2 message
// closes it. Without a display the texts stay in the log.
class QWidget;

// Installs the window as the status sink (needs a QApplication).
void PtInstallStatusWindow();
void PtRemoveStatusWindow();
// The window while it is shown, else null (for tests).
QWidget* PtStatusWindow();
// Centres a window in the screen's work area without resizing it.
void CentreWindow(QWidget* window);
