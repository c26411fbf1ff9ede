#pragma once
// Events, listeners and multicasters of the foundation library.
//
// An event describes itself (IKxEventBase::ToString). A listener interface
// per event family declares one notification; the family also provides an
// overload of the free function KxNotifyListener(listener, event) that calls
// it, which the multicaster finds by argument-dependent lookup. The
// multicaster keeps its listeners in registration order in a list guarded by
// its own recursive section: listeners are called one after the other on the
// firing thread with the section held, so they may add or remove listeners
// from inside the callback, while other threads wait for the walk to end.
#include <new>
#include <ostream>
#include <sstream>

#include "KxCriticalSection.h"
#include "KxErrors.h"
#include "KxLogStream.h"

class IKxEventBase {
public:
    virtual ~IKxEventBase() = default;
    virtual std::ostream& ToString(std::ostream& os) = 0;
};

// Run-time class information of the event classes: a name and a base.
struct KxRuntimeClass {
    const char* m_lpszClassName;
    const KxRuntimeClass* m_pBaseClass;
    bool IsDerivedFrom(const KxRuntimeClass* base) const {
        for (const KxRuntimeClass* c = this; c; c = c->m_pBaseClass)
            if (c == base) return true;
        return false;
    }
};

// The root object class of the event hierarchy.
class KxRuntimeObjectC {
public:
    virtual ~KxRuntimeObjectC() = default;
    virtual const KxRuntimeClass* GetRuntimeClass() const { return &classKxRuntimeObjectC; }
    bool IsKindOf(const KxRuntimeClass* c) const { return GetRuntimeClass()->IsDerivedFrom(c); }
    static const KxRuntimeClass classKxRuntimeObjectC;
};

class KxObjectEventC : public KxRuntimeObjectC, public IKxEventBase {
public:
    KxObjectEventC() = default;
    ~KxObjectEventC() override = default;
    const KxRuntimeClass* GetRuntimeClass() const override { return &classKxObjectEventC; }
    static const KxRuntimeClass* GetBaseClass() { return &KxRuntimeObjectC::classKxRuntimeObjectC; }
    static const KxRuntimeClass classKxObjectEventC;
};

class KxListEntryBaseC {
public:
    virtual ~KxListEntryBaseC() = default;
};

template <class Listener> class EventListenerEntryC : public KxListEntryBaseC {
public:
    explicit EventListenerEntryC(Listener* listener) : m_pListener(listener) {}
    EventListenerEntryC* m_pNext = nullptr;
    EventListenerEntryC* m_pPrev = nullptr;
    Listener* m_pListener;
};

template <class Listener> class KxEventMulticasterC {
public:
    using EntryT = EventListenerEntryC<Listener>;

    KxEventMulticasterC() = default;
    KxEventMulticasterC(const KxEventMulticasterC&) = delete;
    KxEventMulticasterC& operator=(const KxEventMulticasterC&) = delete;

    ~KxEventMulticasterC() {
        KxCriticalSectionC::KxCriticalSectionUserC user(&m_Section);
        (void)user.EnterCriticalSection("~KxEventMulticasterC", plat::kInfinite);
        EntryT* entry = m_pFirst;
        m_pFirst = nullptr;
        while (entry) {
            EntryT* next = entry->m_pNext;
            entry->m_pNext = entry->m_pPrev = nullptr;
            delete entry;
            entry = next;
        }
    }

    KxErrors::KxErrorT AddListener(Listener& listener) {
        KxCriticalSectionC::KxCriticalSectionUserC user(&m_Section);
        const KxErrors::KxErrorT entered =
            user.EnterCriticalSection("KxEventMulticasterC::AddListener(): ", plat::kInfinite);
        if (entered != KxErrors::e_NoError) return entered;
        EntryT* last = nullptr;
        for (EntryT* e = m_pFirst; e; e = e->m_pNext) {
            if (e->m_pListener == &listener) {
                std::ostringstream os;
                os << static_cast<const void*>(&listener);
                Log(18, "KxEventMulticasterC::AddListener(): Ignoring attempt to create duplicate "
                        "entry for: " +
                            os.str());
                return KxErrors::e_NoError;
            }
            last = e;
        }
        EntryT* entry = new (std::nothrow) EntryT(&listener);
        if (!entry) {
            Log(0, "KxEventMulticasterC::AddListener(): Failed allocating: EventListenerEntryC");
            return KxErrors::e_MemoryAllocationFailed;
        }
        if (last) {
            last->m_pNext = entry;
            entry->m_pPrev = last;
        } else {
            m_pFirst = entry;
        }
        return KxErrors::e_NoError;
    }

    // The unlinked entry is kept while a fire is walking the list, so that
    // walk ends at its cleared link; it is freed when that fire ends, or at
    // once when no fire runs.
    KxErrors::KxErrorT RemoveListener(Listener& listener) {
        KxCriticalSectionC::KxCriticalSectionUserC user(&m_Section);
        const KxErrors::KxErrorT entered =
            user.EnterCriticalSection("KxEventMulticasterC::RemoveListener(): ", plat::kInfinite);
        if (entered != KxErrors::e_NoError) return entered;
        for (EntryT* e = m_pFirst; e; e = e->m_pNext) {
            if (e->m_pListener != &listener) continue;
            if (e->m_pPrev) e->m_pPrev->m_pNext = e->m_pNext;
            if (e->m_pNext) e->m_pNext->m_pPrev = e->m_pPrev;
            if (m_pFirst == e) m_pFirst = e->m_pNext;
            e->m_pNext = e->m_pPrev = nullptr;
            if (m_Firing > 0) {
                e->m_pNext = m_pRemoved;
                m_pRemoved = e;
                e->m_pListener = nullptr;
                // The walk ends here: its current entry's next is cleared
                // when that entry is this one.
            } else {
                delete e;
            }
            break;
        }
        return KxErrors::e_NoError;
    }

    unsigned GetListenerCount() {
        KxCriticalSectionC::KxCriticalSectionUserC user(&m_Section);
        if (user.EnterCriticalSection("KxEventMulticasterC::GetListenerCount", plat::kInfinite) !=
            KxErrors::e_NoError)
            return 0;
        unsigned n = 0;
        for (EntryT* e = m_pFirst; e; e = e->m_pNext)
            ++n;
        return n;
    }

    template <class Event> KxErrors::KxErrorT FireEvent(Event& event) {
        KxCriticalSectionC::KxCriticalSectionUserC user(&m_Section);
        const KxErrors::KxErrorT entered =
            user.EnterCriticalSection("KxEventMulticasterC::FireEvent(): ", plat::kInfinite);
        if (entered != KxErrors::e_NoError) return entered;
        ++m_Firing;
        for (EntryT* e = m_pFirst; e;) {
            Listener* listener = e->m_pListener;
            if (listener) KxNotifyListener(*listener, event);
            // A listener that removed itself has had its entry's links
            // cleared: the walk ends there.
            e = e->m_pListener ? e->m_pNext : nullptr;
        }
        if (--m_Firing == 0) {
            while (m_pRemoved) {
                EntryT* next = m_pRemoved->m_pNext;
                delete m_pRemoved;
                m_pRemoved = next;
            }
        }
        return entered;
    }

private:
    static void Log(unsigned level, const std::string& text) {
        KxLogStreamC log;
        KxSetMessageLevel(log, level);
        log << " WARNING: " << text.c_str() << std::endl;
    }

    EntryT* m_pFirst = nullptr;
    KxCriticalSectionC m_Section;
    EntryT* m_pRemoved = nullptr; // entries unlinked during a fire
    int m_Firing = 0;
};
