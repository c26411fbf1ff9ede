#pragma once
// The status report: its heading and title texts from the machine's names,
// the report text of the tree, and the saved file.
#include <string>

#include "KxErrors.h"
#include "reportkit/ReportTree.h"

namespace statuspage {

// The machine's names as the report uses them; `known` false when the host
// has no machine parameters.
struct MachineNamesT {
    bool known = false;
    std::string engine, system;
};
MachineNamesT GetMachineNames();

// "statuspage Report for <engine> on <system>", or "statuspage Report for
// Unknown Engine, Unknown System" without machine parameters.
std::string ReportHeading(const MachineNamesT& names);
// The title suffix of the printed report and the mail's subject:
// " for <engine> on <system>", or " for Unknown on Unknown".
std::string TitleSuffix(const MachineNamesT& names);
// The tree as the report's text drawing.
std::string ReportText(const reportkit::CReportTree& tree);
// Writes the heading, an empty line, the report text and a line end to
// the file (replacing it); the system error when it cannot be written.
KxErrors::KxErrorT SaveReport(const std::string& path, const reportkit::CReportTree& tree,
                              const MachineNamesT& names);
// The default file name: [engine or "Unknown Engine, Unknown System"] "_"
// product " Status Report".
std::string DefaultReportName(const MachineNamesT& names, const std::string& product);

} // namespace statuspage
