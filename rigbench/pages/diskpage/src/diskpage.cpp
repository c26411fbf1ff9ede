// The disk profile plug-in's exports.
#include "DiskPage.h"

RIGBENCH_DECLARE_TEST(diskpage::CdiskpagePage)
