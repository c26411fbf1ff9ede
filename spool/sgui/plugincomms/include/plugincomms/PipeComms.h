#pragma once
// The pipe library of the spool programs: a table of up to six open pipes,
// each known by a 16-bit pipe id, with one listen thread per pipe that hands
// every incoming message text to the program's message handler, and framed
// sends (frames: PipeFrame.h).
//
// Slot states: free -> opened (connected at once, or connecting from its
// listen thread) -> connected (the first successful look at the pipe) ->
// broken (quit marker handed on, reconnecting, or discarded) -> closed.
// The table's fields are changed under one lock; a listen thread works on
// its own reference to its slot, so a slot closed under it is never freed
// under it. Threads are never ended from outside: PipeClose signals the
// thread, waits its bound and goes on, silently, when it still runs (the
// thread ends at its next look and calls no handler after it saw the
// signal).
//
// A broken pipe reaches the program only as a quit marker handed to the
// default handler in place of a message text: pipe id 7 gives 0x26021996,
// every other id (but 8 and the plug-in ids, whose slots are discarded)
// 0x26021997, once per break. Markers are texts of their own (empty strings
// at fixed addresses) that PipeQuitMarkerOf recognises; a handler that does
// not look for them sees an empty text.
#include <cstdint>
#include <memory>

namespace plat {
class ThreadHandle;
}

namespace plugincomms {

// A program's handler: (handler context, message text).
using PipeMessageHandler = void (*)(void* context, const char* text);
// The program's default handler (the console's App_KxMessageHandler).
using PipeDefaultHandler = void (*)(const char* text);

enum : int32_t {
    kPipeOk = 0,
    kPipeErrFailed = 20,       // could not be opened, broken, or the table is full
    kPipeErrNoMemory = 2001,   // "Memory allocation failed"
    kPipeErrTimedOut = 2013,   // "Command timed out": a time-out, or not connected
    kPipeErrTextTooLong = 2113 // a text of more than 2300 characters; nothing written
};

enum : uint16_t {
    kPipeIdViewerClient = 1,
    kPipeIdViewerServer = 2,
    kPipeIdSpreaderClient = 7,
    kPipeIdWebGui = 8,
    kPipeIdWebViewer = 9,
    kPipeIdFirstPlugin = 1024,
};

constexpr uint32_t kPipeQuitMarker = 0x26021997;
constexpr uint32_t kPipeSpreaderQuitMarker = 0x26021996;
constexpr int kPipeSlots = 6;

constexpr const char* kSpoolerViewerPipe = "\\\\.\\pipe\\Spooler Viewer Pipe";
constexpr const char* kSpreaderPipe = "\\\\.\\pipe\\Spreader Pipe";
constexpr const char* kWebGuiPipe = "\\\\.\\pipe\\SpoolerWebGUI";
constexpr const char* kWebViewerPipe = "\\\\.\\pipe\\SpoolerWebViewer";

// The marker a text stands for (kPipeQuitMarker, kPipeSpreaderQuitMarker), or
// 0 for a real message text.
uint32_t PipeQuitMarkerOf(const char* text);

// Waits and counts; the defaults are the library's, each can be shortened.
struct PipeTimings {
    uint32_t connect_wait_ms = 500;    // one wait for a server to appear
    uint32_t connect_attempts = 20;    // failed waits before a client gives up
    uint32_t poll_ms = 10;             // a listen thread's wait for data
    uint32_t reconnect_sleep_ms = 500; // between reconnection attempts
    uint32_t write_timeout_ms = 10000; // one write
    uint32_t close_wait_ms = 200;      // PipeClose's wait for a listen thread
    uint32_t client_answer_ms = 2000;  // a server's answer to a connecting client
};
void PipeSetTimings(const PipeTimings& timings);
PipeTimings PipeGetTimings();

// The handler for slots opened without one, and for quit markers.
void PipeSetDefaultHandler(PipeDefaultHandler handler);

// Opens a slot: the server end (server) or a client (not server) of `name`.
// `reconnect`: the listen thread makes the end, and makes it again after a
// break. Returns 0, 20 (table full, cannot connect or start the thread),
// 2001, or 2013 (a client whose server did not appear).
[[nodiscard]] int32_t PipeOpen(const char* name, PipeMessageHandler handler, void* context,
                               bool startListener, bool server, uint32_t spare, bool reconnect,
                               uint32_t spare2, uint16_t pipeId);
// Closes every slot with this id; 0.
int32_t PipeClose(uint16_t pipeId);
// Sets the quit flag and closes every open slot (close-down). The flag is
// never cleared: every listen thread started afterwards ends at once.
void PipeCloseAll();
// For tests only, which open pipes again after PipeCloseAll: clears the
// quit flag.
void PipeResetQuitForTesting();
// 0, 20 (no such slot, broken, write failed), 2013 (not connected, time-out)
// or 2113 (text too long). An id without a slot waits `waitMs` once: 2013.
[[nodiscard]] int32_t PipeSendMessage(const char* text, uint32_t waitMs, uint16_t pipeId);
// True when a slot with this id is open.
bool PipeExists(uint16_t pipeId);
// The listen thread of the open slot with this id (null when none), so that
// an owner of the handler can wait for it to end after PipeClose.
std::shared_ptr<plat::ThreadHandle> PipeListenThread(uint16_t pipeId);
// True for the plug-in client ids 1024 to 32767.
bool IsPluginClientId(uint16_t pipeId);

// The end-points: each opens its pipe with a listen thread and the default
// handler. The console uses OpenSpoolerViewerPipeServer (true when open).
bool OpenSpoolerViewerPipeServer();
bool OpenSpoolerViewerPipeClient();
bool OpenSpreaderPipeServer();
bool OpenSpreaderPipeClient();
bool OpenWebGuiPipe();
bool OpenWebViewerPipe();

} // namespace plugincomms
