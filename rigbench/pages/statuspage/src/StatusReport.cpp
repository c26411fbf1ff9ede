#include "StatusReport.h"

#include "KxErrors.h"
#include "platform/atomic_file.h"
#include "reportkit/ReportOutput.h"
#include "reportkit/ReportText.h"

using namespace KxErrors;

namespace statuspage {

namespace {
constexpr const char* kUnknownNames = "Unknown Engine, Unknown System";
}

MachineNamesT GetMachineNames() {
    MachineNamesT names;
    names.known = reportkit::GetMachineNames(names.engine, names.system);
    return names;
}

std::string ReportHeading(const MachineNamesT& names) {
    std::string text = "statuspage Report for ";
    text += names.known ? names.engine + " on " + names.system : kUnknownNames;
    return text;
}

std::string TitleSuffix(const MachineNamesT& names) {
    return names.known ? " for " + names.engine + " on " + names.system
                       : std::string(" for Unknown on Unknown");
}

std::string ReportText(const reportkit::CReportTree& tree) {
    return reportkit::TreeText(tree, reportkit::TreeLayout::Status);
}

KxErrorT SaveReport(const std::string& path, const reportkit::CReportTree& tree,
                    const MachineNamesT& names) {
    const std::string text = ReportHeading(names) + "\n\n" + ReportText(tree) + "\n";
    // Mend: the report is written through a temporary file and renamed over
    // the chosen name, so a write that fails (a full disk) leaves no partial
    // report behind (an earlier report of that name stays as it was), and
    // the failure is reported as a failed open is, not taken for a saved
    // report.
    if (const uint32_t rc = plat::replace_file_contents(path, text))
        return static_cast<KxErrorT>(0x20000000u | rc);
    return e_NoError;
}

std::string DefaultReportName(const MachineNamesT& names, const std::string& product) {
    return (names.known ? names.engine : std::string(kUnknownNames)) + "_" + product +
           " Status Report";
}

} // namespace statuspage
