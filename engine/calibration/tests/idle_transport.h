#pragma once
// A transport that is never opened: boards whose EEPROMs live in memory only
// need one to stand on. Shared by the calibration tests and fuzz targets.
#include "Buslink.h"

class IdleTransportC : public BuslinkC {
public:
    explicit IdleTransportC(const char* name = "IdleTransport") : BuslinkC(name, 1000) {}
    KxErrors::KxErrorT Attach(unsigned, bool, bool) override { return KxErrors::e_NoError; }
    KxErrors::KxErrorT Detach() override { return KxErrors::e_NoError; }
    int IsReady() const override { return 1; }
    KxErrors::KxErrorT WaitForTransportReady(KxHandle, unsigned long) override {
        return KxErrors::e_NoError;
    }
    KxErrors::KxErrorT ResetTransport() override { return KxErrors::e_NoError; }
    KxErrors::KxErrorT ResetController() override { return KxErrors::e_NoError; }
    KxErrors::KxErrorT GetDescription(Kxstrstream&) override { return KxErrors::e_NoError; }
    KxErrors::KxErrorT GetFirmwareVersion(Kxstrstream&) override { return KxErrors::e_NoError; }
    VideoMemoryBufferProviderC* GetNewVideoMemoryBufferProvider(void* (*)(unsigned),
                                                                int (*)(void*, unsigned)) override {
        return nullptr;
    }
    unsigned long GetMinCommandTimeoutMS() override { return 0; }

protected:
    KxErrors::KxErrorT DoOpen(unsigned) override { return KxErrors::e_NoError; }
    KxErrors::KxErrorT DoClose() override { return KxErrors::e_NoError; }
};
