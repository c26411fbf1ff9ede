// Band compression of PageBuffer files.
//
// Two stages: the line-difference predictor turns every line into its
// exclusive-or with the line above, then a coder chosen by the block's first
// byte packs the band: mode 0, a run-length coder on 16-bit words, or mode 7,
// a byte-code coder for long runs of 0x00 and 0xFF and sparse bytes. The
// coders work between two preallocated buffers and allocate nothing.
#pragma once

#include "pagebufio/pgb_records.h"

#include <cstdint>

namespace pgbrdwr {

// The library-wide compression mode: 7 at load, 0 for good after a bad mode.
int compression_mode();
// Sets the mode (the library's own interface never does; tests do).
void set_compression_mode(int mode);

} // namespace pgbrdwr

// Codes `source` (size bytes at data) into `destination` (size = capacity).
// Returns the block length (always even), or -1 when it would not fit.
int compress1PageBuffer(const BandForm* source, BandForm* destination);

// Decodes the block (size bytes at the source's data) into the destination
// band (size bytes). Returns 0, or -1 when the block is bad; the message
// "Error during decompression. Pagebuffer may be corrupt or an incompatible
// version" (or a bad-mode message) has then been written.
int decompress1PageBuffer(const BandForm* source, BandForm* destination);

namespace pgbrdwr {

// The line-difference predictor on a band whose bytesPerLine, lines and data
// are set; `channels` is NumChannels for line-interleaved pages, else 1.
void predictor_encode(const BandForm& band, int channels);
void predictor_decode(const BandForm& band, int channels);

} // namespace pgbrdwr
