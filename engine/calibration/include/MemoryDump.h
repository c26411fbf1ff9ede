#pragma once
// Diagnostic texts of the engine library: the hexadecimal memory dump used
// by the EEPROM and USB memory checks, its line routines, and the look-up of
// an engine status bit by name.
#include <ostream>

// Hexadecimal dump, 16 bytes a line (address, bytes, and the characters with
// bChars); repeated lines are counted; at most 1000 lines.
void DumpMemory(std::ostream& out, unsigned startAddress, const unsigned char* data,
                unsigned length, bool bChars);
// The same with 16-bit words, 8 a line.
void DumpMemoryWords(std::ostream& out, unsigned startAddress, const unsigned short* words,
                     unsigned byteCount);
bool CheckOnlyPrintable(const char* text);
void SpaceFill(char* buffer, int size);
// The status bit of that name (exact case); false leaves index unchanged.
bool StatusBitIndexFromString(const char* name, unsigned* index);
