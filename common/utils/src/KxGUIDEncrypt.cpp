/*
 * Codes a byte stream by XORing each byte with the first byte of a 16-byte register, which starts
 * from the key and turns by one bit per byte. A coded stream opens with a braced GUID and eight
 * hex digits holding the sum of its coded bytes. Operator >> moves one plain byte into the coded
 * stream and << brings one back; the first call of either also handles the header. close() must
 * follow the last byte, because it fills in the sum or compares it. The stream forms of Encode()
 * and Decode() drive this sequence, and the file forms wrap them.
 */
#include "KxGUIDEncrypt.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "KxLogStream.h"
#include "platform/atomic_file.h"

namespace {

using KxErrors::KxErrorT;

// close() returns this code, but Decode() only tests for an error there and gives its own caller
// e_InvalidObjectEncoding.
constexpr KxErrorT e_ChecksumError = KxErrorT(806);
constexpr KxErrorT e_FailedToOpenFile = KxErrorT(1001);
constexpr KxErrorT e_FailedToWriteToFile = KxErrorT(2055);
constexpr KxErrorT e_FailedToReadFromFile = KxErrorT(2056);
constexpr KxErrorT e_InvalidObjectEncoding = KxErrorT(33537);

// Marks a coded stream.
constexpr GUID kFormatId = {
    0x5e0c7a91, 0x3b2d, 0x4f6a, {0x9c, 0x81, 0x2d, 0x7e, 0x4b, 0x1a, 0x0f, 0x36}};

void log_line(bool warning, const std::string& text) {
    KxLogStreamC log;
    KxSetMessageLevel(log, 0);
    (warning ? log._LogWarning() : log._LogError()) << text << std::endl;
}

int hex_digit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

const GUID KxGUIDEncryptC::PUBLIC_KEY = {
    0xa3f1c2d4, 0x6b8e, 0x4d0a, {0xb5, 0xc7, 0x91, 0xe2, 0xf3, 0xa4, 0xb6, 0xc8}};
const GUID KxGUIDEncryptC::PRIVATE_GUID = {
    0x0d9b8c7a, 0x5e4f, 0x4321, {0x8a, 0x9b, 0xc0, 0xd1, 0xe2, 0xf3, 0xa4, 0xb5}};

// Keeps a pointer to the coded stream, which must outlive the coder. Nothing is read or written
// here; the header waits for the first byte.
KxGUIDEncryptC::KxGUIDEncryptC(const GUID& key, std::iostream& coded, int scramble)
    : m_HeaderGuid(kFormatId), m_pCoded(&coded), m_bScramble(scramble) {
    std::memcpy(m_Format, &kFormatId, 16);
    std::memcpy(m_Mixing, &kFormatId, 16);
    std::memcpy(m_Key, &key, 16);
    StartRegister();
}

// The constructor fills m_Mixing and m_Format with the same GUID, so the two cancel out and the
// register starts as the key itself. CheckState() accepts only that GUID from a header, so
// restarting there gives the same start, and decoding meets the same register values as coding
// did.
void KxGUIDEncryptC::StartRegister() {
    for (int i = 0; i < 16; ++i)
        m_Register[i] = m_Key[i] ^ m_Mixing[i] ^ m_Format[i];
}

// Has to run once per byte in both directions, or decoding falls out of step with coding. After
// 128 calls the register is back at its starting value.
void KxGUIDEncryptC::Advance() {
    // Rotate right by one bit as one little-endian 128-bit number.
    const uint8_t low = m_Register[0] & 1;
    // Runs upwards so that byte i + 1 still has its old low bit when that bit becomes the top bit
    // of byte i. With 0x02 in byte 0 and 0x01 in byte 1, byte 0 becomes 0x81.
    for (int i = 0; i < 15; ++i)
        m_Register[i] = static_cast<uint8_t>((m_Register[i] >> 1) | ((m_Register[i + 1] & 1) << 7));
    m_Register[15] = static_cast<uint8_t>((m_Register[15] >> 1) | (low << 7));
}

// The sum is padded to eight digits, so 255 is written as 000000ff. This fixed width lets close()
// overwrite the header without touching the coded bytes behind it.
void KxGUIDEncryptC::WriteHeader(uint32_t checksum) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(checksum));
    *m_pCoded << "{" << plat::uuid_to_string(kFormatId) << "}" << digits;
}

// Called before every byte, but acts once per direction, since the flag is cleared before the work
// starts.
void KxGUIDEncryptC::CheckState(std::iostream& coded, int writing) {
    if (writing) {
        if (!m_bHeaderToWrite) return;
        m_bHeaderToWrite = 0;
        // The sum is unknown until the last byte, so zero holds its place and the position is kept
        // for close() to come back to.
        m_HeaderPos = coded.tellp();
        WriteHeader(0);
        m_bHeaderWritten = coded.good() ? 1 : 0;
        return;
    }
    if (!m_bHeaderToRead) return;
    m_bHeaderToRead = 0;
    const std::streampos start = coded.tellg();
    char header[kHeaderLength];
    coded.read(header, kHeaderLength);
    // Index 0 is the opening brace, 1 to 36 the GUID text, 37 the closing brace, and the digits
    // start at 38. A stream shorter than the header fails on the count.
    bool valid = coded.gcount() == kHeaderLength && header[0] == '{' && header[37] == '}';
    uint32_t checksum = 0;
    for (int i = 38; valid && i < kHeaderLength; ++i) {
        const int d = hex_digit(static_cast<unsigned char>(header[i]));
        valid = d >= 0;
        checksum = checksum * 16 + static_cast<uint32_t>(d < 0 ? 0 : d);
    }
    GUID read{};
    if (valid) valid = plat::uuid_from_string(std::string(header + 1, 36), read) == 0;
    if (valid && read == kFormatId) {
        m_HeaderGuid.SetGUID(read);
        m_nChecksum = checksum;
        std::memcpy(m_Mixing, &read, 16);
        StartRegister();
        m_bHeaderRead = 1;
        return;
    }
    // Not a coded stream: nothing is decoded.
    coded.clear();
    // Seeking needs the clear() above, as it does nothing on a failed stream. A start of -1 means
    // the stream could not tell its position, so it is left where it is.
    if (start != std::streampos(-1)) coded.seekg(start);
    m_bScramble = 0;
    // Makes operator<< return before it takes a byte.
    coded.setstate(std::ios::failbit);
}

// The header goes out before the plain byte is fetched, so an empty source still yields a header
// with sum 0. At the end of the source get() sets failbit on plainIn, which stops the loop in
// Encode().
std::iostream& operator>>(std::iostream& plainIn, KxGUIDEncryptC& coder) {
    coder.CheckState(*coder.m_pCoded, 1);
    const int c = plainIn.get();
    if (c == std::char_traits<char>::eof()) return plainIn;
    const auto coded = static_cast<uint8_t>(static_cast<uint8_t>(c) ^ coder.m_Register[0]);
    coder.Advance();
    coder.m_pCoded->put(static_cast<char>(coded));
    coder.m_nSumWritten += coded;
    return plainIn;
}

std::iostream& operator<<(std::iostream& plainOut, KxGUIDEncryptC& coder) {
    coder.CheckState(*coder.m_pCoded, 0);
    if (coder.m_pCoded->fail()) return plainOut;
    const int c = coder.m_pCoded->get();
    if (c == std::char_traits<char>::eof()) return plainOut;
    auto byte = static_cast<uint8_t>(c);
    // Added before decoding, because the writing side adds the byte after coding it. The sum
    // therefore does not depend on the key.
    coder.m_nSumRead += byte;
    if (coder.m_bScramble) byte ^= coder.m_Register[0];
    plainOut.put(static_cast<char>(byte));
    coder.Advance();
    return plainOut;
}

// The writing branch returns no error even when the header could not be rewritten; that shows as
// badbit on the coded stream, so the caller must look there.
KxErrorT KxGUIDEncryptC::close() {
    if (m_bHeaderWritten) {
        m_nChecksum = m_nSumWritten;
        const std::ios::iostate state = m_pCoded->rdstate();
        // A stream in a failed state refuses to seek or write, so its state is set aside here and
        // put back after the header is rewritten.
        m_pCoded->clear();
        const std::streampos end = m_pCoded->tellp();
        m_pCoded->seekp(m_HeaderPos);
        WriteHeader(m_nChecksum);
        const bool written = m_pCoded->good();
        m_pCoded->seekp(end);
        m_pCoded->clear(state | (written ? std::ios::goodbit : std::ios::badbit));
        m_bHeaderWritten = 0;
        return KxErrors::e_NoError;
    }
    if (m_bHeaderRead && m_nChecksum != m_nSumRead) return e_ChecksumError;
    return KxErrors::e_NoError;
}

// --- whole streams and files ----------------------------------------------------

KxErrorT KxGUIDEncryptC::Encode(std::iostream& src, std::iostream& dst, const GUID& key) {
    KxGUIDEncryptC coder(key, dst, 1);
    KxErrorT result = KxErrors::e_NoError;
    for (;;) {
        src >> coder;
        // A failed dst is logged once, and src is still read to its end.
        if (coder.fail() && result == KxErrors::e_NoError) {
            log_line(false, "KxGUIDEncryptC::Encode(): failed writing dst.");
            result = e_FailedToWriteToFile;
        }
        if (!src) break;
    }
    if (src.bad() || !src.eof()) {
        log_line(false, "KxGUIDEncryptC::Encode(): failed reading src.");
        if (result == KxErrors::e_NoError) result = e_FailedToReadFromFile;
    }
    (void)coder.close();
    // Catches a header rewrite that failed inside close().
    if (dst.fail() && result == KxErrors::e_NoError) result = e_FailedToWriteToFile;
    return result;
}

KxErrorT KxGUIDEncryptC::Decode(std::iostream& src, std::iostream& dst, const GUID& key) {
    KxGUIDEncryptC coder(key, src, 1);
    KxErrorT result = KxErrors::e_NoError;
    for (;;) {
        // Goes on after dst has failed, so the sum still covers all of src and close() can judge
        // it.
        dst << coder;
        if (dst.fail() && result == KxErrors::e_NoError) {
            log_line(false, "KxGUIDEncryptC::Decode(): failed writing dst.");
            result = e_FailedToWriteToFile;
        }
        if (coder.fail()) break;
    }
    if (coder.bad() || !coder.eof()) {
        log_line(false, "KxGUIDEncryptC::Decode(): failed reading src.");
        if (result == KxErrors::e_NoError) result = e_FailedToReadFromFile;
    }
    if (coder.close() != KxErrors::e_NoError) {
        log_line(false, "KxGUIDEncryptC::Decode(): Invalid encoding in src.");
        if (result == KxErrors::e_NoError) result = e_InvalidObjectEncoding;
    }
    return result;
}

// Codes into memory first and replaces dstFile only on success, so a failed read of src leaves an
// existing file alone.
KxErrorT KxGUIDEncryptC::Encode(std::iostream& src, const char* dstFile, const GUID& key) {
    std::stringstream coded;
    KxErrorT result = Encode(src, coded, key);
    if (result == KxErrors::e_NoError &&
        (!dstFile || plat::replace_file_contents(dstFile, coded.str()) != 0))
        result = e_FailedToWriteToFile;
    if (result != KxErrors::e_NoError)
        log_line(false, std::string("KxGUIDEncryptC::Encode(): failed encoding: ") +
                            (dstFile ? dstFile : "null"));
    return result;
}

KxErrorT KxGUIDEncryptC::Encode(const char* srcFile, const char* dstFile, const GUID& key) {
    std::fstream src;
    if (srcFile) src.open(srcFile, std::ios::in | std::ios::binary);
    if (!srcFile || !src) {
        log_line(false, std::string("KxGUIDEncryptC::Encode(): failed opening: ") +
                            (srcFile ? srcFile : "null") +
                            ", to encode into: " + (dstFile ? dstFile : "null"));
        return e_FailedToOpenFile;
    }
    const KxErrorT result = Encode(src, dstFile, key);
    if (result != KxErrors::e_NoError)
        log_line(false, std::string("KxGUIDEncryptC::Encode(): failed encoding: ") + srcFile +
                            " into: " + (dstFile ? dstFile : "null"));
    return result;
}

namespace {
// Opens the source of a file decode, which must exist; logged when it cannot.
bool open_coded_source(const char* srcFile, std::fstream& src) {
    std::error_code ec;
    // The error_code overload reports a failed lookup as false instead of throwing.
    if (srcFile && std::filesystem::exists(srcFile, ec))
        src.open(srcFile, std::ios::in | std::ios::binary);
    if (!src.is_open()) log_line(true, "KxGUIDEncryptC::Decode(): failed opening input file");
    return src.is_open();
}
} // namespace

KxErrorT KxGUIDEncryptC::Decode(const char* srcFile, std::iostream& dst, const GUID& key) {
    std::fstream src;
    if (!open_coded_source(srcFile, src)) return e_FailedToOpenFile;
    const KxErrorT result = Decode(src, dst, key);
    if (result != KxErrors::e_NoError)
        log_line(false, std::string("KxGUIDEncryptC::Decode(): failed decoding: ") + srcFile);
    return result;
}

KxErrorT KxGUIDEncryptC::Decode(const char* srcFile, const char* dstFile, const GUID& key) {
    std::fstream src;
    // Comes before dst is opened, since that open truncates: a missing source must not empty an
    // existing dstFile.
    if (!open_coded_source(srcFile, src)) return e_FailedToOpenFile;
    std::fstream dst;
    if (dstFile) dst.open(dstFile, std::ios::out | std::ios::binary | std::ios::trunc);
    KxErrorT result = dst.is_open() ? Decode(src, dst, key) : e_FailedToWriteToFile;
    dst.close();
    // close() flushes what is still buffered, so a late write failure first shows here.
    if (result == KxErrors::e_NoError && dst.fail()) result = e_FailedToWriteToFile;
    if (result != KxErrors::e_NoError)
        log_line(false, std::string("KxGUIDEncryptC::Decode(): failed decoding: ") + srcFile +
                            " into: " + (dstFile ? dstFile : "null"));
    return result;
}
