// Internal records of PSIO: objects, arenas, trees and the handle tables.
#pragma once

#include "psio/psio.h"

#include <cstdint>
#include <vector>

namespace psio::detail {

constexpr uint16_t kObjectMagic = 0xF1EA;
constexpr uint32_t kTreeMagic = 0xDA11;
constexpr uint32_t kTreeDead = 0xDEADCA1F;
constexpr int kArenaSlots = 4096;
constexpr int kMaxErrors = 3;
constexpr int kOutputBufferSize = 8192;
constexpr int kInputBufferSize = 8192;

struct Tree;

struct Object {
    Object* next;   // next sibling
    Object* parent; // the top dictionary is its own parent
    Tree* tree;
    union {
        int32_t integer;
        float real;
        char* text;
        Object* child;
    } value;
    uint32_t index; // slot number in the tree's arenas
    uint8_t kind;
    uint8_t flags;
    uint16_t magic;
};

// One arena: objects from the front, text from the back.
struct Arena {
    char* block;
    uint32_t objects; // slots taken
    size_t text_low;  // first byte of text taken from the back
};

struct TreeError {
    int code;
    int line;
};

struct Tree {
    uint32_t magic;
    PsTree handle;
    PsioMethods methods;
    void* client;
    std::vector<Arena> arenas;
    std::vector<char*> large_texts;
    Object* top;
    TreeError errors[kMaxErrors];
    int error_count;
    bool temp_write;
    void (*end_callback)(void* client);
    PsGenerateFn generate;
    const char* file_name; // name of the file last read, for messages
};

// Library state shared by the PSIO units.
int state();
void set_state(int value);
// Writes the assertion line when the library asserts, then returns `code`.
int fail(int code, const char* text, const char* unit, int line);
#define PSIO_FAIL(code, text) ::psio::detail::fail((code), (text), __FILE__, __LINE__)

int check_ready();
Tree* resolve_tree(PsTree handle, int* code);
Object* resolve_object(PsObj handle, int* code);
// The same once the library is ready (check_ready); null with *code set.
Tree* ready_tree(PsTree handle, int* code);
Object* ready_object(PsObj handle, int* code);
PsObj object_handle(const Object* object);

// Tree construction used by the reader and the API.
int new_tree(const PsioMethods* methods, void* client, Tree** tree);
void delete_tree(Tree* tree);
Object* new_object(Tree* tree);
char* copy_text(Tree* tree, const char* text, size_t length);
void record_error(Tree* tree, int code, int line);

bool is_compound(int kind);
bool is_text(int kind);
int append_object(Object* position, int control, int kind, const PsValue& value, Object** created);

// Text parsing and writing.
int parse_into(Tree* tree, intptr_t fd);
int write_tree(Tree* tree, intptr_t fd, bool indent, bool count_only, int64_t* bytes);

} // namespace psio::detail
