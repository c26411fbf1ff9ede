// Workflow.cfg in either grammar: any text is read into an element list or
// refused; the links of a list that is read point both ways.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "spool_quiet.h"
#include "sgui/Workflow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SpoolFuzzQuiet();
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto list = sgui::ReadWorkFlowText(text);
    if (!list) return 0;
    for (const auto& e : list->elements) {
        if (e.name.empty() || e.workflow_name.empty()) std::abort();
        for (const auto* out : e.outputs)
            if (std::find(out->inputs.begin(), out->inputs.end(), &e) == out->inputs.end())
                std::abort();
    }
    (void)sgui::WFElementIdsUnique(*list);
    (void)sgui::CountWFSteps(*list, sgui::kWfFileGroup);
    return 0;
}
