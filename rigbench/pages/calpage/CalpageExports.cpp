// The plug-in's exports: GetTest makes the calibration frame page.
#include "CalpageUi.h"

RIGBENCH_DECLARE_TEST(calpage::CcalpageFrame)
