// PlaterunW: exposes one job on the SCSI plate engine, or runs one engine
// request, as its command line says.
#include "platform/module_path.h"
#include "ptcore.h"
#include "ptmainloop.h"
#include "ptrun.h"

int main(int argc, char** argv) {
    prun::SetPlotHomeFromProgram(plat::module_path_of(reinterpret_cast<const void*>(&main)));
    prun::InstallEngineRequests();
    prun::InstallLayout();
    // The shared libraries in the forms this program was built with.
    PtUseDriverLibraryForms();
    return PtRunPlaterunMain(argc, argv);
}
