// PSIO: reader and writer of PostScript-syntax data.
//
// PSIO parses text into a tree of typed objects, writes a tree back as text,
// and translates between a tree and a plain record through description tables
// that name each key, its type and the record field it fills. The page-buffer
// device uses it for the header dictionary of every PageBuffer file.
//
// Trees and objects are reached through handles. A tree handle is an entry of
// the library's tree table (with a generation count, so that a handle of a
// freed tree is refused); an object handle names its tree and its slot in the
// tree's arenas. Handles never hold addresses.
//
// Every function returns 0 (or a positive count) on success and one of the
// negative codes below on failure. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace psio {

// Object kinds.
enum Kind : int {
    kInteger = 0,
    kReal = 1,
    kBoolean = 2,
    kGenerator = 3,
    kComment = 4,
    kName = 5,
    kString = 6,
    kArray = 8,
    kDictionary = 9,
    kProcedure = 10,
};

// Result codes.
enum Code : int {
    kOk = 0,
    kErrEnd = -1, // no recorded error left (PS_pop_error)
    kErrNoMemory = -2,
    kErrAtEnd = -3,
    kErrNotCompound = -5,
    kErrNeedsChildFlag = -7,
    kErrNotInDict = -8,
    kErrType = -9,
    kErrBadKey = -10,
    kErrConsecutiveKeys = -11,
    kErrTooFew = -13,
    kErrTooMany = -14,
    kErrNoKey = -15,
    kErrKeyHasValue = -17,
    kErrOnePair = -18,
    kErrTopDict = -26,
    kErrExecName = -29,
    kErrUnbalanced = -30,
    kErrTokenTooLong = -31,
    kErrBadValue = -32,
    kErrCloseAfterKey = -33,
    kErrIo = -34,
    kErrReadFailed = -35,
    kErrNotInitialised = -81,
    kErrBadMethod = -82,
    kErrBadTree = -83,
    kErrBadObject = -84,
    kErrAlreadyInitialised = -85,
    kErrBadPointer = -90,
};

using PsTree = uint32_t;
using PsObj = uint64_t;

// Value of an object. Text values are NUL-terminated; compound objects carry
// the handle of their first child (0 when empty).
struct PsValue {
    int32_t integer = 0;
    float real = 0.0f;
    const char* text = nullptr;
    PsObj child = 0;
};

// I/O method record: supplied by the user, copied by PS_copy_methods (which
// sets the magic). `client` is the client data given with the tree.
struct PsioMethods {
    intptr_t (*open)(void* client, const char* name, int mode);
    int (*close)(void* client, intptr_t fd);
    int64_t (*read)(void* client, intptr_t fd, char* buffer, int64_t length);
    int64_t (*write)(void* client, intptr_t fd, const char* buffer, int64_t length);
    int (*rename)(void* client, const char* from, const char* to);
    int (*remove)(void* client, const char* name);
    void* (*allocate)(void* client, size_t size);
    void (*release)(void* client, void* block);
    const char* temp_prefix;
    void* spare;
    uint32_t magic;
};

constexpr uint32_t kMethodMagic = 0x1EAD;

// Flags of PS_step / PS_find_key / PS_get_value.
enum StepFlag : int {
    kStepChild = 0x01,
    kStepValueOnly = 0x04,
    kStepStay = 0x10,
    kStepSkipComments = 0x20,
};

// Controls of PS_append.
enum AppendControl : int {
    kAppendChild = 0x01,
    kAppendKey = 0x02,
};

// Object flags (as PS_object_flags returns them).
enum ObjectFlag : int {
    kFlagCompoundOrInDict = 0x08,
    kFlagKeyHasValue = 0x10,
    kFlagTopDict = 0x20,
    kFlagKey = 0x80,
};

// Library state: 0 not initialised, 2 asserting, 1 error-return.
int PS_initialise();
void PS_set_init_not();
void PS_set_init_error();
int PS_state();

int PS_copy_methods(const PsioMethods* from, PsioMethods* to);

// Trees.
int PS_create_tree(const PsioMethods* methods, void* client, PsTree* tree, PsObj* top);
int PS_free_tree(PsTree tree);
int PS_top_object(PsTree tree, PsObj* top);
// Pops the oldest recorded error of a tree; -1 when there is none.
int PS_pop_error(PsTree tree, int* code, int* line);
// Call-back told when the reader reaches the end of the text.
int PS_set_end_callback(PsTree tree, void (*callback)(void* client));
// Producer of the object that stands for a generator object when written.
using PsGenerateFn = int (*)(void* client, int32_t tag, int* kind, PsValue* value);
int PS_set_generator(PsTree tree, PsGenerateFn generate);
// Writing through a temporary file (default on).
int PS_set_temp_write(PsTree tree, bool on);

// Reads a file into a new tree (returned in `tree` whenever one was made, also
// on failure, so that its errors can be popped). -34 open/read failure, -35
// parse failure.
int PS_read_file(const char* name, int mode, const PsioMethods* methods, void* client,
                 PsTree* tree);
// Writes a tree to a file; -34 or -2 on failure.
int PS_write_file(const char* name, int mode, PsTree tree, bool indent);
// Number of bytes PS_write_file would write.
int PS_measure_tree(PsTree tree, bool indent, int64_t* bytes);

// Objects.
int PS_step(PsObj object, int flags, int* kind, PsObj* result);
int PS_find_key(PsObj object, int flags, int kind, const PsValue& key, PsObj* value);
int PS_get_value(PsObj object, int flags, int* kind, PsValue* value, PsObj* next);
int PS_append(PsObj object, int control, int kind, const PsValue& value, PsObj* created);
int PS_change_value(PsObj object, int flags, int kind, const PsValue& value);
int PS_object_flags(PsObj object, int* flags);

// Names and sizes of kinds.
const char* PS_type_string(int kind);
int PS_type_size(int kind);

// ---- Description tables -------------------------------------------------

enum DsType : uint32_t {
    kDsEnd = 0,
    kDsInteger = 1,
    kDsReal = 2,
    kDsBoolean = 3,
    kDsIntegerArray = 4,
    kDsBooleanArray = 5,
    kDsRealArray = 6,
    kDsInvalid = 7,
    kDsString = 8,
};
constexpr uint32_t kDsOptional = 0x40000000;

enum DsAction : int {
    kDsWrite = 0,
    kDsRead = 1,
    kDsModify = 2,
};

struct PsioKeyEntry {
    uint32_t type;    // DsType in the low 16 bits, kDsOptional
    const char* name; // with its leading "/"
    size_t offset;
    int32_t count;
};

struct PsioDictDescription;
struct PsioNestedArray;

// Translates the keys of one dictionary.
using PsioKeyHandler = int (*)(PsObj dict, const PsioKeyEntry* keys, int action, void* record);
// Translates one nested array; `container` is the dictionary that holds it.
using PsioArrayHandler = int (*)(PsObj container, const PsioNestedArray* nested, int action,
                                 void* record);

struct PsioNestedArray {
    const char* key;                    // with its leading "/"
    const PsioDictDescription* element; // null for arrays of strings
    PsioArrayHandler handler;
    size_t element_size;
    size_t list_offset; // offset of the list head in the outer record
};

struct PsioDictDescription {
    const char* key; // key of the dictionary in the top-level dictionary ("PGB")
    const PsioKeyEntry* keys;
    PsioKeyHandler handler;
    int nested_count;
    const PsioNestedArray* nested;
};

// Standard handlers.
int PS_translate_keys(PsObj dict, const PsioKeyEntry* keys, int action, void* record);
int PS_translate_dict_array(PsObj container, const PsioNestedArray* nested, int action,
                            void* record);
int PS_translate_string_array(PsObj container, const PsioNestedArray* nested, int action,
                              void* record);

// List node used by PS_translate_string_array: link first, then the text,
// allocated with the tree's allocator.
struct PsioStringNode {
    PsioStringNode* next;
    char* text;
};

// Translates the dictionary stored under `description->key` in the tree's
// top-level dictionary: read it into the record, write the record into the
// tree, or modify the tree's values from the record.
int PS_translate(PsTree tree, const PsioDictDescription* description, int action, void* record);
// The same on a dictionary object (elements of nested arrays).
int PS_translate_dict(PsObj dict, const PsioDictDescription* description, int action, void* record);

// ---- Regular arrays and typed lookups -----------------------------------

struct PSArray_t {
    int kind;
    int32_t count;
    void* elements; // count elements of PS_type_size(kind) bytes
};

int PS_free_PSArray(PSArray_t* array);
// Element access with range and kind checks; 0 or a negative code.
int PS_array_integer(const PSArray_t* array, int32_t index, int32_t* value);
int PS_array_real(const PSArray_t* array, int32_t index, float* value);
int PS_array_text(const PSArray_t* array, int32_t index, const char** value);
int PS_array_nested(const PSArray_t* array, int32_t index, const PSArray_t** value);

// Reads the value of the key object `key`. `depth` 0 wants a simple value of
// `kind` (an integer is accepted and converted where a real is expected; a
// text is copied with malloc; a dictionary gives the PsObj of its first
// entry, 0 when empty, from which PS_find_key and PS_step search it), depth n
// an array nested n deep whose leaves are of `kind` (the destination is a
// PSArray_t). Returns 1 on success, 0 on failure; a mandatory key prints why.
// `file` names the file in messages.
int PS_safe_get_regular(PsObj key, int depth, int kind, void* destination, bool mandatory,
                        const char* file);

// ---- Sub-file reading ---------------------------------------------------

// A filter on a read method: reads either `count` bytes, or up to the end of
// data string `eod` after skipping `skip` of its occurrences.
class SubFileDecode {
public:
    using ReadFn = int64_t (*)(void* source, char* buffer, int64_t length);

    // Fixed number of bytes.
    SubFileDecode(ReadFn read, void* source, int64_t count);
    // Up to the end-of-data string (at most 8192 bytes).
    SubFileDecode(ReadFn read, void* source, const char* eod, size_t eod_length, int skip);
    ~SubFileDecode();
    SubFileDecode(const SubFileDecode&) = delete;
    SubFileDecode& operator=(const SubFileDecode&) = delete;

    bool valid() const { return valid_; }
    // Bytes delivered, 0 at the end of the sub-file, -1 on error.
    int64_t read(char* buffer, int64_t length);

private:
    int64_t fill();

    ReadFn read_;
    void* source_;
    bool by_count_;
    int64_t remaining_ = 0;
    char* eod_ = nullptr;
    size_t eod_length_ = 0;
    int skip_ = 0;
    size_t literal_ = 0;
    bool valid_ = true;
    bool done_ = false;
    bool source_end_ = false;
    char* pending_ = nullptr;
    size_t pending_fill_ = 0;
    size_t pending_start_ = 0;
};

} // namespace psio
