/*
 * Reads and writes single keys of an ini file that is either plain or encoded. _Read and _Write
 * first call Initialise, which settles the path to work on: the file itself when plain, a decoded
 * temporary copy when encoded. Flush encodes a changed copy back over the file, removes the copy
 * and closes the object; the next read or write opens it again.
 */
#include "KxIni.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "KxGUIDEncrypt.h"
#include "KxLogStream.h"
#include "platform/profile.h"

namespace {

using KxErrors::KxErrorT;

constexpr KxErrorT e_FailedToWriteToFile = KxErrorT(2055);
constexpr size_t kBufferStep = 32;

void log_error(const std::string& text) {
    KxLogStreamC log;
    KxSetMessageLevel(log, 0)._LogError() << text << std::endl;
}

char* dup_text(const char* text) {
    const size_t n = std::strlen(text);
    char* copy = new char[n + 1];
    std::memcpy(copy, text, n + 1);
    return copy;
}

// A new empty file of a name nobody else holds, in the temporary folder,
// readable and writable by its owner only: it holds the decoded text.
FILE* make_temporary(std::string& name) {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    if (ec) return nullptr;
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char leaf[40];
        std::snprintf(leaf, sizeof leaf, "kxini-%08x%08x.tmp", static_cast<unsigned>(random()),
                      static_cast<unsigned>(random()));
        name = (folder / leaf).string();
        // O_EXCL makes creation itself the test for a free name, so no other process can slip in
        // between. A name already taken draws another; any other error ends the search.
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return nullptr;
        }
        // On success the FILE owns the descriptor. On failure it is still ours, so both it and the
        // new file have to go.
        if (FILE* file = ::fdopen(fd, "w+b")) return file;
        ::close(fd);
        std::remove(name.c_str());
        return nullptr;
    }
    return nullptr;
}

} // namespace

const char* const KxIniFileC::OEM_CONFIG_INI_FILE = "oemconfig.ini";
const char* const KxIniFileC::MANUFACTURER = "manufacturer";
const char* const KxIniFileC::PRODUCT_VERSION = "version";
const char* const KxIniFileC::PRODUCT = "product";
const char* const KxIniFileC::PRODUCT_ICON = "product_icon";
const char* const KxIniFileC::MAIL = "mail";
const char* const KxIniFileC::RECIPIENTS = "recipients";
const char* const KxIniFileC::ADDRESSES = "addresses";
const char* const KxIniFileC::SUBJECT = "subject";

KxIniFileC::KxIniFileC(const char* fileName, int encoded)
    : m_pFileName(dup_text(fileName ? fileName : "")), m_bEncoded(encoded) {}

// Flush needs both paths, so it runs before they are freed. Its result is dropped here: a caller
// who must know whether encoding worked calls Flush first.
KxIniFileC::~KxIniFileC() {
    (void)Flush();
    delete[] m_pFileName;
    delete[] m_pWorkPath;
}

std::stringstream* KxIniFileC::GetStream() {
    return new (std::nothrow) std::stringstream;
}

// Does nothing while the object is open. A plain file is not touched here, so a missing one is not
// reported. A failed decode removes the temporary file and leaves the object closed, so the next
// call starts afresh.
KxErrorT KxIniFileC::Initialise() {
    if (m_bOpen) return KxErrors::e_NoError;
    delete[] m_pWorkPath;
    m_pWorkPath = nullptr;
    if (!m_bEncoded) {
        m_pWorkPath = dup_text(m_pFileName);
        m_bOpen = 1;
        return KxErrors::e_NoError;
    }
    std::string temporary;
    m_pTempFile = make_temporary(temporary);
    if (!m_pTempFile) {
        log_error("KxIniFileC::Initialise(): failed to create temporary file for extraction.");
        return KxErrors::e_ResourceAllocationFailed;
    }
    m_pWorkPath = dup_text(temporary.c_str());
    const KxErrorT rc =
        KxGUIDEncryptC::Decode(m_pFileName, m_pWorkPath, KxGUIDEncryptC::GetPublicKey());
    if (rc != KxErrors::e_NoError) {
        std::fclose(m_pTempFile);
        m_pTempFile = nullptr;
        std::remove(m_pWorkPath);
        delete[] m_pWorkPath;
        m_pWorkPath = nullptr;
        return rc;
    }
    m_bOpen = 1;
    return KxErrors::e_NoError;
}

// Only an encoded file needs saving, since _Write changes a plain one in place. The object ends up
// closed whatever Encode returns, and that code is the result.
KxErrorT KxIniFileC::Flush() {
    if (!m_bOpen) return KxErrors::e_NoError;
    KxErrorT rc = KxErrors::e_NoError;
    if (m_bEncoded) {
        if (m_bModified)
            rc = KxGUIDEncryptC::Encode(m_pWorkPath, m_pFileName, KxGUIDEncryptC::GetPublicKey());
        if (m_pTempFile) std::fclose(m_pTempFile);
        m_pTempFile = nullptr;
        std::remove(m_pWorkPath);
    }
    delete[] m_pWorkPath;
    m_pWorkPath = nullptr;
    m_bOpen = 0;
    m_bModified = 0;
    return rc;
}

// The stream carries text both ways: on entry it holds the default, on success the value found. It
// must really be a std::stringstream, as the casts rely on it. On failure the default stays in it.
KxErrorT KxIniFileC::_Read(const char* section, const char* key, std::iostream& io) {
    if (const KxErrorT rc = Initialise(); rc != KxErrors::e_NoError) return rc;
    const std::string defaultValue = static_cast<std::stringstream&>(io).str().c_str();
    std::vector<char> buffer;
    size_t length = 0;
    // Grow the buffer while the text fills it to within two bytes.
    for (size_t size = kBufferStep;; size += kBufferStep) {
        try {
            buffer.resize(size);
        } catch (const std::exception&) { // out of memory, or beyond what a vector holds
            log_error("KxIniFileC::_Read(): failed to create temporary string buffer");
            return KxErrors::e_MemoryAllocationFailed;
        }
        length = plat::get_private_profile_string(section, key, defaultValue.c_str(), buffer.data(),
                                                  static_cast<uint32_t>(size), m_pWorkPath);
        // With 32 bytes, a length of 29 is accepted, while 30 may mean the text was cut and is
        // read again with 64.
        if (length + 2 < size) break;
    }
    // Flags left by earlier use would make the seek below fail.
    io.clear();
    static_cast<std::stringstream&>(io).str(std::string(buffer.data(), length));
    io.seekg(0);
    return KxErrors::e_NoError;
}

KxErrorT KxIniFileC::_Write(const char* section, const char* key, std::istream& value) {
    if (const KxErrorT rc = Initialise(); rc != KxErrors::e_NoError) return rc;
    std::string text;
    // The null delimiter takes the whole value, line breaks included, up to the first null
    // character.
    std::getline(value, text, '\0');
    if (!plat::write_private_profile_string(section, key, text.c_str(), m_pWorkPath)) {
        log_error(std::string("KxIniFileC::_Write(): Failed to write to: ") + m_pWorkPath);
        return e_FailedToWriteToFile;
    }
    if (m_bEncoded) m_bModified = 1;
    return KxErrors::e_NoError;
}

// Appends to out without clearing it, and stops at the first null character. A null default counts
// as empty text. When _Read fails, the default is still appended and the error returned.
KxErrorT KxIniFileC::Read(const char* section, const char* key, const KxCString* defaultValue,
                          KxCString& out) {
    std::stringstream* stream = GetStream();
    if (!stream) return KxErrors::e_ResourceAllocationFailed;
    if (defaultValue) *stream << static_cast<const char*>(*defaultValue);
    const KxErrorT rc = _Read(section, key, *stream);
    stream->seekg(0);
    for (int c = stream->get(); c != std::char_traits<char>::eof() && c != 0; c = stream->get())
        out += static_cast<char>(c);
    delete stream;
    return rc;
}
