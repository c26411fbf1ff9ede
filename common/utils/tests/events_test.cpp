/*
 * Checks how events travel from a multicaster to its listeners, and how an event describes itself.
 * FireEvent walks the listeners in registration order and reaches each through the
 * KxNotifyListener overload, which calls NotifyTest. The recorders append "name:value" to one
 * shared vector, so its contents show both who was called and in which order. The multicaster does
 * not own its listeners, so they must outlive their registration.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KxEvents.h"
#include "log_capture.h"

namespace {
class TestEvent : public KxObjectEventC {
public:
    explicit TestEvent(int v) : value(v) {}
    std::ostream& ToString(std::ostream& os) override { return os << "TestEvent " << value; }
    int value;
};

class ITestListener {
public:
    virtual ~ITestListener() = default;
    virtual void NotifyTest(TestEvent& event) = 0;
};

// Ties this listener type to this event type: the overload is picked by the two argument types, so
// a new pair needs its own.
void KxNotifyListener(ITestListener& listener, TestEvent& event) {
    listener.NotifyTest(event);
}

struct Recorder : ITestListener {
    Recorder(std::string n, std::vector<std::string>& log) : name(std::move(n)), calls(log) {}
    void NotifyTest(TestEvent& event) override {
        calls.push_back(name + ":" + std::to_string(event.value));
        // Unregisters while FireEvent is still walking the list; the call is recorded first.
        if (remove_self_from) remove_self_from->RemoveListener(*this);
    }
    std::string name;
    std::vector<std::string>& calls;
    KxEventMulticasterC<ITestListener>* remove_self_from = nullptr;
};
} // namespace

TEST(Multicaster, RegistrationOrderDuplicatesAndRemoval) {
    LogCapture capture;
    std::vector<std::string> calls;
    Recorder one("1", calls), two("2", calls), three("3", calls);
    KxEventMulticasterC<ITestListener> m;
    EXPECT_EQ(m.AddListener(one), KxErrors::e_NoError);
    // A second registration still returns e_NoError; only the log line and the unchanged count
    // show that it was ignored.
    EXPECT_EQ(m.AddListener(one), KxErrors::e_NoError);
    EXPECT_TRUE(capture.Contains("Ignoring attempt to create duplicate entry for: "));
    EXPECT_EQ(m.GetListenerCount(), 1u);
    m.AddListener(two);
    m.AddListener(three);
    TestEvent e(7);
    EXPECT_EQ(m.FireEvent(e), KxErrors::e_NoError);
    EXPECT_EQ(calls, (std::vector<std::string>{"1:7", "2:7", "3:7"}));
    calls.clear();
    EXPECT_EQ(m.RemoveListener(two), KxErrors::e_NoError);
    Recorder stranger("x", calls);
    // Removing a listener that was never added succeeds too and changes nothing.
    EXPECT_EQ(m.RemoveListener(stranger), KxErrors::e_NoError);
    m.FireEvent(e);
    EXPECT_EQ(calls, (std::vector<std::string>{"1:7", "3:7"}));
}

TEST(Multicaster, ListenerRemovingItselfEndsThatWalk) {
    std::vector<std::string> calls;
    Recorder one("1", calls), two("2", calls), three("3", calls);
    {
        KxEventMulticasterC<ITestListener> m;
        m.AddListener(one);
        m.AddListener(two);
        m.AddListener(three);
        two.remove_self_from = &m;
        TestEvent e(1);
        // The walk stops once two has removed itself, so three misses this event and gets the next
        // one.
        m.FireEvent(e);
        EXPECT_EQ(calls, (std::vector<std::string>{"1:1", "2:1"}));
        calls.clear();
        two.remove_self_from = nullptr;
        TestEvent f(2);
        m.FireEvent(f);
        EXPECT_EQ(calls, (std::vector<std::string>{"1:2", "3:2"}));
        EXPECT_EQ(m.GetListenerCount(), 2u);
    } // destroyed with listeners registered: they stay alive
    EXPECT_EQ(one.name, "1");
}

TEST(EventClasses, RuntimeClassAndSelfDescription) {
    IKxEventBase* base = new TestEvent(3);
    std::ostringstream os;
    base->ToString(os);
    EXPECT_EQ(os.str(), "TestEvent 3");
    auto* object = dynamic_cast<KxRuntimeObjectC*>(base);
    ASSERT_NE(object, nullptr);
    // TestEvent declares no runtime class of its own, so it reports that of its base.
    EXPECT_STREQ(object->GetRuntimeClass()->m_lpszClassName, "KxObjectEventC");
    EXPECT_TRUE(object->IsKindOf(KxObjectEventC::GetBaseClass()));
    delete base;
}
