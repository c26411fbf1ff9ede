// previewd: keeps the view, proof and ink-duct copies of a tree of
// high-resolution page images up to date, for ever.
#include <string>
#include <vector>

#include "Daemon.h"
#include "lowres/LowRes.h"
#include "lowres/LowResGen.h"
#include "lowres/LrgLog.h"
#include "pixio2/PixIO2.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/version.h"

PLAT_VERSION_INFO(PLAT_VERSION_TEXT("040904B0", "CompanyName", "Vandrel")
                      PLAT_VERSION_TEXT("040904B0", "FileDescription", "Low Res Generator Daemon")
                          PLAT_VERSION_TEXT("040904B0", "FileVersion", "2.1.0.4"));

int main(int argc, char** argv) {
    LowResNS::initLogFile("previewdaemon.log");
    // The image library behaves as the daemon's own copy of it does.
    PixIO2SetLowResMode(1);
    LowResNS::logmess("***************");
    if (!previewd::process_args(std::vector<std::string>(argv + 1, argv + argc))) return -1;
    if (const int status = previewd::configure_rip(); status != 0) return status;
    previewd::read_ini_file(previewd::IniFilePath(plat::current_program_path()));
    LowResNS::logmess("***************");

    LowResNS::SetLowResGen(LowResNS::low_res_gen);
    LowResNS::UseJobProgress(false);
    for (;;) {
        previewd::rip_dir(previewd::psbitmapsdir);
        plat::sleep_ms(previewd::ScanPauseMs());
    }
}
