// The outside texts of the low-res programs: the daemon's keyword file
// (previewd.ini) and the per-job process's queue messages (the copy
// information's numbers), with its arguments and output folders. Every input
// is read within its bounds and leaves the settings within theirs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Daemon.h"
#include "Job.h"
#include "KxMessageText.h"

namespace {

// The first byte picks one of three readers, and the rest of the input is its text. The daemon's
// settings outlive an input, so they are reset before each keyword text and their limits checked
// after it. The message and argument paths go on to the later steps only when parsing returned 0.
// Results of the closing calls are dropped: those calls are there to be run on odd text.
void Ini(const uint8_t* data, std::size_t size) {
    previewd::ResetSettings();
    previewd::ReadIniText(reinterpret_cast<const char*>(data), size);
    if (previewd::szFileTypes.size() > static_cast<std::size_t>(previewd::kMaxFileTypes))
        std::abort();
    for (const std::string& type : previewd::szFileTypes)
        if (type.size() > previewd::kFileTypeChars) std::abort();
    (void)previewd::ScanPauseMs();
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)previewd::IgnoreFolder(text);
    (void)previewd::excludefiletype(text);
    (void)previewd::SourceParent(text);
}

// The text buffers start unset, so nothing may read them unless the parser returned 0.
void Message(const uint8_t* data, std::size_t size) {
    int cls = 0, code = 0, parameter = 0;
    uint16_t sender = 0;
    char text1[2048], text2[2048];
    if (KxExtractMessageN(reinterpret_cast<const char*>(data), size, &cls, &code, &sender,
                          &parameter, text1, sizeof text1, text2, sizeof text2) != 0)
        return;
    std::string answer;
    (void)previewjob::CopyInfoAnswer(text2, answer);
}

// Splits at newlines. The list starts with one empty string, so back() is valid from the first
// byte: "a", two newlines and "b" give "a", "" and "b".
void Arguments(const uint8_t* data, std::size_t size) {
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n')
            args.emplace_back();
        else
            args.back() += static_cast<char>(data[i]);
    }
    previewjob::Arguments parsed;
    std::string error, warning;
    if (previewjob::ParseArguments(args, parsed, error, warning) != 0) return;
    (void)previewjob::ViewFolder(parsed.file, parsed.outputRoot, "/pd");
    (void)previewjob::InkDuctFolder(parsed.file, "/pd/");
    (void)previewjob::Cip3Folder(parsed.file, "/pd");
    (void)previewjob::ViewName(previewjob::NameOf(parsed.file));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // A first byte of 97 leaves 1 and goes to Message. The reader may then get a size of 0.
    switch (data[0] % 3) {
    case 0:
        Ini(data + 1, size - 1);
        break;
    case 1:
        Message(data + 1, size - 1);
        break;
    default:
        Arguments(data + 1, size - 1);
        break;
    }
    return 0;
}
