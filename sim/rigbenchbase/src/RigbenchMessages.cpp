// Delivery of test messages to the host page on its own thread.
#include "rigbench/RigbenchMessages.h"

#include <QCoreApplication>
#include <QEvent>

namespace {

const QEvent::Type kTestMessageEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class TestMessageEvent : public QEvent {
public:
    explicit TestMessageEvent(CTestMessage message)
        : QEvent(kTestMessageEvent), m_Message(std::move(message)) {}
    CTestMessage m_Message;
};

// The object on the target's thread that the events are posted to.
class InboxReceiver : public QObject {
public:
    explicit InboxReceiver(CTestMessageTarget* target) : m_pTarget(target) {}
    bool event(QEvent* event) override {
        if (event->type() != kTestMessageEvent) return QObject::event(event);
        m_pTarget->OnTestMessage(static_cast<TestMessageEvent*>(event)->m_Message);
        return true;
    }

private:
    CTestMessageTarget* m_pTarget;
};

} // namespace

CTestMessageTarget::CTestMessageTarget() : m_pInbox(std::make_shared<CTestInbox>()) {
    m_pInbox->m_pReceiver = new InboxReceiver(this);
}

CTestMessageTarget::~CTestMessageTarget() {
    QObject* receiver = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_pInbox->m_Lock);
        receiver = m_pInbox->m_pReceiver;
        m_pInbox->m_pReceiver = nullptr;
    }
    // Deleting the receiver drops the events still queued for it.
    delete receiver;
}

void CTestMessageTarget::PostTestMessage(CTestMessage message) {
    m_pInbox->Post(std::move(message));
}

bool CTestInbox::Post(CTestMessage message) {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (!m_pReceiver) return false;
    QCoreApplication::postEvent(m_pReceiver, new TestMessageEvent(std::move(message)));
    return true;
}
