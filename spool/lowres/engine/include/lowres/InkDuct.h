#pragma once
// Ink-duct data: while a 1-bit input is read, the set pixels of every line
// and of every column are counted; at the end of the image both profiles are
// written as "<name>.idg" under "<PLOTDATADIR>/plotdata/InkDucts/Input/<sub>".
//
// File layout (little-endian, no padding): magic 0x08121997 (4), error flag
// (1), row table bytes = height x 4 (4); flag 0: row sums (4 x height),
// 0xFFFFFFFF, column sums (4 x width); flag 1: the error text.
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <string>

namespace LowResNS {

constexpr uint32_t kIdgMagic = 0x08121997;
constexpr uint32_t kIdgSeparator = 0xFFFFFFFF;

enum : int32_t { kIdgNoMemory = 2001, kIdgBadByteCount = 2060 };
// Errors of GetIDGFileName.
enum : int32_t { kIdgNoDataDir = 1, kIdgEmptyDataDir = 2, kIdgNoFolder = 3, kIdgNotFound = 4 };

extern int16_t generate_data;
extern int16_t print_graph;
extern char szIDGViewer[260];

// plotter.cfg in $PLOTHOME: the value of the first line whose first
// strlen(key) characters are the key (the character after the key is taken
// as the separator; spaces and tabs after it are skipped). 1 with the value,
// 0 when there is no PLOTHOME, no file or no such line.
int get_config_string(const char* key, char* out, std::size_t size);
// The same lookup in an open file: from where it stands (SearchFromHere),
// or from its start (SearchFileForString). 1 with the value in `out` (cut to
// size - 1), 0 at the end of the file.
int SearchFromHere(FILE* file, const char* key, char* out, std::size_t size = 500);
int SearchFileForString(FILE* file, const char* key, char* out, std::size_t size = 500);
const char* GetConfigString(const char* key);
int GetConfigStringX(const char* key, char* out);

int GlobalInteractive();
int GetLogViewerPath(char* out);
int ConfigOutputFormat();
int GetOutputFormat();
void SetOutputFormat(int value);
void LoadOptions();
void IDGSetGenerateData();
// Forgets the loaded settings (the next start reads plotter.cfg again).
void IDGResetOptions();

int IsIDGFile(const char* path);
int IsTiffFile(const char* path);
int IsDataFile(const char* path);

// The path's folder (with its separator) with its first strlen(`root`)
// characters cut off, whether or not it lies under `root`; empty when the
// folder is no longer than `root`. ".." and "." components are dropped. 0
// when the path has no separator.
int GetSubDirs(const char* path, const char* root, char* out, std::size_t size);
// `path` (in and out, kIdgPathSize bytes): the .idg path of an image.
constexpr std::size_t kIdgPathSize = 1024;
int GetIDGFileName(char* path, char* subDirs, int find, int32_t* error);
int GetImageFileName(char* path, char* subDirs);

int32_t IDGStartOutput(const char* imagePath, int32_t width, int32_t height, int32_t fillOrder);
int32_t IDGAddLine(const uint8_t* lines, int32_t byteCount);
int32_t IDGAddLineEx(const uint8_t* lines, int32_t byteCount, int32_t leftMargin,
                     int32_t rightMargin, int32_t topMargin, int32_t bottomMargin, int32_t mode);
void IDGError(const char* text);
void IDGEndOutput();
// True while an accumulation is open.
bool IDGIsOpen();
int weight(uint8_t byte);
void PrintGraph(const char* idgPath);

} // namespace LowResNS
