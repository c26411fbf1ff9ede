// previewjob: makes the low-res copies of one high-res file for the spool
// engine, which starts it with -fl, -id, -pid and -pr.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Job.h"
#include "KxMessageQueue.h"
#include "lowres/LowRes.h"
#include "lowres/LowResGen.h"
#include "lowres/LrgLog.h"
#include "lowres/PixKx.h"

namespace {

// The status callback that genlow hands on: called at the first status
// call of an image, it starts the progress report.
int ImageStarts() {
    previewjob::StartProgress();
    return 0;
}

void StoreProgress(int percent) {
    previewjob::SetProgress(percent, false);
}

bool Aborted() {
    return previewjob::aborted;
}

void Console(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    using namespace previewjob;
    PixKxNS::KxImageHandOnDebugFn(true);
    if (argc < 2) {
        SendReport(0, 0, 0, 0, "LRG: No Executable Filename", "");
        return -1;
    }
    Arguments args;
    std::string error, warning;
    if (ParseArguments(std::vector<std::string>(argv + 1, argv + argc), args, error, warning) !=
        0) {
        SendReport(1, 2005, 0, 0, error, "");
        return -1;
    }
    if (!warning.empty()) SendReport(1, 2005, 0, 0, warning, "");

    // The log's faults (a full disk, a failed trim) go to the engine as errors.
    LowResNS::SetLogFaultReporter(ReportLogFault);
    LowResNS::SetLogFlushBeforeTrim(true);
    LowResNS::initLogFile(args.logName.c_str());
    const Settings settings = ReadSettings();
    LowResNS::logMessage(" ");
    const std::string release = "Vandrel Release Version " + settings.version;
    LowResNS::logMessage(release.c_str());
    LowResNS::logMessage("LOW RES GENERATOR V3.2.3.2 27th March 2003");
    LowResNS::logMessage("With Corvane INK DUCT GENERATOR amendments v1.0 22nd July 1997");
    LowResNS::printDateAndTime();

    ownId = static_cast<uint16_t>(std::strtoul(args.idText.c_str(), nullptr, 10));
    parentId = static_cast<uint16_t>(std::strtoul(args.pidText.c_str(), nullptr, 10));
    Console("LRG: processing " + args.file);
    Console("LRG: qid " + args.idText);

    if (VdOpenComms(ownId) != 0) {
        SendReport(1, 1, VdGetCommsOSError(), 0, "LRG: Failed to open comms", "");
        LowResNS::closeLogFile();
        return -1;
    }
    queueOpen = true;
    StartListener();
    LogSettings(settings);

    LowResNS::conf_low_types = LowResNS::kLowTypeTIFF;
    LowResNS::SetLowResGen(JobLowResGen);
    LowResNS::UseJobProgress(true);
    LowResNS::SetJobProgressHooks(nullptr, StoreProgress);
    LowResNS::SetJobAbortCheck(Aborted);

    SendReport(0, 0, 100, ownId, "LRG: Starting: ", args.file);
    const bool finished = RunJob(args, settings, ImageStarts);
    if (finished) SendReport(0, 2, 0, ownId, "LRG: Finished LRG file: ", args.file);
    SetProgress(0, true);

    StopListener();
    queueOpen = false;
    VdCloseComms();
    LowResNS::closeLogFile();
    return 0;
}
