#pragma once
// The program's icon: the OEM icon named by "oemconfig.ini" beside the
// executable, else the program's icon resource ":/icons/<iconId>" (Qt's
// resource system), else none (a null icon). An iconId of 0xFFFFFFFF asks
// for the OEM icon only.
#include <QIcon>

QIcon KxLoadAppIcon(unsigned iconId);
