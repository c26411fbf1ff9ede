// Trees, arenas, handles and the object operations of PSIO.
#include "psio_internal.h"

#include "pgbkit/report.h"

#include <cstring>

namespace psio {
namespace detail {

namespace {

// Shared by all trees: at 0 check_ready refuses calls, and at 2 fail also reports through
// assert_line.
int g_state = 0;

// A null tree marks a free slot. The generation outlives the tree, so a handle to a deleted tree
// does not match the next tree placed in the same slot.
struct TreeSlot {
    Tree* tree = nullptr;
    uint16_t generation = 0;
};

std::vector<TreeSlot>& tree_table() {
    static std::vector<TreeSlot> table;
    return table;
}

// The block could hold kArenaSlots objects if no text were stored. Texts share the same space from
// the other end, so an arena may fill up with fewer objects.
constexpr size_t kArenaBytes = sizeof(Object) * kArenaSlots;

} // namespace

int state() {
    return g_state;
}

void set_state(int value) {
    g_state = value;
}

// Hands back the code it was given, so that a caller can report and return in one statement.
int fail(int code, const char* text, const char* unit, int line) {
    if (g_state == 2) pgbkit::assert_line(unit, line, text);
    return code;
}

int check_ready() {
    return g_state == 0 ? kErrNotInitialised : kOk;
}

// The low 16 bits are the slot number counted from 1 and the high 16 bits the generation:
// 0x00020003 means table[2] in its second use. Counting from 1 makes a handle of 0 invalid.
Tree* resolve_tree(PsTree handle, int* code) {
    uint32_t index = handle & 0xFFFF;
    uint16_t generation = static_cast<uint16_t>(handle >> 16);
    auto& table = tree_table();
    if (index == 0 || index > table.size() || table[index - 1].tree == nullptr ||
        table[index - 1].generation != generation || table[index - 1].tree->magic != kTreeMagic) {
        *code = PSIO_FAIL(kErrBadTree, "BAD INSTANCE");
        return nullptr;
    }
    return table[index - 1].tree;
}

Tree* ready_tree(PsTree handle, int* code) {
    *code = check_ready();
    return *code == kOk ? resolve_tree(handle, code) : nullptr;
}

Object* ready_object(PsObj handle, int* code) {
    *code = check_ready();
    return *code == kOk ? resolve_object(handle, code) : nullptr;
}

// An object handle carries its tree's handle in the upper 32 bits and the object's index plus 1 in
// the lower 32. The index splits into arena and place by dividing by kArenaSlots, and both are
// checked against what has been handed out before the object's memory is touched.
Object* resolve_object(PsObj handle, int* code) {
    auto tree_handle = static_cast<PsTree>(handle >> 32);
    uint32_t slot = static_cast<uint32_t>(handle & 0xFFFFFFFFu);
    uint32_t index = tree_handle & 0xFFFF;
    uint16_t generation = static_cast<uint16_t>(tree_handle >> 16);
    auto& table = tree_table();
    if (slot == 0 || index == 0 || index > table.size() || table[index - 1].tree == nullptr ||
        table[index - 1].generation != generation) {
        *code = PSIO_FAIL(kErrBadObject, "Bad Object");
        return nullptr;
    }
    Tree* tree = table[index - 1].tree;
    uint32_t arena = (slot - 1) / kArenaSlots;
    uint32_t within = (slot - 1) % kArenaSlots;
    if (arena >= tree->arenas.size() || within >= tree->arenas[arena].objects) {
        *code = PSIO_FAIL(kErrBadObject, "Bad Object");
        return nullptr;
    }
    auto* object = reinterpret_cast<Object*>(tree->arenas[arena].block) + within;
    if (object->magic != kObjectMagic) {
        *code = PSIO_FAIL(kErrBadObject, "Bad Object");
        return nullptr;
    }
    return object;
}

// The inverse of resolve_object. The added 1 keeps the first object of a tree, whose index is 0,
// apart from a null slot.
PsObj object_handle(const Object* object) {
    if (!object) return 0;
    return (static_cast<PsObj>(object->tree->handle) << 32) | (object->index + 1);
}

int new_tree(const PsioMethods* methods, void* client, Tree** out) {
    auto* tree = static_cast<Tree*>(methods->allocate(client, sizeof(Tree)));
    if (!tree) return kErrNoMemory;
    // The allocator returns raw memory, so the Tree must be constructed in place before its
    // members are used; delete_tree calls the destructor to match.
    new (tree) Tree{};
    tree->magic = kTreeMagic;
    tree->methods = *methods;
    tree->client = client;
    tree->temp_write = true;

    auto& table = tree_table();
    size_t index = 0;
    while (index < table.size() && table[index].tree != nullptr)
        ++index;
    // The slot number plus 1 must fit in 16 bits, so the last usable index is 65534, which gives
    // 65535 in the handle.
    if (index >= 0xFFFF) {
        tree->~Tree();
        methods->release(client, tree);
        return kErrNoMemory;
    }
    if (index == table.size()) table.push_back(TreeSlot{});
    table[index].tree = tree;
    table[index].generation = static_cast<uint16_t>(table[index].generation + 1);
    // Set before the first object is made, because delete_tree uses the handle to find and clear
    // the table slot if that step fails.
    tree->handle =
        (static_cast<uint32_t>(table[index].generation) << 16) | static_cast<uint32_t>(index + 1);

    Object* top = new_object(tree);
    if (!top) {
        delete_tree(tree);
        return kErrNoMemory;
    }
    top->kind = kDictionary;
    top->flags = kFlagCompoundOrInDict | kFlagTopDict;
    // The top is its own parent, so code that climbs the parent links has to stop at kFlagTopDict
    // and not wait for null.
    top->parent = top;
    top->value.child = nullptr;
    tree->top = top;
    *out = tree;
    return kOk;
}

// Clears the table slot first, after which handles to this tree no longer resolve. All objects and
// texts go with their blocks, so pointers to them end here too.
void delete_tree(Tree* tree) {
    auto& table = tree_table();
    uint32_t index = tree->handle & 0xFFFF;
    if (index >= 1 && index <= table.size() && table[index - 1].tree == tree)
        table[index - 1].tree = nullptr;
    for (Arena& arena : tree->arenas)
        tree->methods.release(tree->client, arena.block);
    for (char* text : tree->large_texts)
        tree->methods.release(tree->client, text);
    tree->magic = kTreeDead;
    // The methods and client are stored inside the tree, so they are copied out before it is
    // destroyed and then used to release its own memory.
    PsioMethods methods = tree->methods;
    void* client = tree->client;
    tree->~Tree();
    methods.release(client, tree);
}

// Objects fill the newest arena from the front while texts fill it from the back down to text_low.
// With 10 objects in place, an eleventh fits only if text_low is at least 11 * sizeof(Object).
// Blocks are never moved, so object pointers stay valid as the tree grows.
Object* new_object(Tree* tree) {
    if (tree->arenas.empty() ||
        (tree->arenas.back().objects + 1) * sizeof(Object) > tree->arenas.back().text_low ||
        tree->arenas.back().objects >= kArenaSlots) {
        auto* block = static_cast<char*>(tree->methods.allocate(tree->client, kArenaBytes));
        if (!block) return nullptr;
        try {
            tree->arenas.push_back(Arena{block, 0, kArenaBytes});
        } catch (...) {
            tree->methods.release(tree->client, block);
            return nullptr;
        }
    }
    Arena& arena = tree->arenas.back();
    auto* object = reinterpret_cast<Object*>(arena.block) + arena.objects;
    std::memset(object, 0, sizeof(Object));
    // Computed from the arena's number and not from a running count, so an arena closed early
    // leaves a gap in the indexes and resolve_object can still split them by division.
    object->index = static_cast<uint32_t>((tree->arenas.size() - 1) * kArenaSlots + arena.objects);
    object->tree = tree;
    object->magic = kObjectMagic;
    ++arena.objects;
    return object;
}

// Takes length + 1 bytes, so a 5-character text uses 6. A text that does not fit in the newest
// arena gets its own block, listed in large_texts for delete_tree. Single texts are not released
// earlier, even when a value is replaced.
char* copy_text(Tree* tree, const char* text, size_t length) {
    char* place = nullptr;
    if (!tree->arenas.empty()) {
        Arena& arena = tree->arenas.back();
        size_t front = arena.objects * sizeof(Object);
        if (arena.text_low >= front + length + 1) {
            arena.text_low -= length + 1;
            place = arena.block + arena.text_low;
        }
    }
    if (!place) {
        place = static_cast<char*>(tree->methods.allocate(tree->client, length + 1));
        if (!place) return nullptr;
        try {
            tree->large_texts.push_back(place);
        } catch (...) {
            tree->methods.release(tree->client, place);
            return nullptr;
        }
    }
    if (length) std::memcpy(place, text, length);
    place[length] = '\0';
    return place;
}

void record_error(Tree* tree, int code, int line) {
    // Keeps the first kMaxErrors entries and drops later ones, so the earliest errors remain.
    if (tree->error_count < kMaxErrors) tree->errors[tree->error_count++] = TreeError{code, line};
}

bool is_compound(int kind) {
    return kind == kArray || kind == kDictionary || kind == kProcedure;
}

bool is_text(int kind) {
    return kind == kComment || kind == kName || kind == kString;
}

namespace {

bool valid_kind(int kind) {
    return (kind >= 0 && kind <= 6) || (kind >= 8 && kind <= 10);
}

// The flag is set by append_object when a value is put after the key, so this needs no look at the
// next sibling.
bool key_without_value(const Object* object) {
    return object && (object->flags & kFlagKey) && !(object->flags & kFlagKeyHasValue);
}

int count_keys(const Object* dict) {
    int keys = 0;
    for (const Object* child = dict->value.child; child; child = child->next)
        if (child->flags & kFlagKey) ++keys;
    return keys;
}

// The kind is stored last, so if the text copy fails the object keeps its former kind and value.
// Compound kinds start with no children, and a null text counts as an empty one.
int set_value(Object* object, int kind, const PsValue& value) {
    switch (kind) {
    case kInteger:
    case kGenerator:
        object->value.integer = value.integer;
        break;
    case kBoolean:
        object->value.integer = value.integer ? 1 : 0;
        break;
    case kReal:
        object->value.real = value.real;
        break;
    case kComment:
    case kName:
    case kString: {
        const char* text = value.text ? value.text : "";
        char* copy = copy_text(object->tree, text, std::strlen(text));
        if (!copy) return kErrNoMemory;
        object->value.text = copy;
        break;
    }
    default:
        object->value.child = nullptr;
        break;
    }
    object->kind = static_cast<uint8_t>(kind);
    return kOk;
}

} // namespace

// With kAppendChild, position is the container and the object becomes its first child; otherwise
// it goes directly after position. Every rule is checked before an object is made, so a refused
// call leaves the tree unchanged.
int append_object(Object* position, int control, int kind, const PsValue& value, Object** created) {
    if (!valid_kind(kind)) return kErrType;
    Object* container;
    Object* previous;
    if (control & kAppendChild) {
        if (!is_compound(position->kind)) return PSIO_FAIL(kErrNotCompound, "NOT COMPOUND OBJECT");
        container = position;
        previous = nullptr;
    } else {
        if (position->flags & kFlagTopDict) return PSIO_FAIL(kErrTopDict, "No Append To Top Dict");
        container = position->parent;
        previous = position;
    }
    bool in_dict = container->kind == kDictionary;
    bool as_key = (control & kAppendKey) != 0;
    if (as_key) {
        if (!in_dict) return PSIO_FAIL(kErrNotInDict, "SAID KEY WHEN NOT IN DICT");
        // Mend: a comment is refused as a key too; written as "%text " its
        // value would follow on the comment's line and be lost on reading.
        if (is_compound(kind) || kind == kComment)
            return PSIO_FAIL(kErrBadKey, "'KEY' CAN'T BE COMPOUND");
        if (key_without_value(previous)) return PSIO_FAIL(kErrConsecutiveKeys, "CONSECUTIVE KEYS");
        if ((container->flags & kFlagTopDict) && count_keys(container) >= 1)
            return PSIO_FAIL(kErrOnePair, "ONLY ONE PAIR IN TOP DICT");
    } else if (kind == kComment) {
        if (key_without_value(previous)) return PSIO_FAIL(kErrType, "VALUE CAN'T BE COMMENT");
    } else if (in_dict) {
        // In a dictionary a value must directly follow its key. For "/Width 5" the key goes in
        // first, then 5 is appended after it and sets kFlagKeyHasValue; another value after that
        // key gives kErrKeyHasValue.
        if (!previous || !(previous->flags & kFlagKey))
            return PSIO_FAIL(kErrBadKey, "VALUE W/O KEY");
        if (previous->flags & kFlagKeyHasValue) return PSIO_FAIL(kErrKeyHasValue, "KEY HAS VALUE");
    }

    Tree* tree = container->tree;
    Object* object = new_object(tree);
    if (!object) return kErrNoMemory;
    int code = set_value(object, kind, value);
    if (code != kOk) {
        // The arena has already counted this object and cannot take it back. Clearing the magic
        // makes resolve_object refuse it, and it was never linked to a container.
        object->magic = 0;
        return code;
    }
    object->parent = container;
    if (is_compound(kind) || in_dict) object->flags |= kFlagCompoundOrInDict;
    if (as_key) object->flags |= kFlagKey;
    if (previous) {
        // Splices in between previous and its old successor, so appending after an object in the
        // middle of a list keeps the rest of the list.
        object->next = previous->next;
        previous->next = object;
        if (!as_key && kind != kComment && (previous->flags & kFlagKey))
            previous->flags |= kFlagKeyHasValue;
    } else {
        object->next = container->value.child;
        container->value.child = object;
    }
    *created = object;
    return kOk;
}

} // namespace detail
} // namespace psio
