#pragma once
// What the tests of a page loaded through the host share: the folder of the
// test program (the host's program folder) and a recorder of the page's
// messages with the texts the host shows for them.
#include <string>
#include <vector>

#include "KxAppUtils.h"
#include "rigbench/ComponentTest.h"
#include "rigbench/RigbenchMessages.h"
#include "rigbenchcore/HostLogic.h"

namespace exposetest {

inline std::string ProgramFolder() {
    KxCString folder;
    (void)CKxAppUtils::GetModulePath(folder, true);
    return static_cast<const char*>(folder);
}

class Recorder : public CTestMessageTarget {
public:
    void OnTestMessage(const CTestMessage& message) override { messages.push_back(message); }
    bool Ended() const {
        return !messages.empty() && messages.back().m_Code == RigbenchMsg::kTestEnded;
    }
    // The texts the host shows for the messages of one kind: the page's
    // string with the message's text.
    std::vector<std::string> Texts(uint32_t code) const {
        std::vector<std::string> texts;
        for (const CTestMessage& m : messages) {
            if (m.m_Code != code) continue;
            char* string = page ? page->GetString(RigbenchMsg::HighWord(m.m_wParam)) : nullptr;
            texts.push_back(RigbenchHost::StatusText(string ? string : "", m.Text()));
            CComponentTest::ReleaseString(string);
        }
        return texts;
    }
    std::vector<CTestMessage> messages;
    CComponentTest* page = nullptr;
};

} // namespace exposetest
