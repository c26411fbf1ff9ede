// Keyboard events and the process's keyboard listeners.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "KxAppUtils.h"
#include "KxKeyboardEvents.h"

namespace {

// Keeps each event as the message it converts to, so the contents can be checked after the event
// object is gone.
class Recorder : public IKxWindowsKeyboardEventListener {
public:
    void NotifyKeyboardEvent(KxWindowsKeyboardEventC& event) override { messages.push_back(event); }
    std::vector<KxMSG> messages;
};

// The fields get distinct, non-zero values, so a field that is lost or swapped in a conversion
// breaks the comparison.
KxMSG KeyDown(uintptr_t key) {
    KxMSG m;
    m.hwnd = reinterpret_cast<void*>(0x1234);
    m.message = KX_WM_KEYDOWN;
    m.wParam = key;
    m.lParam = 0x001C0001;
    m.time = 4242;
    m.pt = {17, 23};
    return m;
}

} // namespace

TEST(KeyboardEvents, AnEventConvertsBackToTheSameMessage) {
    const KxMSG m = KeyDown(0x41);
    KxWindowsKeyboardEventC event(m);
    EXPECT_TRUE(KxMSG(event) == m);
    // The cast selects construction from a message pointer; a null one must give the same as a
    // default message.
    KxWindowsKeyboardEventC empty(static_cast<const KxMSG*>(nullptr));
    EXPECT_TRUE(KxMSG(empty) == KxMSG());
    EXPECT_STREQ(event.GetRuntimeClass()->m_lpszClassName, "KxWindowsKeyboardEventC");
    EXPECT_TRUE(event.IsKindOf(&KxObjectEventC::classKxObjectEventC));
    std::ostringstream os;
    event.ToString(os);
    EXPECT_NE(os.str().find("0x41"), std::string::npos);
}

TEST(KeyboardEvents, ListenersAreKeptOnceAndRemovedQuietly) {
    Recorder a, b, never;
    EXPECT_EQ(CKxAppUtils::AddKeyboardEventListener(a), KxErrors::e_NoError);
    EXPECT_EQ(CKxAppUtils::AddKeyboardEventListener(a), KxErrors::e_NoError);
    EXPECT_EQ(CKxAppUtils::AddKeyboardEventListener(b), KxErrors::e_NoError);
    // The listener list is shared by the whole process and the count is absolute, so the test
    // relies on starting with an empty list. Adding a twice counts once: a and b make 2.
    EXPECT_EQ(CKxAppUtils::m_KeyboardEventMulticaster.GetListenerCount(), 2u);
    KxWindowsKeyboardEventC event(KeyDown(0x0D));
    EXPECT_EQ(CKxAppUtils::m_KeyboardEventMulticaster.FireEvent(event), KxErrors::e_NoError);
    ASSERT_EQ(a.messages.size(), 1u);
    ASSERT_EQ(b.messages.size(), 1u);
    EXPECT_EQ(a.messages[0].wParam, 0x0Du);
    // Removing a listener that was never added is no error.
    EXPECT_EQ(CKxAppUtils::RemoveKeyboardEventListener(never), KxErrors::e_NoError);
    EXPECT_EQ(CKxAppUtils::RemoveKeyboardEventListener(a), KxErrors::e_NoError);
    // Both recorders are locals, so they have to be off the shared list before this function
    // returns.
    EXPECT_EQ(CKxAppUtils::RemoveKeyboardEventListener(b), KxErrors::e_NoError);
    EXPECT_EQ(CKxAppUtils::m_KeyboardEventMulticaster.GetListenerCount(), 0u);
}
