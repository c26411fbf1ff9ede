// The plug-in's exports: GetTest makes the sound controls page.
#include "SoundPage.h"

RIGBENCH_DECLARE_TEST(soundpage::CsoundpagePage)
