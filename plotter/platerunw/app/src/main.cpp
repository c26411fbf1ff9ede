// PlaterunW: exposes one job on the SCSI plate engine, or runs one engine
// request, as its command line says.
#include <string>
#include <vector>

#include "platform/module_path.h"
#include "ptrun.h"

int main(int argc, char** argv) {
    prun::SetPlotHomeFromProgram(plat::module_path_of(reinterpret_cast<const void*>(&main)));
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    prun::InstallEngineRequests();
    prun::InstallLayout();
    return prun::RunPlaterun(arguments);
}
