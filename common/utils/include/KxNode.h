#pragma once
// KxNodeC: the list-node base of the foundation library. Owners chain nodes
// through the two links; a node never owns its neighbours.

template <class T> class KxNodeC {
public:
    KxNodeC() = default;
    KxNodeC(const KxNodeC&) : KxNodeC() {} // a copy is not in its original's list
    KxNodeC& operator=(const KxNodeC&) { return *this; }
    virtual ~KxNodeC() = default;

    T* m_pNext = nullptr;
    T* m_pPrev = nullptr;

    T* GetNext() const { return m_pNext; }
    T* GetPrev() const { return m_pPrev; }
    void SetNext(T* next) { m_pNext = next; }
    void SetPrev(T* prev) { m_pPrev = prev; }
};
