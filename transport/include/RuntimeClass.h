#pragma once
// The class-library root of the device classes: a CObject with a run-time
// class record, so that a caller can ask whether an object is of a class or
// of a class derived from it (the transport and control-object checks).
//
// Each class with a record declares it with KX_DECLARE_RUNTIME_CLASS and
// defines it once with KX_IMPLEMENT_RUNTIME_CLASS(Class, Base). Records are
// compared by address and, for records of the same name made in another
// module, by class name.
#include <cstring>

struct CRuntimeClass {
    const char* m_lpszClassName;
    const CRuntimeClass* m_pBaseClass;

    // True when this class is `base` or derives from it.
    bool IsDerivedFrom(const CRuntimeClass* base) const {
        if (base == nullptr) return false;
        for (const CRuntimeClass* c = this; c != nullptr; c = c->m_pBaseClass)
            if (c == base || std::strcmp(c->m_lpszClassName, base->m_lpszClassName) == 0)
                return true;
        return false;
    }
};

class CObject {
public:
    static const CRuntimeClass classCObject;

    virtual const CRuntimeClass* GetRuntimeClass() const { return &classCObject; }
    virtual ~CObject() = default;
    // The three diagnostic slots of the class-library root; empty here.
    virtual void Serialize() {}
    virtual void AssertValid() const {}
    virtual void Dump() const {}

    bool IsKindOf(const CRuntimeClass* kind) const {
        return GetRuntimeClass()->IsDerivedFrom(kind);
    }

protected:
    CObject() = default;
    CObject(const CObject&) = default;
    CObject& operator=(const CObject&) = default;
};

inline const CRuntimeClass CObject::classCObject{"CObject", nullptr};

#define RUNTIME_CLASS(class_name) (&class_name::class##class_name)

#define KX_DECLARE_RUNTIME_CLASS(class_name)                                                       \
public:                                                                                            \
    static const CRuntimeClass class##class_name;                                                  \
    const CRuntimeClass* GetRuntimeClass() const override {                                        \
        return &class##class_name;                                                                 \
    }

#define KX_IMPLEMENT_RUNTIME_CLASS(class_name, base_name)                                          \
    const CRuntimeClass class_name::class##class_name { #class_name, RUNTIME_CLASS(base_name) };
