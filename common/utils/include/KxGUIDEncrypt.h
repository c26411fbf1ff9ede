#pragma once
// KxGUIDEncryptC: the library's stream coder keyed by a 128-bit GUID, used to
// keep ini files from being read or edited casually.
//
// THIS IS OBFUSCATION, NOT ENCRYPTION. The key of the coded ini files is the
// public constant PUBLIC_KEY compiled into every build, and the key stream is
// a rotating 128-bit register that anyone can reproduce from a coded file.
// Nothing secret (passwords, credentials, keys) may be kept in a file coded
// this way.
//
// Coded form:
//   header  the format identifier as "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"
//           followed by the checksum as exactly 8 lower-case hexadecimal digits
//   body    one coded byte per data byte: data XOR register byte 0, after which
//           the register (16 bytes, one little-endian 128-bit number) rotates
//           right by one bit. The register starts as the key.
// The checksum is the wrapping 32-bit sum of the body bytes as stored. A
// stream without a valid header is not decoded at all.
#include <cstdint>
#include <iostream>

#include "KxErrors.h"
#include "KxGuid.h"

class KxGUIDEncryptC {
public:
    // The key of the coded ini files.
    static const GUID PUBLIC_KEY;
    // A second fixed identifier kept for the file format's owners; unused.
    static const GUID PRIVATE_GUID;

    // `coded` holds the coded form: written when coding, read when decoding.
    // Decoding combines bytes with the key stream while `scramble` is set.
    KxGUIDEncryptC(const GUID& key, std::iostream& coded, int scramble);
    KxGUIDEncryptC(const KxGUIDEncryptC&) = default;
    KxGUIDEncryptC& operator=(const KxGUIDEncryptC&) = default;
    virtual ~KxGUIDEncryptC() = default;

    // Codes one byte of plainIn into the coded stream (the header first).
    friend std::iostream& operator>>(std::iostream& plainIn, KxGUIDEncryptC& coder);
    // Decodes one byte of the coded stream into plainOut (the header first).
    friend std::iostream& operator<<(std::iostream& plainOut, KxGUIDEncryptC& coder);

    int eof() const { return m_pCoded->eof() ? 1 : 0; }
    int bad() const { return m_pCoded->bad() ? 1 : 0; }
    int fail() const { return m_pCoded->fail() ? 1 : 0; }

    // After coding: writes the final checksum into the header. After
    // decoding: 806 when the stored checksum does not match the body.
    KxErrors::KxErrorT close();

    static GUID GetPublicKey() { return PUBLIC_KEY; }

    // 2055 when the destination cannot be written, 2056 when the source
    // fails; a coded destination file is replaced atomically.
    static KxErrors::KxErrorT Encode(const char* srcFile, const char* dstFile, const GUID& key);
    static KxErrors::KxErrorT Encode(std::iostream& src, const char* dstFile, const GUID& key);
    static KxErrors::KxErrorT Encode(std::iostream& src, std::iostream& dst, const GUID& key);
    // 1001 when the source file cannot be opened, 2056 for a source without a
    // valid header, 33537 for a body that does not match its checksum (all
    // of it is decoded first), 2055 when the destination cannot be written.
    static KxErrors::KxErrorT Decode(const char* srcFile, const char* dstFile, const GUID& key);
    static KxErrors::KxErrorT Decode(const char* srcFile, std::iostream& dst, const GUID& key);
    static KxErrors::KxErrorT Decode(std::iostream& src, std::iostream& dst, const GUID& key);

    // Length of the header: braced identifier and 8 digits.
    static constexpr int kHeaderLength = 38 + 8;

private:
    // Writes (writing != 0) or reads the header once.
    void CheckState(std::iostream& coded, int writing);
    void StartRegister();
    void Advance();
    void WriteHeader(uint32_t checksum);

    GuidC m_HeaderGuid;
    uint32_t m_nChecksum = 0;
    // The format identifier, the mixing GUID, the key and the working register.
    uint8_t m_Format[16];
    uint8_t m_Mixing[16];
    uint8_t m_Key[16];
    uint8_t m_Register[16];
    std::iostream* m_pCoded;
    int m_bScramble;
    int m_bHeaderToWrite = 1;
    int m_bHeaderWritten = 0;
    int m_bHeaderRead = 0;
    int m_bHeaderToRead = 1;
    uint32_t m_nSumWritten = 0;
    uint32_t m_nSumRead = 0;
    std::streampos m_HeaderPos = 0;
};
