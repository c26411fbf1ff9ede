#pragma once
// The process log file. Creating a KxLogFileC installs its class-wide
// functions as the process's logging hooks (KxLogStream.h), so every
// statement of every KxLogStreamC that passes the level rule is appended to
// the file behind a tag line prefix:
//     14:03:07.045 000 0x0a2c 0x0000 message
// (time, level, thread id and thread priority in hexadecimal). Lines end in
// CR LF. The statement's mode chooses the destinations: 1 the file, 2 an
// "immediate" box, 4 a system box, 8 a user box, in any combination.
//
// The first statement of a program run writes a header. With auto-delete the
// file is renewed at that first statement; with daily log the name carries
// the weekday ("logs/imager.log" on a Tuesday is "logs/imager_TUE.log"), a
// weekday file of another date is replaced, and the log moves to the next
// weekday's file at the first statement of a new day.
//
// All state is class-wide. Writing is serialised by one log lock; message
// boxes are shown after the lock is released, so a box waiting for a click
// never holds up other threads' logging. SetName and the constructors change
// the name without the lock: call them before logging starts.
#include <atomic>
#include <cstdint>
#include <ostream>

#include "KxLogStream.h"

namespace plat {
class Mutex;
}

class KxLogFileC {
public:
    // Sets the name at once; creates the log lock when there is none.
    KxLogFileC(const char* name, bool auto_delete, bool daily_log, bool tee_cerr);
    // Creates the log lock when there is none and registers this object as
    // the provider of extra header information; the name comes later.
    explicit KxLogFileC(bool tee_cerr);
    // Clears the name (logging stops) and unregisters this object.
    virtual ~KxLogFileC();
    KxLogFileC(const KxLogFileC&) = delete;
    KxLogFileC& operator=(const KxLogFileC&) = delete;

    // Text put into every header: a heap text allocated with new[] (the log
    // file deletes it) or null.
    virtual char* GetExtraHeaderInfo();

    // The write hook.
    static void DebugOut(unsigned level, int flags, char* text);
    // The destinations.
    static void WriteToFile(unsigned level, const char* text);
    static void WriteToImmediate(unsigned level, const char* text);
    static void WriteToSystem(unsigned level, const char* text);
    static void WriteToUser(unsigned level, const char* text);

    // The set-log-name hook: a name replaces the root; null rebuilds the name
    // from the root (a new weekday).
    static void SetLogName(const char* name);
    static void SetName(const char* name, bool auto_delete, bool daily_log);
    static const char* GetLogName();
    // The get-level and set-level hooks.
    static unsigned GetDebugLevel();
    static void SetDebugLevel(unsigned level);
    // Writes the line tag for a statement of this level.
    static std::ostream& TagLog(std::ostream& os, unsigned level);

private:
    static void PSetName(const char* name, bool auto_delete, bool daily_log, bool set_root);
    static void DeleteLog();
    static int Exists();

    static std::atomic<char*> m_pName;
    static char* m_pRoot;
    static std::atomic<unsigned> m_DebugLevel;
    static bool m_bTeeCerr;
    static bool m_bAutoDelete;
    static bool m_bDailyLog;
    static bool m_bLogCreated;
    static uint16_t m_Day;
    static plat::Mutex* m_hMutex;
    static KxLogFileC* m_pLogFile;

    KxLogStreamC m_LogStream;
};
