// The banner renderer's call: its command file, the renderer started with an
// argument vector, and a wait for it to end.
//
// The command file is read by the outside renderer: every line ends with
// CR CR LF, and quoted values carry `\` and `"` as `\\` and `\"`.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "pttexts.h"
#include "ptlayout_internal.h"

namespace ptlayout {
namespace {

std::string g_renderer = "typeblit";

constexpr std::size_t kCommandLineSize = 261;

char* dup(const std::string& s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// The renderer in the program's folder, else its bare name for the PATH.
std::string renderer_path() {
    namespace fs = std::filesystem;
    if (g_renderer.find('/') != std::string::npos) return g_renderer;
    const std::string self = plat::current_program_path();
    if (!self.empty()) {
        const fs::path candidate = fs::path(self).parent_path() / g_renderer;
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate.string();
    }
    return g_renderer;
}

std::string line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string line(const char* fmt, ...) {
    char buffer[4096];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    return std::string(buffer) + "\r\r\n";
}

std::string quoted_line(const char* option, const char* value) {
    return std::string(option) + " \"" + PtQuoteBannerValue(value) + "\" \r\r\n";
}

} // namespace
} // namespace ptlayout

using namespace ptlayout;

void PtSetBannerRenderer(const char* name) {
    g_renderer = name && *name ? name : "typeblit";
}

// Mends unsafe input: a value written between quotes as it stands would let
// a `"` in a banner text or file name end the value early and pass the rest
// to the renderer as options of its own. `\` and `"` are escaped.
std::string PtQuoteBannerValue(const char* text) {
    std::string out;
    for (const char* p = text ? text : ""; *p; ++p) {
        if (*p == '\\' || *p == '"') out += '\\';
        out += *p;
    }
    return out;
}

uint64_t ElapsedMs(uint64_t startTick) {
    const uint64_t now = plat::tick_count64();
    return now >= startTick ? now - startTick : 0;
}

const char* FormatElapsed(uint64_t startTick) {
    static thread_local char text[64];
    const double ms = static_cast<double>(ElapsedMs(startTick));
    if (ms < 1000)
        std::snprintf(text, sizeof(text), "%2.2f %s", ms, "milliseconds");
    else if (ms < 60000)
        std::snprintf(text, sizeof(text), "%2.2f %s", ms * 0.001, "seconds");
    else
        std::snprintf(text, sizeof(text), "%2.2f %s", ms / 60000, "minutes");
    return text;
}

void DisposeCmd(BannerCommand* cmd) {
    if (!cmd) return;
    std::free(cmd->commandLine);
    cmd->commandLine = nullptr;
    if (cmd->commandFile) {
        std::error_code ec;
        if (!std::filesystem::remove(cmd->commandFile, ec))
            logl(0, "DisposeCmd WARNING: FAiled to delete %s", cmd->commandFile);
    }
    std::free(cmd->commandFile);
    cmd->commandFile = nullptr;
    std::free(cmd->imageFile);
    cmd->imageFile = nullptr;
}

void FreeCmd(BannerCommand* cmd) {
    if (!cmd) return;
    DisposeCmd(cmd);
    std::free(cmd);
}

int32_t CreateCommand(BannerInfo* b, BannerCommand* cmd) {
    if (!b || !cmd) return 2006;
    cmd->commandLine = static_cast<char*>(std::calloc(kCommandLineSize, 1));
    if (!cmd->commandLine) return 2001;
    std::string home = PtHomeFolder();
    if (home.empty()) {
        logl(0, "CreateCommand ERROR: PLOTHOME environment variable undefined");
        return 20;
    }
    if (home.back() != '/' && home.back() != '\\') home += '/';
    std::string commandFile, imageFile;
    if (const uint32_t rc = CreateTmpName(home + "bannercmd.kx", commandFile); rc != 0)
        return static_cast<int32_t>(rc);
    cmd->commandFile = dup(commandFile);
    if (!cmd->commandFile) return 2001;
    logl(1, "CreateCommand INFO: Args in %s", cmd->commandFile);
    if (const uint32_t rc = CreateTmpName(b->imageName ? b->imageName : "bannerImg", imageFile);
        rc != 0)
        return static_cast<int32_t>(rc);
    cmd->imageFile = dup(imageFile);
    if (!cmd->imageFile) return 2001;
    logl(1, "CreateCommand INFO: Image in %s", cmd->imageFile);
    std::snprintf(cmd->commandLine, kCommandLineSize, "%s -pr %s", "typeblit", cmd->commandFile);

    std::FILE* f = std::fopen(cmd->commandFile, "wb");
    if (!f) {
        logl(0, "CreateCommand ERROR: Failed to open %s", cmd->commandFile);
        return 1001;
    }
    // The lines are gathered in the order they are written and go out
    // together below; an unreadable temporary format stops at its own line
    // (freeing the command deletes the file opened).
    std::string text;
    if (b->flags & kBannerNoWrap) text += line("-nowrap ");
    if (b->flags & kBannerClip) text += line("-clip ");
    std::string format;
    if (!GetTmpFormat(format)) {
        std::fclose(f);
        return 20;
    }
    if (format.empty()) format = "g4";
    logl(1, "CreateCommand INFO: temporary files are compressed: %s", format.c_str());
    text += line("-cmp %s ", format.c_str());
    text += quoted_line("-o", cmd->imageFile);
    if (!b->imageName) {
        text += line("-r %f %f ", b->xRes, b->yRes);
        text += line("-tr %f ", b->rotation);
    } else {
        text += quoted_line("-i", b->imageName);
    }
    text += line("-p %d ", b->pointSize);
    text += line("-ro %f %f ", b->offset[0], b->offset[1]);
    text += line("-box %f %f %f %f ", b->box[0], b->box[1], b->box[2], b->box[3]);
    text += quoted_line("-t", b->text ? b->text : "");
    if (b->planes && b->samples) {
        text += line("-colourvalue -1");
        if (b->photometric == 2) {
            text += line("-colourformat RGB ");
        } else if (b->photometric == 5) {
            text += line("-colourformat CMYK ");
        } else {
            if (b->photometric == 1) text += line("-invert ");
            if (b->bitsPerSample != 1) text += line("-colourformat MONO ");
        }
        text += line("-planeformat %s ", b->planes == 1 ? "pixel" : "plane");
    }

    // Mends a failure reported as success: a command file cut short (a full
    // disk) would hand the renderer half its options and the banner would
    // come out wrong with no error. A failed write or close fails the banner
    // like a file that does not open; freeing the command deletes the piece
    // written.
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !written) {
        logl(0, "CreateCommand ERROR: Failed to write %s", cmd->commandFile);
        return 1001;
    }
    f = std::fopen(cmd->commandFile, "rb");
    if (!f) {
        logl(0, "error reading %s", cmd->commandFile);
        return 1010;
    }
    char piece[261];
    std::size_t n = 0;
    while ((n = std::fread(piece, 1, 260, f)) > 0) {
        piece[n] = '\0';
        kxsup::KxDBprintf(2, kxsup::kKxDBFile, "%s", piece);
    }
    const bool bad = std::ferror(f) != 0;
    std::fclose(f);
    if (bad) {
        logl(0, "error reading %s", cmd->commandFile);
        return 1010;
    }
    kxsup::KxDBprintf(2, kxsup::kKxDBFile, "\r\n");
    return 0;
}

int32_t CreateBannerText(BannerInfo* banner, BannerCommand** out) {
    if (out) *out = nullptr;
    const uint64_t start = plat::tick_count64();
    CleanTmpDir(120);
    auto* cmd = static_cast<BannerCommand*>(std::calloc(1, sizeof(BannerCommand)));
    if (!cmd) return 2001;
    if (const int32_t rc = CreateCommand(banner, cmd); rc != 0) {
        FreeCmd(cmd);
        return rc;
    }
    logl(1, "CreateBannerText INFO: Took %s to create banner command", FormatElapsed(start));

    const std::vector<std::string> argv{renderer_path(), "-pr", cmd->commandFile};
    plat::ProcessOptions options;
    options.working_dir = PtHomeFolder();
    options.detached = true;
    // The high priority class, in the nice value the platform gives it.
    options.nice = -10;
    std::shared_ptr<plat::ProcessHandle> child = plat::start_process(argv, options);
    if (!child) {
        logl(0, "CreateBannerText ERROR: Failed to start process: %s", cmd->commandLine);
        FreeCmd(cmd);
        return 20;
    }
    logl(1, "CreateBannerText INFO: Took %s for CreateProcess", FormatElapsed(start));
    logl(1, "CreateBannerText INFO: Took %s to Close pi.hThread", FormatElapsed(start));

    if (plat::wait(*child, plat::kInfinite) != plat::kWaitObject0) {
        logl(0, "CreateBannerText Error waiting for process: %s", "typeblit");
        FreeCmd(cmd);
        return 20;
    }
    const uint32_t code = child->exit_code();
    logl(1, "CreateBannerText INFO: Took %s to process text", FormatElapsed(start));
    if (code != 0) {
        logl(0, "CreateBannerText ERROR: %s returned error code %ld", "typeblit", long(code));
        FreeCmd(cmd);
        return 20;
    }
    if (out)
        *out = cmd;
    else
        FreeCmd(cmd);
    return 0;
}
