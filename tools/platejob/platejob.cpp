// platejob: the steps of a plate job on the simulated board that are not the
// imager's own.
//   platejob sample OUT.tif [WIDTH LINES]   a 1-bit G4 page at 2540 dpi
//   platejob drive IMAGER BOARD_SOCKET PORT PAGE.tif CONTROL.icf ENGINE_DATA SECONDS [TIMES]
//       starts the imager on the page as its parent, answers its copy
//       question, prints its progress and plays the operator at the board
//       when the engine asks for a plate (24) and to take it off (25)
//   platejob control BOARD_SOCKET LINE      one line to the board's control channel
//   platejob keys ENGINE_DATA               this machine's engine keys in the registry
//   platejob operator BOARD_SOCKET PORT     plays the operator at the board (as
//       drive does) until it is told to stop (SIGTERM, SIGINT)
//   platejob compare PAGE.tif CAPTURE.pbm [PREVIEW.png] [--except X0,Y0,X1,Y1]
//       compares the capture's image area with the page bit for bit (the
//       page decoded by libtiff, a referee from outside the system) and its
//       margins with the record's margin colour; the bytes of the page's
//       pixel box X0,Y0 to X1,Y1 (a banner burnt in) are not compared
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KxCommsMessage.h"
#include "KxImage.h"
#include "KxMessageQueue.h"
#include "KxMessageText.h"
#include "KxRegistry.h"
#include "StatusClient.h"
#include "StatusServer.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platesetter/control_client.h"

namespace {

int Fail(const std::string& what) {
    std::fprintf(stderr, "plate-job: %s\n", what.c_str());
    return 1;
}

// ---- sample page ----------------------------------------------------------

struct Bitmap {
    uint32_t width = 0, lines = 0;
    std::vector<uint8_t> bits; // MSB first, set = exposed
    uint32_t Stride() const { return (width + 7) / 8; }
    void Set(uint32_t x, uint32_t y) {
        if (x < width && y < lines) bits[size_t{y} * Stride() + x / 8] |= uint8_t(0x80 >> (x % 8));
    }
    void Fill(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
        for (uint32_t y = y0; y < y0 + h && y < lines; ++y)
            for (uint32_t x = x0; x < x0 + w && x < width; ++x)
                Set(x, y);
    }
};

uint32_t Hash(uint32_t a, uint32_t b) {
    uint32_t h = a * 2654435761u ^ (b + 0x9E3779B9u + (a << 6) + (a >> 2));
    h ^= h >> 15;
    h *= 2246822519u;
    return h ^ (h >> 13);
}

Bitmap SamplePage(uint32_t width, uint32_t lines) {
    Bitmap page;
    page.width = width;
    page.lines = lines;
    page.bits.assign(size_t{page.Stride()} * lines, 0);
    const uint32_t unit = std::max<uint32_t>(4, width / 400);
    // Register marks in the four corners: a cross in a ring.
    const uint32_t mark = unit * 12;
    for (auto [cx, cy] : {std::pair{mark, mark}, std::pair{width - mark, mark},
                          std::pair{mark, lines - mark}, std::pair{width - mark, lines - mark}}) {
        page.Fill(cx - mark + unit, cy - unit / 4, 2 * mark - 2 * unit, std::max(1u, unit / 2));
        page.Fill(cx - unit / 4, cy - mark + unit, std::max(1u, unit / 2), 2 * mark - 2 * unit);
        const double r = mark * 0.6;
        for (uint32_t y = cy - mark; y < cy + mark; ++y)
            for (uint32_t x = cx - mark; x < cx + mark; ++x) {
                const double dx = double(x) - cx, dy = double(y) - cy;
                const double d = dx * dx + dy * dy;
                if (d <= r * r && d >= (r - unit / 2.0) * (r - unit / 2.0)) page.Set(x, y);
            }
    }
    // Text-like blocks: lines of words of letter-sized strokes.
    const uint32_t left = mark * 3, right = width - mark * 3;
    const uint32_t top = mark * 3, textEnd = lines * 2 / 3;
    const uint32_t letter = unit * 3, lineStep = unit * 6;
    for (uint32_t y = top, row = 0; y + letter < textEnd && left < right; y += lineStep, ++row) {
        if (row % 9 == 8) continue; // paragraph gap
        uint32_t x = left;
        for (uint32_t n = 0; x + letter < right; ++n) {
            const uint32_t h = Hash(row, n);
            if (h % 7 == 0) { // word gap
                x += letter * 2;
                continue;
            }
            for (uint32_t s = 0; s < 3; ++s) // strokes of a letter
                if (h >> s & 1)
                    page.Fill(x + s * unit, y + (h >> 8 & 1) * unit, unit / 2 + 1,
                              letter - (h >> 8 & 1) * unit);
            page.Fill(x, y + letter - unit / 2, (h >> 4 & 1) ? letter - unit : unit, unit / 2 + 1);
            x += letter + unit;
        }
    }
    // A halftone wedge: eleven steps of round dots from 0 % to 100 %.
    const uint32_t cell = std::max<uint32_t>(8, unit * 2);
    const uint32_t wedgeTop = textEnd + mark,
                   wedgeH = std::min(lines - mark * 3, wedgeTop + mark * 4);
    const uint32_t stepW = (right - left) / 11;
    for (uint32_t step = 0; step < 11 && wedgeTop < wedgeH; ++step) {
        const double cover = step / 10.0;
        for (uint32_t y = wedgeTop; y < wedgeH; ++y)
            for (uint32_t x = left + step * stepW; x < left + (step + 1) * stepW; ++x) {
                const double fx = (x % cell) / double(cell) - 0.5,
                             fy = (y % cell) / double(cell) - 0.5;
                const double spot = 0.5 - (std::abs(fx) + std::abs(fy)) / 2; // 0..0.5
                if (spot * 2 < cover || cover >= 1.0) page.Set(x, y);
            }
    }
    return page;
}

void* ImageAlloc(uint32_t size) {
    return std::malloc(size ? size : 1);
}
void ImageFree(void* block, uint32_t) {
    std::free(block);
}

// An image handle of the system's TIFF library, closed when it goes (the
// codec library takes its memory through the handle's functions).
struct ImageHandle {
    KxImageT h = KxImageCreate(ImageAlloc, ImageFree);
    ~ImageHandle() {
        if (h) (void)KxImageCloseHandle(h);
    }
    int32_t Close() {
        const int32_t rc = KxImageCloseHandle(h);
        h = nullptr;
        return rc;
    }
};

// A 1-bit output takes its TIFF parameters from a template: a one-line
// image written with the library's defaults (1 bit, min-is-white, fill
// order 1), deleted again when its handle closes.
bool OpenTemplate(ImageHandle& templ, const std::string& path) {
    {
        ImageHandle seed;
        if (!seed.h || KxImageOpen(seed.h, path.c_str(), KX_IMAGE_WRITE, KX_IMAGE_TIFF, 0) != 0 ||
            KxImageSetWidth(seed.h, 8) != 0 || KxImageSetDepth(seed.h, 1) != 0)
            return false;
        const uint8_t line = 0;
        uint32_t written = 0;
        if (KxImageWrite(seed.h, &line, 1, &written) != 0 || written != 1) return false;
        if (seed.Close() != 0) return false;
    }
    return templ.h && KxImageOpen(templ.h, path.c_str(), KX_IMAGE_READ, KX_IMAGE_TIFF, 1) == 0;
}

int MakeSample(const std::string& path, uint32_t width, uint32_t lines) {
    if (width < 64 || lines < 64 || width > 60000 || lines > 60000)
        return Fail("sample page size out of range");
    const Bitmap page = SamplePage(width, lines);
    ImageHandle templ;
    if (!OpenTemplate(templ, path + ".template")) return Fail("cannot write " + path);
    // Group 4, 2540 pixels an inch both ways; a failed write leaves no file.
    ImageHandle out;
    constexpr uint32_t kGroup4 = 4;
    bool ok = out.h &&
              KxImageOpenEx(out.h, path.c_str(), KX_IMAGE_WRITE, KX_IMAGE_TIFF, 0, kGroup4,
                            templ.h) == 0 &&
              KxImageSetWidth(out.h, width) == 0 && KxImageSetDepth(out.h, lines) == 0;
    if (ok) {
        kxsup::tiff& t = KxImageGetHeader(out.h)->tif;
        t.xres = t.yres = 2540;
        t.xres_div = t.yres_div = 1;
        t.res_unit = 2;
    }
    const size_t stride = page.Stride();
    const size_t chunk = stride * std::max<size_t>(1, (1u << 20) / stride);
    for (size_t at = 0; ok && at < page.bits.size(); at += chunk) {
        const auto n = static_cast<uint32_t>(std::min(chunk, page.bits.size() - at));
        uint32_t written = 0;
        ok = KxImageWrite(out.h, page.bits.data() + at, n, &written) == 0 && written == n;
    }
    if (!ok && out.h) KxImageSetDeleteOnClose(out.h, 1);
    if (out.h && out.Close() != 0) ok = false;
    return ok ? 0 : Fail("cannot write " + path);
}

// The page's raster as libtiff decodes it: whole lines, MSB first, the
// file's photometric as it stands. The compare is a referee from outside the
// system, so it never reads the page through the libraries the imager uses.
bool ReadPage(const std::string& path, Bitmap& page, std::string& why) {
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) {
        why = "cannot read the page " + path;
        return false;
    }
    uint32_t width = 0, lines = 0;
    uint16_t bits = 1, samples = 1;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &lines);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    bool ok = bits == 1 && samples == 1 && width > 0 && lines > 0 && !TIFFIsTiled(t);
    if (!ok) why = "the page is not a 1-bit image in strips";
    page.width = width;
    page.lines = lines;
    if (ok && TIFFScanlineSize(t) != static_cast<tmsize_t>(page.Stride())) {
        why = "the page's lines are not whole bytes";
        ok = false;
    }
    if (ok) page.bits.assign(size_t{page.Stride()} * page.lines, 0);
    for (uint32_t y = 0; ok && y < lines; ++y)
        if (TIFFReadScanline(t, page.bits.data() + size_t{y} * page.Stride(), y, 0) != 1) {
            why = "cannot decode line " + std::to_string(y) + " of the page";
            ok = false;
        }
    TIFFClose(t);
    return ok;
}

// ---- board control channel ------------------------------------------------

std::string Control(const std::string& socketPath, const std::string& line) {
    return platesetter::ControlLine(socketPath, line);
}

// ---- drive -----------------------------------------------------------------

constexpr int kParent = 7;
constexpr int kChild = 64;

// This machine's engine set-up in the registry: the engine's data folder and
// the calibration of the board's engine (the GUID of its calibrated EEPROM).
bool SetUpRegistry(const std::string& engineData) {
    const char* base = "SOFTWARE\\Corvane Designs\\Vessik\\Calibrations";
    HKEY key = nullptr;
    if (KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, base, 1, &key) != 0) return false;
    const bool saved = KxRegistryC::SaveKeyData(key, "EngineStatsDir", engineData.c_str()) == 0;
    (void)KxRegistryC::CloseKey(key, 1);
    key = nullptr;
    const std::string cal = std::string(base) + "\\{7c3e5a10-2b4f-4d1a-9e21-5c88036fa417}\\calpage";
    if (KxRegistryC::OpenKey(HKEY_LOCAL_MACHINE, cal.c_str(), 1, &key) != 0) return false;
    (void)KxRegistryC::CloseKey(key, 1);
    return saved;
}

// The operator at the board: listens to the engine's status server on the
// port and, when the engine asks for a plate (24), lays one; when it asks
// for it to be taken off (25), takes it off. Runs until `stop` is set; each
// state is told through `seen` once.
void PlayOperator(const std::string& board, uint16_t port, const std::atomic<bool>& stop,
                  const std::function<void(int, const char*)>& seen) {
    StatusClientC viewer;
    bool connected = false;
    int lastState = -1;
    while (!stop && !(connected = viewer.Connect(port)))
        plat::sleep_ms(50);
    if (!connected) return;
    KxCommMsgC msg(true);
    while (!stop) {
        const KxErrors::KxErrorT r = viewer.Next(msg, 200);
        if (r == 258) continue;
        if (r != 0) {
            // The server went away: the engine closed down.
            while (!stop && !(connected = viewer.Connect(port)))
                plat::sleep_ms(100);
            continue;
        }
        if (msg.m_Code != CKxStatusServer::kEngineStateCode) continue;
        const int state = msg.m_Val;
        if (state == lastState) continue;
        lastState = state;
        if (seen) seen(state, msg.GetMessageString());
        if (state == 24) {
            std::printf("  operator: laying the plate\n");
            std::fflush(stdout);
            Control(board, "operator cover=0,wait=2000,switch=1,wait=3000,switch=0,wait=2000,"
                           "pins=7,wait=2000,cover=1");
        } else if (state == 25) {
            std::printf("  operator: taking the plate off\n");
            std::fflush(stdout);
            Control(board, "operator cover=0,wait=20000,pins=0,wait=2000,cover=1");
        }
    }
}

std::atomic<bool> g_Stop{false};

int Operator(const std::string& board, uint16_t port) {
    struct sigaction action {};
    action.sa_handler = [](int) { g_Stop = true; };
    sigemptyset(&action.sa_mask);
    (void)::sigaction(SIGTERM, &action, nullptr);
    (void)::sigaction(SIGINT, &action, nullptr);
    std::printf("platejob: the operator stands at the board (engine status on port %u)\n",
                unsigned(port));
    std::fflush(stdout);
    PlayOperator(board, port, g_Stop, [](int state, const char* text) {
        std::printf("  engine state %d %s\n", state, text ? text : "");
        std::fflush(stdout);
    });
    return 0;
}

int Drive(const std::string& imager, const std::string& board, uint16_t port,
          const std::string& page, const std::string& control, int timeoutS,
          const std::string& engineData, const std::string& timesFile) {
    if (!SetUpRegistry(engineData)) return Fail("cannot set up the engine's registry keys");
    if (VdOpenComms(kParent) != 0) return Fail("cannot open the message queue");
    const std::vector<std::string> argv{imager,
                                        "-id",
                                        std::to_string(kChild),
                                        "-pid",
                                        std::to_string(kParent),
                                        "-nip",
                                        "-fl",
                                        page,
                                        "-pr",
                                        control};
    // What the engine prints on its standard output (the manual register's
    // state lines) goes to the job's log, not the user's terminal.
    const std::string folder = imager.substr(0, imager.rfind('/') + 1);
    (void)::mkdir((folder + "Logs").c_str(), 0700);
    const std::string output = folder + "Logs/engine-output.log";
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int log = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log >= 0) ::dup2(log, 1);
    const auto proc = plat::start_process(argv);
    if (log >= 0) {
        ::dup2(saved, 1);
        ::close(log);
    }
    if (saved >= 0) ::close(saved);
    if (!proc) {
        VdCloseComms();
        return Fail("cannot start the imager");
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> exposeStart{0}, exposeEnd{0};
    // The operator: listens to the engine's status server.
    std::thread operatorThread([&] {
        PlayOperator(board, port, stop, [&](int state, const char* text) {
            std::printf("  engine state %d %s\n", state, text ? text : "");
            std::fflush(stdout);
            if (state == 11 && !exposeStart) exposeStart = plat::tick_count64();
            if (state == 15 && !exposeEnd) exposeEnd = plat::tick_count64();
        });
    });
    bool complete = false;
    std::string error;
    // The job's error as the imager stores it (a status carrying its code):
    // the reason of a run that ends without a job error (a page refused
    // while the imager reads it ends the imager with a start-up failure).
    std::string stored;
    std::string lastProgress;
    // The raster's streaming: from the job's "Imaging" to its last progress.
    uint64_t streamStart = 0, streamEnd = 0;
    const uint64_t deadline = plat::tick_count64() + uint64_t(timeoutS) * 1000;
    while (plat::tick_count64() < deadline) {
        char text[KX_MESSAGE_TEXT_SIZE] = {};
        if (VdReceiveMessage(text, sizeof text, 100) == 0 && text[0]) {
            int cls = 0, code = 0, value = 0;
            uint16_t sender = 0;
            char a[256] = {}, b[256] = {};
            if (KxExtractMessageN(text, strnlen(text, sizeof text), &cls, &code, &sender, &value, a,
                                  sizeof a, b, sizeof b) == 0) {
                if (cls == 0 && code == 144) {
                    char reply[KX_MESSAGE_TEXT_SIZE];
                    if (KxCreateMessage(0, 144, kParent, sender, "", "0;1", reply, sizeof reply) ==
                        0)
                        (void)VdSendMessage(reply, 5000, kChild);
                } else if (cls == 0 && (code == 115 || code == 132)) {
                    if (code == 115 && value != 0 && stored.empty())
                        stored = "imager error " + std::to_string(value) +
                                 (a[0] ? std::string(": ") + a : "");
                    if (code == 115 && std::string(a) == "Imaging" && !streamStart)
                        streamStart = plat::tick_count64();
                    if (code == 132 && std::string(a) == "Imaging ..." && streamStart)
                        streamEnd = plat::tick_count64();
                    const std::string p = std::string(a) + (b[0] ? std::string(" ") + b : "");
                    if (p != lastProgress && !p.empty()) {
                        std::printf("  imager: %s\n", p.c_str());
                        std::fflush(stdout);
                        lastProgress = p;
                    }
                } else if (cls == 0 && code == 133) {
                    complete = true;
                } else if (cls == 1 && error.empty()) {
                    error = "imager error " + std::to_string(code) +
                            (a[0] ? std::string(": ") + a : "");
                }
            }
        }
        if (!proc->running()) break;
    }
    // Messages still queued after the imager ended.
    bool timedOut = proc->running();
    if (timedOut) proc->terminate(1);
    (void)plat::wait(*proc, 10000);
    stop = true;
    operatorThread.join();
    VdCloseComms();
    if (timedOut)
        return Fail("the imager did not finish within " + std::to_string(timeoutS) + " s");
    if (!error.empty()) return Fail(error);
    if (proc->exit_code() != 0)
        return Fail(stored.empty()
                        ? "the imager ended with exit code " + std::to_string(proc->exit_code())
                        : stored);
    if (!complete)
        return Fail(stored.empty() ? "the imager ended without completing the job" : stored);
    if (!timesFile.empty()) {
        std::ofstream times(timesFile);
        if (exposeStart && exposeEnd > exposeStart)
            times << "expose_ms=" << (exposeEnd - exposeStart) << "\n";
        if (streamStart && streamEnd > streamStart)
            times << "stream_ms=" << (streamEnd - streamStart) << "\n";
    }
    return 0;
}

// ---- compare ---------------------------------------------------------------

std::map<std::string, std::string> ReadRecord(const std::string& path) {
    std::map<std::string, std::string> r;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) r[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return r;
}

uint64_t Number(const std::map<std::string, std::string>& r, const std::string& key, bool& ok) {
    const auto it = r.find(key);
    if (it == r.end() || it->second.empty() ||
        it->second.find_first_not_of("0123456789") != std::string::npos || it->second.size() > 9) {
        ok = false;
        return 0;
    }
    return std::stoull(it->second);
}

void PngChunk(std::string& out, const char* type, const std::string& data) {
    auto be32 = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            out += char(v >> s & 0xFF);
    };
    be32(static_cast<uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    be32(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// The most bytes a line of the drum holds: the imageable arc of the
// calibrated drum at 2540 dpi (62,500 pixels) and the three bytes its margins
// may round up to.
constexpr uint64_t kDrumLineBytes = 7815;

uint8_t Reversed(uint8_t b) {
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        r = static_cast<uint8_t>(r | ((b >> i & 1) << (7 - i)));
    return r;
}

// A grey preview of an area of the capture (x0, y0, width, height in
// pixels, inside the capture), scaled down to at most 1000 pixels each way,
// with the board's video inversion and bit order undone: set page pixels
// dark, as the page shows them. Set pixels are counted a byte at a time.
bool WritePreview(const std::string& path, const std::vector<uint8_t>& bits, uint64_t rowBytes,
                  uint32_t x0, uint32_t y0, uint32_t width, uint32_t height, bool invert,
                  bool reverse) {
    const uint32_t scale = std::max<uint32_t>(1, (std::max(width, height) + 999) / 1000);
    const uint32_t pw = std::max<uint32_t>(1, width / scale),
                   ph = std::max<uint32_t>(1, height / scale);
    // Each byte as the page's bits (MSB first, set = page pixel set).
    uint8_t page[256];
    for (int b = 0; b < 256; ++b) {
        uint8_t v = reverse ? Reversed(uint8_t(b)) : uint8_t(b);
        page[b] = invert ? uint8_t(~v) : v;
    }
    const uint32_t x1 = x0 + pw * scale; // the columns the preview covers
    std::vector<uint32_t> set(pw);
    std::string raw;
    raw.reserve(size_t{ph} * (pw + 1));
    for (uint32_t py = 0; py < ph; ++py) {
        std::fill(set.begin(), set.end(), 0u);
        const uint32_t rows = std::min(height, (py + 1) * scale) - py * scale;
        for (uint32_t y = y0 + py * scale; y < y0 + py * scale + rows; ++y) {
            const uint8_t* row = bits.data() + y * rowBytes;
            for (uint32_t x = x0; x < x1;) {
                const uint32_t column = (x - x0) / scale;
                const uint32_t columnEnd = x0 + (column + 1) * scale;
                const uint8_t v = page[row[x / 8]];
                if (x % 8 == 0 && x + 8 <= columnEnd) { // a whole byte in one column
                    set[column] += static_cast<uint32_t>(__builtin_popcount(v));
                    x += 8;
                } else {
                    set[column] += v >> (7 - x % 8) & 1;
                    ++x;
                }
            }
        }
        raw += '\0';
        const uint32_t seen = rows * scale;
        for (uint32_t px = 0; px < pw; ++px)
            raw += char(255 - set[px] * 255 / seen);
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string z(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(z.data()), &size,
                  reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()),
                  6) != Z_OK)
        return false;
    z.resize(size);
    std::string png("\x89PNG\r\n\x1a\n", 8), ihdr;
    for (uint32_t v : {pw, ph})
        for (int s = 24; s >= 0; s -= 8)
            ihdr += char(v >> s & 0xFF);
    ihdr += std::string("\x08\x00\x00\x00\x00", 5); // 8-bit grey
    PngChunk(png, "IHDR", ihdr);
    PngChunk(png, "IDAT", z);
    PngChunk(png, "IEND", "");
    const std::string part = path + ".part";
    {
        std::ofstream out(part, std::ios::binary);
        out.write(png.data(), static_cast<std::streamsize>(png.size()));
        if (!out) return false;
    }
    return std::rename(part.c_str(), path.c_str()) == 0;
}

struct BoxT {
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0; // pixels, x1 and y1 not in the box
    bool Holds(uint32_t y) const { return y >= y0 && y < y1; }
};

int Compare(const std::string& pagePath, const std::string& capture, const std::string& preview,
            const BoxT& except) {
    Bitmap page;
    std::string why;
    if (!ReadPage(pagePath, page, why)) return Fail(why);
    const uint32_t width = page.width, lines = page.lines, stride = page.Stride();
    const std::vector<uint8_t>& source = page.bits;

    const auto rec = ReadRecord(capture + ".txt");
    bool ok = true;
    const uint64_t left = Number(rec, "left_margin_bytes", ok),
                   right = Number(rec, "right_margin_bytes", ok);
    const uint64_t top = Number(rec, "top_margin_lines", ok),
                   count = Number(rec, "pixel_count_bytes", ok);
    const uint64_t strip = Number(rec, "strip_bytes", ok),
                   imageLines = Number(rec, "image_lines", ok);
    const uint64_t invert = Number(rec, "invert_video", ok),
                   reverse = Number(rec, "invert_bit_order", ok),
                   marginColour = Number(rec, "margin_colour", ok);
    if (!ok || strip > count) return Fail("the capture record " + capture + ".txt is incomplete");

    std::ifstream in(capture, std::ios::binary);
    std::string magic, size;
    uint64_t pw = 0, ph = 0;
    if (!std::getline(in, magic) || magic != "P4" || !std::getline(in, size))
        return Fail("the capture " + capture + " is not a PBM");
    std::istringstream fields(size);
    if (!(fields >> pw >> ph) || pw == 0 || ph == 0 || pw > 1u << 20 || ph > 1u << 20)
        return Fail("the capture " + capture + " has a bad size");
    const uint64_t rowBytes = (pw + 7) / 8;
    if (rowBytes > kDrumLineBytes)
        return Fail("the capture is " + std::to_string(pw) +
                    " pixels wide, wider than the drum's " + std::to_string(kDrumLineBytes * 8));
    std::vector<uint8_t> bits(rowBytes * ph);
    in.read(reinterpret_cast<char*>(bits.data()), static_cast<std::streamsize>(bits.size()));
    if (static_cast<uint64_t>(in.gcount()) != bits.size()) return Fail("the capture is truncated");
    if (left + count - strip + right != rowBytes)
        return Fail("the capture's rows do not match its record");

    // The page's bytes as the board puts them out.
    uint8_t out[256];
    for (int b = 0; b < 256; ++b) {
        uint8_t v = reverse ? Reversed(uint8_t(b)) : uint8_t(b);
        out[b] = invert ? uint8_t(~v) : v;
    }
    const uint8_t margin = marginColour ? 0xFF : 0x00;
    bool equal = imageLines == lines && count - strip >= stride && top + lines <= ph;
    std::string difference;
    // Bits past the page's width in its last byte are not the page's.
    const uint8_t lastMask = width % 8 ? uint8_t(0xFF << (8 - width % 8)) : 0xFF;
    const uint8_t lastKeep = reverse ? Reversed(lastMask) : lastMask;
    std::vector<uint8_t> expected(stride);
    for (uint32_t y = 0; y < lines && equal; ++y) {
        const uint8_t* from = source.data() + size_t{y} * stride;
        for (uint32_t x = 0; x < stride; ++x)
            expected[x] = out[from[x]];
        const uint8_t* got = bits.data() + (top + y) * rowBytes + left;
        if (except.Holds(y)) {
            // The box's bytes are left out (whole bytes round the box).
            for (uint32_t x = except.x0 / 8; x < std::min(stride, (except.x1 + 7) / 8); ++x)
                expected[x] = got[x];
        }
        equal = std::memcmp(expected.data(), got, stride - 1) == 0 &&
                (expected[stride - 1] & lastKeep) == (got[stride - 1] & lastKeep);
        if (!equal) difference = "image line " + std::to_string(y);
    }
    // The margins all round the image carry the margin colour.
    auto marginBytes = [&](uint64_t y, uint64_t from, uint64_t to) {
        for (uint64_t x = from; x < to; ++x)
            if (bits[y * rowBytes + x] != margin) return false;
        return true;
    };
    for (uint64_t y = 0; y < ph && equal; ++y) {
        const bool imageRow = y >= top && y < top + lines;
        equal = imageRow ? marginBytes(y, 0, left) && marginBytes(y, rowBytes - right, rowBytes)
                         : marginBytes(y, 0, rowBytes);
        if (!equal) difference = "the margin in capture line " + std::to_string(y);
    }
    // The preview shows the image area (the page's place on the plate, as
    // far as the capture holds it), not the blank plate around it.
    if (!preview.empty()) {
        const uint64_t x0 = std::min<uint64_t>(left * 8, pw - 1),
                       y0 = std::min<uint64_t>(top, ph - 1);
        const uint64_t w = std::min<uint64_t>(width, pw - x0),
                       h = std::min<uint64_t>(lines, ph - y0);
        if (!WritePreview(preview, bits, rowBytes, uint32_t(x0), uint32_t(y0), uint32_t(w),
                          uint32_t(h), invert != 0, reverse != 0))
            return Fail("cannot write the preview " + preview);
    }
    std::printf("plate %llu x %llu pixels, image %u x %u pixels, capture %s%s\n",
                (unsigned long long)pw, (unsigned long long)ph, width, lines,
                equal ? "equal" : "DIFFERENT",
                equal || difference.empty() ? "" : (" at " + difference).c_str());
    return equal ? 0 : 2;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() >= 2 && a[0] == "sample")
        return MakeSample(
            a[1], a.size() >= 4 ? uint32_t(std::strtoul(a[2].c_str(), nullptr, 10)) : 21000,
            a.size() >= 4 ? uint32_t(std::strtoul(a[3].c_str(), nullptr, 10)) : 29700);
    if (a.size() >= 8 && a[0] == "drive")
        return Drive(a[1], a[2], uint16_t(std::strtoul(a[3].c_str(), nullptr, 10)), a[4], a[5],
                     std::atoi(a[7].c_str()), a[6], a.size() >= 9 ? a[8] : "");
    if (a.size() == 3 && a[0] == "control") {
        const std::string reply = Control(a[1], a[2]);
        std::printf("%s\n", reply.c_str());
        return reply.rfind("ok", 0) == 0 ? 0 : 1;
    }
    if (a.size() >= 3 && a[0] == "compare") {
        std::string preview;
        BoxT except;
        for (std::size_t i = 3; i < a.size(); ++i) {
            if (a[i] == "--except" && i + 1 < a.size()) {
                if (std::sscanf(a[++i].c_str(), "%u,%u,%u,%u", &except.x0, &except.y0, &except.x1,
                                &except.y1) != 4)
                    return Fail("--except takes X0,Y0,X1,Y1");
            } else {
                preview = a[i];
            }
        }
        return Compare(a[1], a[2], preview, except);
    }
    if (a.size() == 2 && a[0] == "keys")
        return SetUpRegistry(a[1]) ? 0 : Fail("cannot set up the engine's registry keys");
    if (a.size() == 3 && a[0] == "operator")
        return Operator(a[1], uint16_t(std::strtoul(a[2].c_str(), nullptr, 10)));
    std::fprintf(stderr, "usage: platejob sample OUT.tif [WIDTH LINES]\n"
                         "       platejob drive IMAGER BOARD_SOCKET PORT PAGE.tif CONTROL.icf "
                         "ENGINE_DATA SECONDS [TIMES]\n"
                         "       platejob control BOARD_SOCKET LINE\n"
                         "       platejob keys ENGINE_DATA\n"
                         "       platejob operator BOARD_SOCKET PORT\n"
                         "       platejob compare PAGE.tif CAPTURE.pbm [PREVIEW.png] "
                         "[--except X0,Y0,X1,Y1]\n");
    return 1;
}
