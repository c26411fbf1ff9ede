#include "StatusReport.h"

#include <cerrno>
#include <fstream>

#include "KxErrors.h"
#include "platform/error.h"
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
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return static_cast<KxErrorT>(0x20000000u | plat::from_errno(errno));
    out << ReportHeading(names) << "\n\n" << ReportText(tree) << "\n";
    out.flush();
    // Mend: a write that failed (a full disk) is reported as the open
    // failure is, not taken for a saved report.
    if (!out) return static_cast<KxErrorT>(0x20000000u | plat::from_errno(errno ? errno : EIO));
    return e_NoError;
}

std::string DefaultReportName(const MachineNamesT& names, const std::string& product) {
    return (names.known ? names.engine : std::string(kUnknownNames)) + "_" + product +
           " Status Report";
}

} // namespace statuspage
