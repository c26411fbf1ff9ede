// Personality loader and glue (see PersonalityGlue.h).
#include "PersonalityGlue.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/error.h"

using KxErrors::KxErrorT;

namespace {

// Turns a device index into a loaded plug-in module and routes later calls to it through a table
// of function pointers. LoadPersonalityEx fills the table slot, has LoadPersonality open the
// module and bind its functions, then runs the start-up calls. The functions in the
// PersonalityGlue namespace go through Call, which looks the slot up again by reference on each
// call. UnloadPersonality runs the closing calls, frees the module and empties the slot. Failures
// are logged through one shared sink and described in the caller's error record.
constexpr const char* kGlueFile = "P_GLUENT";
PERSONALITY_ENTRY_ST g_table[kMaxPersonalities];
GlueLogFn g_log = nullptr;

// Declared apart from the definition because GCC does not accept the attribute after the
// declarator of a definition. It makes the compiler check arguments from the third on against the
// format.
void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(int level, const char* format, ...) {
    if (!g_log) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The size passed leaves room for the terminator. A message cut at 1023 characters has no room
    // left, so it goes out without the line end.
    std::strncat(text, "\r\n", sizeof text - std::strlen(text) - 1);
    g_log(level, text);
}

// Falls back to the bare number when the platform has no text: code 126 would give "error 126".
std::string SystemText(uint32_t code) {
    std::string text;
    if (!plat::error_message(code, text)) text = "error " + std::to_string(code);
    return text;
}

// Inner code, outer code and value of a personality error record.
void Fill(PERSONALITY_ERROR_ST* error, int32_t inner, int32_t outer, long value, int line) {
    // Callers may pass no record, so failing paths need no check of their own.
    if (!error) return;
    *error = PERSONALITY_ERROR_ST{};
    KxFillError(&error->record, static_cast<KxErrorT>(inner), value, kGlueFile, line);
    // Runs after KxFillError so that the outer code replaces whatever that call left in
    // firstError. An outer code of 0 leaves it alone.
    if (outer) error->record.firstError = static_cast<KxErrorT>(outer);
}

// Returns a slot to its unused state. The pointers must go together with the library, since they
// point into its code. A deviceRef of 0 makes FindPersonality reject the slot.
void ClearEntry(PERSONALITY_ENTRY_ST& e) {
    e.library.reset();
    e.loaded = 0;
    e.deviceRef = 0;
    e.revision = 0;
    e.name[0] = 0;
    e.startup = e.shutdown = nullptr;
    e.RegisterCallbacks = nullptr;
    e.InitialiseRecord = nullptr;
    e.RecordData = nullptr;
    e.DeInitialiseRecord = nullptr;
    e.AbortRecord = nullptr;
    e.RecordDataComplete = nullptr;
    e.GetRecordError = nullptr;
    e.SerialCmd = nullptr;
    e.ConfigurePersonality = nullptr;
    e.GetVersionInformation = nullptr;
    e.InitPersonality = nullptr;
    e.DeinitPersonality = nullptr;
}

// The slot's own pointer type selects the type of the lookup, so one template serves each
// signature. A missing export leaves the slot null and records 118 with outer code 52.
template <class F>
bool Bind(PERSONALITY_ENTRY_ST& e, F& slot, const char* name, PERSONALITY_ERROR_ST* error) {
    slot = e.library->function<F>(name);
    if (slot) return true;
    Log(0, "LoadPersonality: Failed to get address for %s, error %s", name,
        SystemText(plat::last_error()).c_str());
    Fill(error, 118, 52, 0, __LINE__);
    return false;
}

PERSONALITY_ENTRY_ST* Entry(const char* function, uint32_t device, PERSONALITY_ERROR_ST* error) {
    PERSONALITY_ENTRY_ST* e = FindPersonality(device);
    if (!e) {
        Log(0, "%s: Invalid personality", function);
        Fill(error, 119, 0, 0, __LINE__);
    }
    return e;
}

// Calls a bound function of the device's entry; 3 with code 119 when there
// is no entry or the function is not bound.
template <class F, class... A>
int32_t Call(const char* function, F PERSONALITY_ENTRY_ST::*slot, uint32_t device,
             PERSONALITY_ERROR_ST* error, A... args) {
    PERSONALITY_ENTRY_ST* e = Entry(function, device, error);
    if (!e) return 3;
    F fn = e->*slot;
    if (!fn) {
        Log(0, "%s: API Invalid", function);
        Fill(error, 119, 0, 0, __LINE__);
        return 3;
    }
    return fn(device, args..., error);
}

} // namespace

void SetGlueLog(GlueLogFn fn) {
    g_log = fn;
}

// Complementing the reference gives the index back: 0xFFFFFFFD becomes 2. A plain index such as 2
// becomes 0xFFFFFFFD, and 0 becomes 0xFFFFFFFF, so both fail the range check. The comparison with
// the stored reference rejects slots that are cleared or were never filled.
PERSONALITY_ENTRY_ST* FindPersonality(uint32_t deviceRef) {
    const uint32_t index = ~deviceRef;
    if (index >= kMaxPersonalities) return nullptr;
    PERSONALITY_ENTRY_ST& e = g_table[index];
    return e.deviceRef == deviceRef && e.deviceRef != 0 ? &e : nullptr;
}

int32_t LoadPersonality(PERSONALITY_ENTRY_ST& e, const char* path, PERSONALITY_ERROR_ST* error) {
    Log(1, "Loading %s", path);
    e.library = std::make_unique<plat::Module>();
    if (!e.library->load(path)) {
        // Read before logging, so that no later call can replace the system's error code.
        const uint32_t code = plat::last_error();
        Log(0, "LoadPersonality: Failed to load '%s', error %s", path, SystemText(code).c_str());
        Fill(error, 52, 0, static_cast<long>(code), __LINE__);
        e.library.reset();
        return 2;
    }
    // Stops at the first missing function. The library then stays in the entry and the later slots
    // stay null; UnloadPersonality can still find and free it.
    if (!Bind(e, e.RegisterCallbacks, "RegisterCallbacks", error) ||
        !Bind(e, e.InitialiseRecord, "InitialiseRecord", error) ||
        !Bind(e, e.RecordData, "RecordData", error) ||
        !Bind(e, e.DeInitialiseRecord, "DeInitialiseRecord", error) ||
        !Bind(e, e.AbortRecord, "AbortRecord", error) ||
        !Bind(e, e.RecordDataComplete, "RecordDataComplete", error) ||
        !Bind(e, e.GetRecordError, "GetRecordError", error) ||
        !Bind(e, e.SerialCmd, "SerialCmd", error) ||
        !Bind(e, e.ConfigurePersonality, "ConfigurePersonality", error) ||
        !Bind(e, e.GetVersionInformation, "GetVersionInformation", error) ||
        !Bind(e, e.InitPersonality, "InitPersonality", error) ||
        !Bind(e, e.DeinitPersonality, "DeinitPersonality", error))
        return 2;
    e.revision = kPersonalityApiRevision;
    return 0;
}

// On input deviceRef holds an index, on output the reference: 3 goes in and 0xFFFFFFFC comes out.
// The result is 0, 2 for a bad index or failed load, or the code of the module call or hook that
// failed.
int32_t LoadPersonalityEx(char* name, uint32_t* deviceRef, void* callbackArg,
                          KxDBCallbackT debugPrint, uint32_t debugLevel, PersonalityHookFn startup,
                          PersonalityHookFn shutdown, PERSONALITY_ERROR_ST* error) {
    if (error) *error = PERSONALITY_ERROR_ST{};
    const uint32_t index = deviceRef ? *deviceRef : 0;
    if (index >= kMaxPersonalities) {
        Log(0, "LoadPersonalityEx: Open limit (%d) exceeded. Open request failed.",
            kMaxPersonalities);
        Fill(error, 102, 52, 0, __LINE__);
        return 2;
    }
    PERSONALITY_ENTRY_ST& e = g_table[index];
    // Set only after every start-up step has succeeded. A repeated load therefore ignores the new
    // name, callback and hooks.
    if (e.loaded == 1) {
        Log(0,
            "LoadPersonalityEx: Personality for device %u already loaded - returning its "
            "device reference",
            index);
        *deviceRef = e.deviceRef;
        return 0;
    }
    // Drops what an earlier failed attempt left in this slot.
    ClearEntry(e);
    std::string personality;
    if (!name || !*name) {
        Log(1, "LoadPersonalityEx: NULL cardName buffer supplied - using default name");
        personality = kDefaultPersonality;
        // The default name is copied back to the caller, whose buffer must hold at least 12 bytes:
        // 11 characters and the terminator.
        if (name) std::strcpy(name, kDefaultPersonality);
    } else {
        Log(1, "LoadPersonalityEx: Non-NULL cardName (%s) buffer supplied", name);
        personality = name;
    }
    // The stored name is cut at 259 characters; the path below is built from the full name.
    std::snprintf(e.name, sizeof e.name, "%s", personality.c_str());
    const std::string path = personality + ".dll";
    e.startup = startup;
    e.shutdown = shutdown;
    // Stored before the module starts, because the startup hook may already call glue functions
    // such as SerialCmd, which find the entry by this reference. It also lets the caller unload
    // after a failure further down.
    e.deviceRef = ~index;
    *deviceRef = e.deviceRef;
    if (const int32_t r = LoadPersonality(e, path.c_str(), error)) return r;
    // Called without a null check, since LoadPersonality returns 0 only with all functions bound.
    // Callbacks come first, then the hook, then InitPersonality.
    if (const int32_t r = e.RegisterCallbacks(e.deviceRef, callbackArg, debugPrint, error)) {
        Log(0, "LoadPersonalityEx: RegisterCallbacks returned %d", r);
        return r;
    }
    if (e.startup) {
        if (const int32_t r = e.startup(e.deviceRef, error)) {
            Log(0, "LoadPersonalityEx: pStartupFn returned %d", r);
            return r;
        }
    }
    if (const int32_t r = e.InitPersonality(e.deviceRef, debugLevel, error)) {
        Log(0, "LoadPersonalityEx: InitPersonality returned %d", r);
        return r;
    }
    e.loaded = 1;
    return 0;
}

int32_t UnloadPersonality(uint32_t* deviceRef, PERSONALITY_ERROR_ST* error) {
    PERSONALITY_ENTRY_ST* e = deviceRef ? FindPersonality(*deviceRef) : nullptr;
    if (!e) {
        Log(0, "UnloadPersonality: Bad Device Reference Number");
        Fill(error, 101, 53, 0, __LINE__);
        return 4;
    }
    // A load that failed to open its file leaves a reference but no library, so there is nothing
    // to shut down and clearing the slot counts as success.
    if (!e->library || !e->library->loaded()) {
        ClearEntry(*e);
        return 0;
    }
    // Both closing calls need the module still loaded. Their failures are only logged, so the
    // library is freed regardless.
    if (e->shutdown) {
        if (const int32_t r = e->shutdown(e->deviceRef, error))
            Log(0, "UnloadPersonality: ShutdownFunction returned %d", r);
    }
    // Null when binding stopped early, as this function is bound last.
    if (e->DeinitPersonality) {
        if (const int32_t r = e->DeinitPersonality(e->deviceRef, error))
            Log(0, "UnloadPersonality: DeInitPersonality failed with error %d", r);
    }
    const bool freed = e->library->unload();
    // The slot is emptied even if the unload failed, so the reference is invalid afterwards either
    // way.
    ClearEntry(*e);
    if (!freed) {
        const uint32_t value = plat::last_error();
        Log(0, "UnloadPersonality: Failed to free library, error %s", SystemText(value).c_str());
        Fill(error, 53, 0, static_cast<long>(value), __LINE__);
        return 4;
    }
    return 0;
}

// Reports the constant stored by LoadPersonality, without asking the module. An entry whose load
// failed gives 0.
int32_t GetPersonalityAPIRevisionEx(uint32_t deviceRef, PERSONALITY_ERROR_ST* error) {
    PERSONALITY_ENTRY_ST* e = FindPersonality(deviceRef);
    if (!e) {
        Log(0, "GetPersonalityAPIRevisionEx: Failed to locate info for personality");
        Fill(error, 119, 0, 0, __LINE__);
        return 3;
    }
    return static_cast<int32_t>(e->revision);
}

namespace PersonalityGlue {

// Lets the debug callback be swapped after loading, as the imager does between its process log and
// job log.
int32_t RegisterCallbacks(uint32_t device, void* arg, KxDBCallbackT print,
                          PERSONALITY_ERROR_ST* error) {
    return Call("RegisterCallbacks", &PERSONALITY_ENTRY_ST::RegisterCallbacks, device, error, arg,
                print);
}
int32_t InitialiseRecord(uint32_t device, RECORD_INFO_ST* info, PERSONALITY_ERROR_ST* error) {
    return Call("InitialiseRecord", &PERSONALITY_ENTRY_ST::InitialiseRecord, device, error, info);
}
// Call takes error ahead of the other arguments because its parameter pack comes last; the module
// still receives device, data, unused, error.
int32_t RecordData(uint32_t device, RECORD_DATA_ST* data, uint32_t unused,
                   PERSONALITY_ERROR_ST* error) {
    return Call("RecordData", &PERSONALITY_ENTRY_ST::RecordData, device, error, data, unused);
}
int32_t DeInitialiseRecord(uint32_t device, PERSONALITY_ERROR_ST* error) {
    return Call("DeInitialiseRecord", &PERSONALITY_ENTRY_ST::DeInitialiseRecord, device, error);
}
int32_t AbortRecord(uint32_t device, PERSONALITY_ERROR_ST* error) {
    return Call("AbortRecord", &PERSONALITY_ENTRY_ST::AbortRecord, device, error);
}
int32_t RecordDataComplete(uint32_t device, RECORD_DATA_ST* data, PERSONALITY_ERROR_ST* error) {
    return Call("RecordDataComplete", &PERSONALITY_ENTRY_ST::RecordDataComplete, device, error,
                data);
}
int32_t GetRecordError(uint32_t device, PERSONALITY_ERROR_ST* error) {
    return Call("GetRecordError", &PERSONALITY_ENTRY_ST::GetRecordError, device, error);
}
int32_t SerialCmd(uint32_t device, uint32_t code, void* block, PERSONALITY_ERROR_ST* error) {
    return Call("SerialCmd", &PERSONALITY_ENTRY_ST::SerialCmd, device, error, code, block);
}
int32_t ConfigurePersonality(uint32_t device, CONFIGURE_INFO_ST* info, uint32_t length,
                             PERSONALITY_ERROR_ST* error) {
    return Call("ConfigurePersonality", &PERSONALITY_ENTRY_ST::ConfigurePersonality, device, error,
                info, length);
}
int32_t GetVersionInformation(uint32_t device, VERSION_INFO_ST* info, PERSONALITY_ERROR_ST* error) {
    return Call("GetVersionInformation", &PERSONALITY_ENTRY_ST::GetVersionInformation, device,
                error, info);
}
int32_t InitPersonality(uint32_t device, uint32_t level, PERSONALITY_ERROR_ST* error) {
    return Call("InitPersonality", &PERSONALITY_ENTRY_ST::InitPersonality, device, error, level);
}
// Calls the module only. The entry stays loaded and bound until UnloadPersonality, which calls the
// module's function again.
int32_t DeinitPersonality(uint32_t device, PERSONALITY_ERROR_ST* error) {
    return Call("DeinitPersonality", &PERSONALITY_ENTRY_ST::DeinitPersonality, device, error);
}

} // namespace PersonalityGlue
