#pragma once
// KxHistoryC: a plain text log of dated entries that keeps at most a given
// number of them. The engine library derives its history files (the laser
// history among them) from it and supplies the path through Create.
//
// File layout (CR LF line ends):
//   0x00000001
//   First created: (mm/dd/yyyy): 03/15/2024 09:05:01
//   date<TAB>time<TAB><column headings>
//   <empty line>
//   03/15/2024<TAB>09:06:12<TAB><entry text>      one data line per entry,
//   ...                                            oldest first
// A data line is recognised by its third character being '/' at the start of
// a line; every other line is header. Entry texts must not hold line ends.
//
// Every operation holds the history's critical section (re-entrant), so
// several threads may log into one history. Appending re-reads the file to
// count its entries; when there are too many, the file is rewritten without
// the oldest ones through a temporary file that replaces it atomically.
// Readers accept LF, CR LF and CR CR LF line ends.
#include <cstdint>
#include <memory>
#include <string>

#include "KxCString.h"
#include "KxCriticalSection.h"
#include "KxErrors.h"

class KxHistoryC {
public:
    // Reads the data lines of a history file, oldest first. It takes no lock:
    // it reads the file as it was when the enumerator was made.
    class EnumeratorC {
    public:
        virtual ~EnumeratorC() = default;
        virtual KxErrors::KxErrorT NextElement(KxCString& line) = 0;

    protected:
        virtual void SetEnd() = 0;
    };

    class HistoryEnumeratorC : public EnumeratorC {
    public:
        // A file that cannot be opened leaves the enumerator invalid; one
        // that opens but cannot be read ends it at the first step, with 2056.
        explicit HistoryEnumeratorC(const char* path);
        // Copies share the file's content and position.
        HistoryEnumeratorC(const HistoryEnumeratorC&) = default;
        HistoryEnumeratorC& operator=(const HistoryEnumeratorC&) = default;
        ~HistoryEnumeratorC() override = default;

        // The next data line whole (date, tab, time, tab, text): 0; 2007
        // when there is none; 2056 when the file could not be read.
        KxErrors::KxErrorT NextElement(KxCString& line) override;
        int IsValid() const { return m_bValid; }

    protected:
        void SetEnd() override;

    private:
        struct StateT {
            std::string text;
            std::size_t pos = 0;
            uint32_t column = 0;
            bool atLineStart = false;
            bool readError = false; // the file opened, its read failed
        };
        int m_bValid = 0;
        std::shared_ptr<StateT> m_pState;
    };

    KxHistoryC();
    KxHistoryC(const KxHistoryC&) = delete;
    KxHistoryC& operator=(const KxHistoryC&) = delete;
    virtual ~KxHistoryC() = default;

    HistoryEnumeratorC GetEnumerator();

protected:
    // Binds the history to its file (the first call wins) and makes the file
    // with its header when it does not exist. 1001 when it cannot be made.
    virtual KxErrors::KxErrorT Create(const char* path, const char* headings, uint32_t maximum);
    // Appends an entry with the local date and time, then drops the oldest
    // entries beyond the maximum. 1000 without a path, 1001 when the file
    // cannot be opened, 2055 when the append fails.
    KxErrors::KxErrorT LogIt(const char* text);
    KxErrors::KxErrorT TruncateLog();
    KxCString GetFilePath() const { return m_Path; }

    // Steps from `pos` over the rest of the current line and any header lines
    // to the start of the next data line, appending what it passes to `copy`
    // when given. `column` is the position in the current line (0 at its
    // start, 3 at a data line found); `lineEnd` tells whether the step starts
    // at a line start. 0 when a data line was found, 2007 at the end.
    static KxErrors::KxErrorT SeekToData(const std::string& in, std::size_t& pos, uint32_t& column,
                                         std::string* copy, bool lineEnd = false);

private:
    KxCString m_Path;
    uint32_t m_nMaxLines = 0;
    uint32_t m_nColumn = 0;
    KxCriticalSectionC m_Lock;
};
