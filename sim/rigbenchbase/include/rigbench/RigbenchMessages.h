#pragma once
// The messages that a test sends to the host page that shows it, and the
// page's side that receives them.
//
// A message is a code (the window-message numbers of the page: the
// application range from 0x8000), a parameter word and an optional text.
// The parameter's low 16 bits carry the sender's dialog id and its high 16
// bits a string id of the sender or a value; the pass message 0x8014 and the
// start request 0x800F carry a plain number instead.
//
// A message owns its text: the page never calls back into the sending
// library to free it, so a message that is still queued when its test's
// library has been unloaded is delivered and freed safely.
//
// Delivery: a test posts from any thread; the page (a CTestMessageTarget)
// receives the messages in the order they were posted, one at a time, on the
// thread that constructed it (the window thread), through the Qt event loop
// of that thread. Posts to a target that has been destroyed are dropped.
#include <QObject>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace RigbenchMsg {
constexpr uint32_t kApp = 0x8000; // WM_APP

// Main window buttons, posted by pages to the main window.
constexpr uint32_t kEnableLoadDefaults = kApp + 2; // 0x8002
constexpr uint32_t kEnableSubPages = kApp + 3;     // 0x8003
constexpr uint32_t kEnableNext = kApp + 4;         // 0x8004
constexpr uint32_t kEnablePrevious = kApp + 5;     // 0x8005

// Test to page.
constexpr uint32_t kTestEnded = kApp + 0x09;      // 0x8009
constexpr uint32_t kTestCompleted = kApp + 0x0A;  // 0x800A
constexpr uint32_t kTestCancelled = kApp + 0x0B;  // 0x800B (posted by the page's canceller)
constexpr uint32_t kStatus = kApp + 0x0C;         // 0x800C
constexpr uint32_t kError = kApp + 0x0D;          // 0x800D
constexpr uint32_t kProgress = kApp + 0x0E;       // 0x800E
constexpr uint32_t kStartRequest = kApp + 0x0F;   // 0x800F
constexpr uint32_t kClearStatus = kApp + 0x10;    // 0x8010
constexpr uint32_t kAlert = kApp + 0x11;          // 0x8011
constexpr uint32_t kRearmErrorDump = kApp + 0x12; // 0x8012
constexpr uint32_t kPass = kApp + 0x14;           // 0x8014
constexpr uint32_t kTimerEnded = kApp + 0x16;     // 0x8016

// The parameter word of a message: low word, high word.
constexpr uintptr_t MakeParam(unsigned low, unsigned high) {
    return static_cast<uintptr_t>((low & 0xFFFFu) | ((high & 0xFFFFu) << 16));
}
constexpr unsigned LowWord(uintptr_t param) {
    return static_cast<unsigned>(param & 0xFFFFu);
}
constexpr unsigned HighWord(uintptr_t param) {
    return static_cast<unsigned>((param >> 16) & 0xFFFFu);
}
} // namespace RigbenchMsg

// One message, with its own copy of the text.
struct CTestMessage {
    uint32_t m_Code = 0;
    uintptr_t m_wParam = 0;
    bool m_bHasText = false; // a message may carry no text at all
    std::string m_Text;

    CTestMessage() = default;
    CTestMessage(uint32_t code, uintptr_t wParam, const char* text)
        : m_Code(code), m_wParam(wParam), m_bHasText(text != nullptr), m_Text(text ? text : "") {}
    // Null when the message came without a text.
    const char* Text() const { return m_bHasText ? m_Text.c_str() : nullptr; }
};

class CTestInbox;

// The receiving side, implemented by the host page (or by a test). Construct
// and destroy it on the thread whose event loop delivers the messages.
class CTestMessageTarget {
public:
    CTestMessageTarget();
    virtual ~CTestMessageTarget();
    CTestMessageTarget(const CTestMessageTarget&) = delete;
    CTestMessageTarget& operator=(const CTestMessageTarget&) = delete;

    // Called on the target's thread for each message, in posting order.
    virtual void OnTestMessage(const CTestMessage& message) = 0;

    // Queues the message for OnTestMessage. Any thread.
    void PostTestMessage(CTestMessage message);

    // The handle by which senders reach this target; it outlives the target
    // (posting through it after the target has gone does nothing).
    std::shared_ptr<CTestInbox> GetInbox() const { return m_pInbox; }

private:
    std::shared_ptr<CTestInbox> m_pInbox;
};

// A sender's handle on a target.
class CTestInbox {
public:
    // Queues the message when the target still exists; false otherwise.
    bool Post(CTestMessage message);

private:
    friend class CTestMessageTarget;
    std::mutex m_Lock;
    QObject* m_pReceiver = nullptr; // lives on the target's thread; null once it has gone
};
