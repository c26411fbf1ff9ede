#pragma once
// KxReadCfgC: numeric settings from free-form text files in which a setting
// is a token (a name) followed by one or more numbers, such as the plotter
// configuration file with its MIN_FRONT_GAP value.
//
// The whole file is held in memory while it is open. A token is found by
// plain text search wherever it occurs (also inside a longer word); its
// numbers follow it, separated by white space (line ends included), as
// decimal numbers with optional sign, fraction and exponent, read without
// regard to the process's locale. Changes made with WriteToken reach the file
// only through CloseFile with the write flag, which replaces the file
// atomically.
#include <cstddef>
#include <string>

#include "KxErrors.h"

// A file's bytes as text mode reads them: the CR of each CR LF pair is
// dropped; any other CR stays.
std::string KxFromTextMode(const std::string& disk);

class KxReadCfgC {
public:
    KxReadCfgC() = default;
    // Frees the text and the name without writing anything.
    virtual ~KxReadCfgC();
    // An open file's text belongs to one object only.
    KxReadCfgC(const KxReadCfgC&) = delete;
    KxReadCfgC& operator=(const KxReadCfgC&) = delete;

    // Reads the whole file. 1001 when it cannot be opened, 2056 when it cannot
    // be read (an earlier text then stays). The positions are not reset.
    [[nodiscard]] KxErrors::KxErrorT OpenFileName(const char* fileName);
    // Reads count numbers after the next occurrence of the token (from the
    // start, or with `cont` from where the last read ended). 1001 when no file
    // is open, 2007 when the token is not there, 2056 when a number cannot be
    // read (the numbers before it are stored).
    [[nodiscard]] KxErrors::KxErrorT ReadToken(const char* token, double* values, unsigned count,
                                               int cont);
    // Replaces the line from the token's next occurrence (from the start, or
    // with `cont` from the last written line) to its end by the token, a tab
    // and the numbers, each after a blank (six significant digits); without
    // an occurrence the line is added at the end.
    KxErrors::KxErrorT WriteToken(const char* token, const double* values, unsigned count,
                                  int cont);
    // Writes the text back when asked (1001 / 2055 on failure), then releases
    // the text and the name in every case.
    KxErrors::KxErrorT CloseFile(int write);

protected:
    char* m_pText = nullptr;
    char* m_pFileName = nullptr;
    std::size_t m_nReadPos = 0;
    std::size_t m_nWritePos = 0;
    std::size_t m_nLength = 0; // with the terminating 0
};
