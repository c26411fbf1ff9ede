// Imager spooler messaging: the comms, the listener and its command
// handlers, the two send functions and the size-limited message builder.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Imager.h"
#include "KxMessageQueue.h"
#include "KxMessageText.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/error.h"
#include "platform/pipe.h"
#include "platform/thread.h"

namespace {

// Handle of the thread that takes in the spooler's messages. It is empty until InitComms starts
// the thread, and again once WaitForListenerEnd has seen it finish; a listener that will not end
// keeps its handle.
std::shared_ptr<plat::ThreadHandle> g_listener;
// The listener would not end within the close-down's wait.
bool g_listenerGivenUp = false;

// The qualifier carries two numbers parted by a semicolon and the low five bits of value pick the
// job. "2;5" gives copiesDone 2, totalCopies 5 and firstCopy 3. A number that cannot be read stays
// 0, so an empty qualifier gives firstCopy 1.
void DoCopyInfoCommand(const char* qualifier, int value) {
    long copy = 0, copies = 0;
    std::sscanf(qualifier, "%ld;%ld", &copy, &copies);
    // The lock is held from the lookup to the last field, so that the entry found is still the
    // same job when its counts are written, and other holders of the lock see the counts change
    // together.
    GetLock();
    JobEntryT* job = FindJobByCommsOffset(static_cast<uint16_t>(value & 31));
    if (!job) {
        ReleaseLock();
        LogWarning(&g.process, 10, 0,
                   "DoCopyInfoCommand: Received GetCopyInfo (%ld of %ld) for unknown job (%d)\r\n",
                   copy, copies, value & 31);
        return;
    }
    job->copiesDone = static_cast<int32_t>(copy);
    job->totalCopies = static_cast<int32_t>(copies);
    job->firstCopy = static_cast<int32_t>(copy + 1);
    job->copiesPreloaded = 0;
    job->copiesOutput = 0;
    job->copyInfoReceived = 1;
    ReleaseLock();
    LogInfo(job, 10, 0, "DoCopyInfoCommand: Received GetCopyInfo (%ld of %ld)\r\n", copy, copies);
}

// Handles the answer to the request that InitComms sends with the same code, 194, as its last
// step.
void DoWhoAmICommand(const char* text) {
    LogInfo(&g.process, 10, 0, "DoWhoAmICommand: WhoAmi received = '%s'\r\n", text);
    AdjustDebugFiles(text);
}

// Turns a command file, named by the message text, into a job entry. Once an entry has been taken,
// every early return reports to the spooler and clears the entry, so a failed job does not keep
// its place in the pool.
void DoProcessJobCommand(const char* path) {
    LogInfo(&g.process, 10, 0, "DoProcessJobCommand: ProcessCmd received\r\n");
    char* buffer = nullptr;
    uint32_t size = 0;
    KxErrors::KxERROR_ST record{};
    const int32_t r = kxsup::ReadFileIntoBuffer(path, &buffer, &size, &record);
    if (r != 0) {
        TargetMessage(&g.process, 2, r, r, "Error reading file", path);
        LogError(&g.process, 0, "DoProcessJobCommand: Error %d reading file <%s>\r\n", r, path);
        return;
    }
    JobEntryT* entry = FindFreeJobEntry();
    if (!entry) {
        kxsup::FreeFileBuffer(buffer);
        TargetMessage(&g.process, 2, 2001, 2001, "Failed to store job details", nullptr);
        LogError(&g.process, 0, "DoProcessJobCommand: Failed to store job details for <%s>\r\n",
                 path);
        return;
    }
    // ProcessOstrelCmd is given only the text and no entry, so g.in is pointed at this entry
    // before the call.
    g.in = entry;
    LogInfo(&g.process, 10, 0, "DoProcessJobCommand: JLP_in = 0x%08lx\r\n",
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(entry)));
    // Set before parsing, because a parse failure is already reported through JobMessage, which
    // sends to the entry's destId.
    entry->senderId = g.ownId;
    entry->destId = g.parentId;
    LogInfo(&g.process, 10, 0, "DoProcessJobCommand: File String is '%s'\r\n", buffer);
    // The entry borrows the process's log only while the command is parsed. It goes back to 0
    // before the result is looked at, so the failure path does not keep it either.
    entry->logId = g.process.logId;
    const int32_t parsed = ProcessOstrelCmd(buffer);
    kxsup::FreeFileBuffer(buffer);
    entry->logId = 0;
    if (parsed != 0) {
        JobMessage(entry, 1, parsed, 0, "Failed to process job", nullptr);
        ClearJobEntry(entry);
        return;
    }
    // An abort alone does not turn a new job away: abortSet counts only together with cancelling,
    // whereas quit is enough by itself.
    if (g.quit || (g.abortSet && (g.cancelling || g.quit))) {
        JobMessage(entry, 0, 114, 0, "Job Aborted", nullptr);
        ClearJobEntry(entry);
        return;
    }
    // The job goes on in both cases; only the value sent with code 193 differs, 0 for no room and
    // 1 for room. With maxActiveJobs 4, two queued jobs give 3 >= 4, so there is room; three give
    // 4 >= 4, so there is none.
    if (static_cast<uint32_t>(g.queued + 1) >= g.process.control.maxActiveJobs) {
        LogInfo(&g.process, 10, 0, "DoProcessJobCommand: Internal Queue has NO room\r\n");
        JobMessage(entry, 0, 193, 0, nullptr, nullptr);
    } else {
        LogInfo(&g.process, 10, 0, "DoProcessJobCommand: Internal Queue has room\r\n");
        JobMessage(entry, 0, 193, 1, nullptr, nullptr);
    }
    JobMessage(entry, 0, 115, 0, "Waiting", nullptr);
    if (ReadFileInfo(entry) != 0) {
        ReportRecordedError(entry);
        ClearJobEntry(entry);
        return;
    }
    // The answer is not awaited here. It comes in later as a message with code 144, which
    // HandleMessage gives to DoCopyInfoCommand. An entry whose offset is 0 sends no request.
    if (entry->commsOffset) {
        LogInfo(&g.process, 10, 0, "DoProcessJobCommand: Getting Copy Info\r\n");
        JobMessage(entry, 0, 144, 0, nullptr, nullptr);
    }
}

// A value equal to the imager's own id means all jobs; otherwise its low five bits are the job's
// comms offset, so 67 means offset 3 (67 & 31). With nothing queued the command is only logged.
void DoCancelJobCommand(int value) {
    LogInfo(&g.process, 10, 0, "DoCancelJobCommand: Cancel command received\r\n");
    if (g.queued <= 0) {
        LogInfo(&g.process, 10, 0, "DoCancelJobCommand: No jobs to resend\r\n");
        return;
    }
    if (value == g.ownId) {
        LogInfo(&g.process, 10, 0, "DoCancelJobCommand: Cancel All Jobs requested\r\n");
        g.cancelling = 1;
        CancelJobs(192);
        return;
    }
    GetLock();
    // An unknown job cancels nothing; CancelJob still dumps the list.
    CancelJob(FindJobByCommsOffset(static_cast<uint16_t>(value & 31)), 192);
    ReleaseLock();
}

// Stops the output directly only when the job's image is not being sent. Both callers have called
// SetAbort just before, so a job in the middle of its image is left to the abort event.
void AbortCurrentRecord(JobEntryT* job) {
    if (!job->imageBeingSent) AbortOutput(job, 1);
}

// Three cases: the imager's own id cancels the jobs and then aborts the current one, a known
// offset aborts that job, and an unknown offset still gets a reply.
void DoAbortJobCommand(int value) {
    LogInfo(&g.process, 10, 0, "DoAbortJobCommand: Abort command received - Value = %d\r\n", value);
    if (g.queued <= 0) {
        LogInfo(&g.process, 1, 0, "DoAbortJobCommand: Abort requested with no jobs active!\r\n");
        return;
    }
    if (value == g.ownId) {
        LogInfo(&g.process, 10, 0, "DoAbortJobCommand: Cancelling all jobs except current job\r\n");
        CancelJobs(5);
        g.cancelling = 1;
        // A current entry without an image path counts as no job. Returning here keeps the abort
        // event from being set when there is nothing to abort.
        if (!g.cur || !g.cur->imagePath[0]) {
            LogInfo(&g.process, 10, 0, "No current job to abort!\r\n");
            return;
        }
        LogInfo(g.cur, 10, 0, "DoAbortJobCommand: Aborting current job\r\n");
        SetAbort();
        AbortCurrentRecord(g.cur);
        return;
    }
    const uint16_t id = static_cast<uint16_t>(value & 31);
    JobEntryT* job = FindJobByCommsOffset(id);
    if (job) {
        LogInfo(&g.process, 10, 0, "DoAbortJobCommand: Recvd = %d, Decoded to %d\r\n", value, id);
        JobMessage(job, 0, 115, 0, "Aborting", nullptr);
        LogInfo(&g.process, 10, 0, "DoAbortJobCommand: Aborting this job\r\n");
        LogInfo(&g.process, 10, 0, "DoAbortJobCommand: Aborting job '%s'\r\n", job->imagePath);
        SetAbort();
        AbortCurrentRecord(job);
        return;
    }
    // JobMessage makes the sender from ownId plus the context's comms offset. Lending the process
    // entry the unknown id for one message makes the reply appear to come from the job that was
    // asked for; the old offset must be put back, since later process messages use it too.
    const uint16_t saved = g.process.commsOffset;
    g.process.commsOffset = id;
    JobMessage(&g.process, 0, 115, 0, "Aborting", nullptr);
    g.process.commsOffset = saved;
    LogInfo(&g.process, 10, 0,
            "DoAbortJobCommand: Failed to abort job - bad job id %d - courtesy reply\r\n", id);
}

// Cancels the jobs, sets the abort and cancels the current job before quit is raised, so whoever
// sees quit set by this command finds those steps already taken. The listener itself goes on until
// listenerStop is set as well.
void DoQuitCommand() {
    LogInfo(&g.process, 0, 0, "DoQuitCommand: =====================\r\n");
    LogInfo(&g.process, 0, 0, "DoQuitCommand: Quit command received\r\n");
    LogInfo(&g.process, 0, 0, "DoQuitCommand: =====================\r\n");
    g.cancelling = 1;
    CancelJobs(0);
    SetAbort();
    if (g.cur) CancelJob(g.cur, 5);
    g.quit = 1;
}

// Body of the listener: each pass pauses, checks that the spooler is still there, and hands one
// received message to HandleMessage. Handlers run on this thread, so commands are carried out one
// after another and a long one delays the next.
uint32_t ListenThread(int priority) {
    LogInfo(&g.process, 10, 0, "ListenThread: Started - ThreadId=0x%x\r\n",
            plat::current_thread_id());
    if (!plat::set_current_thread_priority(priority))
        LogError(&g.process, 0, "ListenThread: Error setting listener thread priority - %s\r\n",
                 ErrText(static_cast<int32_t>(plat::last_error() | 0x20000000u)).c_str());
    for (;;) {
        // Both flags are needed. After a quit command the thread still takes messages until the
        // close-down asks it to stop, and a stop request without quit does not end it.
        if (g.listenerStop && g.quit) break;
        plat::sleep_ms(100);
        if (!CheckForEngine()) {
            LogWarning(&g.process, 0, 0,
                       "ListenThread: Spooler engine has disappeared - die now!\r\n");
            TargetMessage(&g.process, 0, 20, 0, "Aborting", nullptr);
            // Raises the abort and quit flags itself, as DoQuitCommand would, but without
            // cancelling the jobs one by one.
            SetAbort();
            g.quit = 1;
            break;
        }
        char message[KX_MESSAGE_TEXT_SIZE];
        message[0] = 0;
        const int32_t r = VdReceiveMessage(message, sizeof message, 1000);
        // Result 2013 is treated like success as long as there is text. The buffer's first byte is
        // cleared before each receive, so a call that wrote nothing is seen as empty and skipped.
        if ((r != 0 && r != 2013) || !message[0]) continue;
        HandleMessage(message);
    }
    LogInfo(&g.process, 10, 0, "ListenThread: Leaving - ThreadId=0x%x\r\n",
            plat::current_thread_id());
    return 0;
}

} // namespace

// Splits a message into its fields and picks the handler by class and code: class 0 carries
// information, class 3 commands. A message that cannot be split is dropped after the first log
// line, while unknown classes and codes get a warning. The sender field is not used.
void HandleMessage(const char* message) {
    LogInfo(&g.process, 10, 0, "ListenThread: Message received is '%s'\r\n", message);
    int cls = 0, code = 0, value = 0;
    uint16_t sender = 0;
    char text[256] = {}, qualifier[256] = {};
    if (KxExtractMessageN(message, strnlen(message, KX_MESSAGE_TEXT_SIZE), &cls, &code, &sender,
                          &value, text, sizeof text, qualifier, sizeof qualifier) != 0)
        return;
    (void)sender;
    if (cls == 0) {
        if (code == 144) {
            g.commandInProgress = 1;
            DoCopyInfoCommand(qualifier, value);
            g.commandInProgress = 0;
        } else if (code == 194) {
            DoWhoAmICommand(text);
        } else {
            LogWarning(&g.process, 0, 0, "ListenThread: Bad Type_Info message '%d' received\r\n",
                       code);
        }
    } else if (cls == 3) {
        switch (code) {
        case 5:
            DoAbortJobCommand(value);
            break;
        case 134:
            DoQuitCommand();
            break;
        case 135:
            // The flag is 1 here only while a new job or copy information is being handled; abort,
            // cancel and quit run without it.
            g.commandInProgress = 1;
            DoProcessJobCommand(text);
            g.commandInProgress = 0;
            plat::sleep_ms(100);
            break;
        case 192:
            DoCancelJobCommand(value);
            break;
        default:
            LogWarning(&g.process, 0, 0, "ListenThread: Bad Type_Command message '%d' received\r\n",
                       code);
        }
    } else {
        LogWarning(&g.process, 0, 0, "ListenThread: Bad message type '%d' received\r\n", cls);
    }
}

// Brings up the abort event, the comms and the listener in that order, and a failing step undoes
// the ones before it. The event comes first because the listener's handlers may set it as soon as
// the thread runs. Returns 0, or 107, 2046 or 1006 for the step that failed.
int32_t InitComms(int priority) {
    // Mends one imager's abort stopping another: a named event is shared by
    // every process that names it, so with several imagers running (one a
    // queue) one's abort or reset would reach the others' output. The
    // process id in the name keeps each imager's abort to itself.
    g.abortEvent = plat::NamedEvent::create(
        "Abort Event_" + std::to_string(plat::current_process_id()), true, false);
    if (!g.abortEvent) {
        LogError(&g.process, 0, "InitComms: Failed to Create Abort Event\r\n");
        return 107;
    }
    g.abortEvent->reset();
    g.listenerStop = 0;
    if (VdOpenComms(g.ownId) != 0) {
        g.abortEvent.reset();
        LogError(&g.process, 0, "InitComms: Failed to Open Comms\r\n");
        return 2046;
    }
    // Cleared before the thread starts, because Send refuses every message while commsClosed is
    // set and the listener may have to reply at once.
    g.commsClosed = 0;
    g_listener = plat::start_thread([priority]() { return ListenThread(priority); }, "listener");
    if (!g_listener) {
        // The error is read before anything else is called, since sending and logging could change
        // it. The report also has to go out before the comms are closed again below.
        const uint32_t err = plat::last_error();
        TargetMessage(&g.process, 2, 2011, static_cast<int>(err), "Failed to start listener thread",
                      nullptr);
        LogError(&g.process, 0, "InitComms: Failed to start listener thread - %s.\r\n",
                 ErrText(static_cast<int32_t>(err | 0x20000000u)).c_str());
        g.abortEvent.reset();
        VdCloseComms();
        g.commsClosed = 1;
        return 1006;
    }
    LogInfo(&g.process, 3, 0, "InitComms: WhoAmI - Request the name of my queue\r\n");
    TargetMessage(&g.process, 0, 194, 0, nullptr, nullptr);
    return 0;
}

// Only asks and does not wait, so the caller can go on with its own close-down. WaitForListenerEnd
// does the waiting.
void RequestListenerStop() {
    if (g_listener) g.listenerStop = 1;
}

// Waits up to 5000 ms in steps of 500, that is ten sleeps at most. Returns true when there is no
// listener or it has ended, and false while it still runs. A later call can still find that a
// listener given up on has ended, and then releases its handle.
bool WaitForListenerEnd() {
    g.listenerStop = 1;
    if (g_listener) {
        // A listener already given up on is asked again, not waited for and
        // reported once more.
        for (int waited = 0; !g_listenerGivenUp && g_listener->running() && waited < 5000;
             waited += 500)
            plat::sleep_ms(500);
        if (g_listener->running()) {
            if (!g_listenerGivenUp)
                LogWarning(&g.process, 0, 0, "CloseComms: Comms thread would not die!\r\n");
            // Mends a use after free: the listener that would not die may
            // still be handling a command that fills entries of the job pool
            // or sets the abort event. Its handle is kept, so that what it
            // uses is kept alive too (see ListenerRunning).
            g_listenerGivenUp = true;
            return false;
        }
        g_listener.reset();
        g_listenerGivenUp = false;
    }
    return true;
}

bool ListenerRunning() {
    return g_listener && g_listener->running();
}

// Ends the listener before closing the comms it receives from. The closing announcement must go
// out before VdCloseComms and before commsClosed is set, or Send would refuse it.
void CloseComms() {
    const bool ended = WaitForListenerEnd();
    if (g.abortEvent) g.abortEvent->reset();
    // Mend: a listener that would not die may still set the abort event;
    // it is then left to the process end rather than freed under it.
    if (ended) g.abortEvent.reset();
    if (g.announceEnd) TargetMessage(&g.process, 0, 2, 0, nullptr, nullptr);
    VdCloseComms();
    g.ownId = g.parentId = 0xFFFF;
    g.commsClosed = 1;
}

// Common gate of TargetMessage and JobMessage; who is the caller's name for the log line. A
// message sent while the comms are closed is logged and dropped, and the caller is not told.
static void Send(JobEntryT* ctx, int cls, int code, uint16_t sender, int value, const char* text,
                 const char* qualifier, const char* who) {
    if (g.commsClosed) {
        LogError(&g.process, 0, "%s: Failed - comms NOT open\r\n", who);
        return;
    }
    BuildAndSendMessage(ctx, cls, code, sender, value, text, qualifier);
}

// Sends under the sender id stored in the context, whereas JobMessage works one out. A null
// context stands for the process entry.
void TargetMessage(JobEntryT* ctx, int cls, int code, int value, const char* text,
                   const char* qualifier) {
    JobEntryT* c = ctx ? ctx : &g.process;
    Send(c, cls, code, c->senderId, value, text, qualifier, "TargetMessage");
}

// The sender is the imager's own id plus the job's comms offset, which tells the receiver which
// job is meant: own id 64 and offset 3 give 67. The command handlers take the offset back with
// value & 31, which works only if the own id's low five bits are 0 and the offset is below 32.
void JobMessage(JobEntryT* job, int cls, int code, int value, const char* text,
                const char* qualifier) {
    JobEntryT* c = job ? job : &g.process;
    Send(c, cls, code, static_cast<uint16_t>(g.ownId + c->commsOffset), value, text, qualifier,
         "JobMessage");
}

// Cuts the text at its last blank and adds " ..." where at least four characters were removed, so
// the result is never longer than the input. "Error reading fi" (16) first loses 3 characters, too
// few for the dots, so a second word goes too and "Error ..." (9) is left. Text without a blank
// stays as it is. Returns the new length.
int TrimAtWord(char* text) {
    const std::size_t length = std::strlen(text);
    char* blank = std::strrchr(text, ' ');
    if (!blank) return static_cast<int>(length);
    *blank = 0;
    if (length - std::strlen(text) < 4) {
        char* again = std::strrchr(text, ' ');
        if (again) *again = 0;
    }
    if (length - std::strlen(text) >= 4) std::strcat(text, " ...");
    return static_cast<int>(std::strlen(text));
}

// Builds the message, shortening its strings if they do not fit, and sends it to the context's
// destId, or to the parent when there is no context. Returns 0 when sent, otherwise the error of
// the builder or of the first send. The strings are copied first, so the caller's are not changed.
int32_t BuildAndSendMessage(JobEntryT* ctx, int cls, int code, uint16_t sender, int value,
                            const char* textIn, const char* qualifierIn) {
    char text[256] = {}, qualifier[256] = {};
    std::snprintf(text, sizeof text, "%s", textIn ? textIn : "");
    std::snprintf(qualifier, sizeof qualifier, "%s", qualifierIn ? qualifierIn : "");
    const bool hasQualifier = qualifierIn != nullptr;
    char message[256];
    // Mends a hang: the passes are bounded, since a message whose numbers
    // alone do not fit, or a builder that keeps failing, would never be made.
    for (int pass = 0;; ++pass) {
        const int32_t r = KxCreateMessage(cls, code, sender, value, text, qualifier, message, 255);
        if (r == 0) break;
        LogWarning(&g.process, 15, 0, "BuildAndSendMessage: Failed to create message\r\n");
        if (r == 2113 && pass < 2) {
            LogInfo(&g.process, 10, 0,
                    "BuildAndSendMessage: Truncating over-long message text\r\n");
            char bare[256];
            // Building with empty strings measures what the numbers and separators take. If even
            // that fails, no shortening can help and the first error is returned.
            if (KxCreateMessage(cls, code, sender, value, "", "", bare, 255) != 0) return r;
            // Mend: the room is what the builder takes (its 255 bytes hold
            // the terminating zero too), one less than 255 - L: with 255 - L
            // a text cut to exactly its share failed again, and after the
            // bounded passes both strings were lost.
            const int room = 254 - static_cast<int>(std::strlen(bare));
            LogInfo(&g.process, 10, 0, "BuildAndSendMessage: Min message size: %d\r\n",
                    static_cast<int>(std::strlen(bare)));
            LogInfo(&g.process, 10, 0, "BuildAndSendMessage: English (len):    <%s> (%d)\r\n", text,
                    static_cast<int>(std::strlen(text)));
            int qualifierLength = 0;
            if (hasQualifier) {
                LogInfo(&g.process, 10, 0, "BuildAndSendMessage: Qualifier (len):  <%s> (%d)\r\n",
                        qualifier, static_cast<int>(std::strlen(qualifier)));
                // The qualifier may take half the room at most, and the text gets whatever it
                // leaves. With a bare length of 24 the room is 230 and the half 115; a qualifier
                // cut and trimmed to 110 leaves 120 for the text.
                const int half = room / 2;
                if (static_cast<int>(std::strlen(qualifier)) > half) {
                    qualifier[half] = 0;
                    TrimAtWord(qualifier);
                }
                qualifierLength = static_cast<int>(std::strlen(qualifier));
            }
            // The clamp keeps the index inside the 256-byte array.
            const int left = std::clamp(room - qualifierLength, 0, 255);
            text[left] = 0;
            TrimAtWord(text);
            LogInfo(&g.process, 10, 0,
                    "BuildAndSendMessage: Truncated English (len):    <%s> (%d)\r\n", text,
                    static_cast<int>(std::strlen(text)));
            if (hasQualifier)
                LogInfo(&g.process, 10, 0,
                        "BuildAndSendMessage: Truncated Qualifier (len):  <%s> (%d)\r\n", qualifier,
                        static_cast<int>(std::strlen(qualifier)));
            continue;
        }
        // Reached when the error is not 2113 or two shortenings were not enough. The fixed strings
        // are tried on the next pass, and a failure on the fourth pass ends the loop.
        std::strcpy(text, "No message available");
        std::strcpy(qualifier, "No message available");
        if (pass >= 3) return r;
    }
    LogInfo(&g.process, 15, 0, "BuildAndSendMessage: Message created OK\r\n");
    LogInfo(&g.process, 15, 0, "BuildAndSendMessage: Sending '%s'\r\n", message);
    const uint32_t dest = ctx ? ctx->destId : g.parentId;
    const int32_t sent = VdSendMessage(message, 0xFFFFFFFFu, dest);
    if (sent == 0) {
        LogInfo(&g.process, 10, 0, "BuildAndSendMessage: Message sent OK\r\n");
        return 0;
    }
    LogInfo(&g.process, 1, 0, "BuildAndSendMessage: Message NOT sent - (%s)\r\n",
            ErrText(sent).c_str());
    LogInfo(&g.process, 1, 0, "BuildAndSendMessage: Message Type:       %d\r\n", cls);
    LogInfo(&g.process, 1, 0, "BuildAndSendMessage: Message Code:       %d\r\n", code);
    LogInfo(&g.process, 1, 0, "BuildAndSendMessage: Message ID:         %d\r\n", sender);
    LogInfo(&g.process, 1, 0, "BuildAndSendMessage: Message Value:      %d\r\n", value);
    LogInfo(&g.process, 1, 0, "BuildAndSendMessage: Message (len):      <%s> (%d)\r\n", text,
            static_cast<int>(std::strlen(text)));
    LogInfo(&g.process, 1, 0, "BuildAndSendMessage: Qualifier (len):    <%s> (%d)\r\n", qualifier,
            static_cast<int>(std::strlen(qualifier)));
    char minimal[256];
    // A failed send is tried once more with the same numbers and no strings, so that the code and
    // value may still arrive. The first error is returned even if this second message gets
    // through.
    if (KxCreateMessage(cls, code, sender, value, "", "", minimal, 256) != 0)
        LogInfo(&g.process, 1, 0,
                "BuildAndSendMessage: Failed to create minimal message - (%s)\r\n",
                ErrText(sent).c_str());
    else if (VdSendMessage(minimal, 0xFFFFFFFFu, dest) == 0)
        LogInfo(&g.process, 1, 0, "BuildAndSendMessage: Minimal message sent OK\r\n");
    else
        LogInfo(&g.process, 1, 0, "BuildAndSendMessage: Failed to send minimal message- (%s)\r\n",
                ErrText(sent).c_str());
    return sent;
}

// Returns 0 only in spooler mode and only when the pipe is not found; the listener then ends the
// imager. The error must be read straight after the pipe check, before another call can replace
// it.
int CheckForEngine() {
    if (!g.spoolerMode) return 1;
    // Only a pipe that does not exist means the spool system has gone; a
    // busy or slow one is still there.
    if (plat::named_pipe_exists("\\\\.\\pipe\\Spooler Viewer Pipe")) return 1;
    if (plat::last_error() != plat::kErrFileNotFound) return 1;
    LogInfo(&g.process, 1, 0, "CheckForEngine: Spooler Pipe has died, and so must we!\r\n");
    return 0;
}

// The exchange lets only the first of several callers log and set the event; further calls do
// nothing while abortSet stays 1. The flag is set even when there is no event, as after a
// completed CloseComms.
void SetAbort() {
    if (g.abortSet.exchange(1)) return;
    LogInfo(&g.process, 10, 0, "SetAbort: Setting Abort Event\r\n");
    if (g.abortEvent) g.abortEvent->set();
}
