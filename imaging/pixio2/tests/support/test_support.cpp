#include "support/test_support.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <tiffio.h>

extern char** environ;

namespace pixio2_test {

TempDir::TempDir() {
    const char* base = std::getenv("TEST_TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/pixio2-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_))
        names.push_back(entry.path().filename().string());
    return names;
}

void WriteFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<Bytes> ReadAllLines(PixIO2Image* image, int32_t* error) {
    std::vector<Bytes> lines;
    const uint32_t planes = PixIO2GetPlanesPerPixel(image);
    const uint32_t height = PixIO2GetHeightPixels(image);
    const uint32_t size = PixIO2GetBytesPerLine(image);
    if (error) *error = 0;
    for (uint32_t p = 0; p < planes; ++p) {
        int32_t r = PixIO2SeekPlane(image, static_cast<int32_t>(p), PIXIO2_SEEK_SET);
        if (r == 0) r = PixIO2SeekLine(image, 0, PIXIO2_SEEK_SET);
        for (uint32_t y = 0; y < height && r == 0; ++y) {
            Bytes line(size);
            r = PixIO2ReadLine(image, line.data());
            if (r == 0) lines.push_back(std::move(line));
        }
        if (r != 0) {
            if (error) *error = r;
            return {};
        }
    }
    return lines;
}

int Run(const std::vector<std::string>& argv, std::string* output) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 0, 0);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    close(pipeFds[0]);
    if (spawned != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return -1;
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string candidate = folders.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

bool HaveModule(const std::string& name) {
    const char* bin = std::getenv("PLATE_BIN_DIR");
    if (!bin) return false;
    struct stat info{};
    return stat((std::string(bin) + "/" + name + ".so").c_str(), &info) == 0;
}

std::vector<Bytes> DecodeWithLibtiff(const std::string& path) {
    std::vector<Bytes> lines;
    TIFFSetWarningHandler(nullptr);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif) return lines;
    uint32_t height = 0;
    uint16_t samples = 1, planar = 1;
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    const uint16_t planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
    const tmsize_t size = TIFFScanlineSize(tif);
    for (uint16_t p = 0; p < planes; ++p) {
        for (uint32_t y = 0; y < height; ++y) {
            Bytes line(static_cast<std::size_t>(size));
            if (TIFFReadScanline(tif, line.data(), y, p) < 0) {
                TIFFClose(tif);
                return {};
            }
            lines.push_back(std::move(line));
        }
    }
    TIFFClose(tif);
    return lines;
}

Bytes PatternLine(uint32_t y, uint32_t plane, uint32_t bytes) {
    Bytes line(bytes);
    for (uint32_t x = 0; x < bytes; ++x) {
        // Runs and changes, so that every codec has something to do.
        const uint32_t v = (x / (1 + (y % 7))) * 31 + y * 17 + plane * 101;
        line[x] = static_cast<uint8_t>(((x + y) % 23 < 11) ? v : (v >> 3));
    }
    return line;
}

} // namespace pixio2_test
