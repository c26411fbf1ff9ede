/*
 * Reads a folder path from the machine-wide registry and brings it to one form, with forward
 * slashes and no slash at the end, to which Join appends a file or folder name.
 */
#include "EngineStatsFolder.h"

#include <memory>

#include "KxRegistry.h"

namespace EngineStatsFolder {

KxErrors::KxErrorT Read(std::string& folder, bool& present) {
    folder.clear();
    present = false;
    HKEY key = nullptr;
    KxErrors::KxErrorT result = KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, kCalibrationsKey, 0, &key);
    if (result != KxErrors::e_NoError) return result;
    unsigned char* data = nullptr;
    unsigned long size = 0;
    result = KxRegistryC::GetKeyData(key, kValueName, &data, &size, nullptr);
    // Takes over the buffer before the returns below, so that it is freed on a failed read or
    // close as well.
    std::unique_ptr<unsigned char[]> owned(data);
    const KxErrors::KxErrorT closed = KxRegistryC::CloseKey(key, 0);
    if (result == KxErrors::e_NoError) result = closed;
    if (result != KxErrors::e_NoError || !data) return result;
    // The stored text may or may not carry its terminating zero.
    std::string text(reinterpret_cast<const char*>(data), size);
    if (const std::size_t end = text.find('\0'); end != std::string::npos) text.resize(end);
    for (char& c : text)
        if (c == '\\') c = '/';
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    folder = text;
    present = !folder.empty();
    return KxErrors::e_NoError;
}

std::string Join(const std::string& folder, const char* name) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/') path += '/';
    return path + (name ? name : "");
}

} // namespace EngineStatsFolder
