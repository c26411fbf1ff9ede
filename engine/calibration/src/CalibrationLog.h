#pragma once
// Log lines of the calibration records: one statement per call, built only
// when the process debug level lets a line of that message level through.
#include <ostream>
#include <utility>

#include "KxLogStream.h"

namespace callog {

constexpr unsigned kDefaultLevel = 0;
constexpr unsigned kDetailLevel = 6;

template <typename WriteT> void Line(unsigned level, const char* prefix, WriteT&& write) {
    KxLogStreamC log;
    KxSetMessageLevel(log, level);
    if (!log.IsValidDebugLevel()) return;
    std::ostream& os = log.GetOstream();
    os << prefix;
    std::forward<WriteT>(write)(os);
    os << std::endl;
}

template <typename WriteT> void Error(WriteT&& write) {
    Line(kDefaultLevel, " ERROR: ", std::forward<WriteT>(write));
}
template <typename WriteT> void Warning(WriteT&& write) {
    Line(kDefaultLevel, " WARNING: ", std::forward<WriteT>(write));
}
template <typename WriteT> void Info(WriteT&& write) {
    Line(kDefaultLevel, " INFO: ", std::forward<WriteT>(write));
}

} // namespace callog
