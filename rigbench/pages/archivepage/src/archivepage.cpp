// The archive plug-in's exports.
#include "ArchivePage.h"

RIGBENCH_DECLARE_TEST(archivepage::CarchivepagePage)
