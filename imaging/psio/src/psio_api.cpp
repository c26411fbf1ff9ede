// Entry points of PSIO: library state, method records, trees and objects.
#include "psio_internal.h"

#include "pgbkit/report.h"

#include <cmath>
#include <cstring>

namespace psio {

using namespace detail;

void build_char_classes();

// A second call is refused until PS_set_init_not has put the state back to 0.
int PS_initialise() {
    if (state() != 0) return kErrAlreadyInitialised;
    build_char_classes();
    set_state(2);
    return kOk;
}

void PS_set_init_not() {
    set_state(0);
}

// Call this after PS_initialise. That function refuses any nonzero state, so in the reverse order
// it would return before building the character classes.
void PS_set_init_error() {
    set_state(1);
}

int PS_state() {
    return state();
}

int PS_copy_methods(const PsioMethods* from, PsioMethods* to) {
    if (state() == 0) return kErrNotInitialised;
    if (!from || !to) return PSIO_FAIL(kErrBadPointer, "WHOA!! BAD ADDRESS!!");
    // Mend: a record missing one of the methods used unconditionally is
    // refused here rather than called through null later.
    if (!from->open || !from->close || !from->read || !from->write || !from->allocate ||
        !from->release)
        return PSIO_FAIL(kErrBadMethod, "BAD METHOD");
    *to = *from;
    // Set after the copy, which would otherwise overwrite it. PS_create_tree refuses a record
    // without this mark, so a user's record has to pass through here first.
    to->magic = kMethodMagic;
    return kOk;
}

// `tree` and `top` are written only on success; `top` may be null.
int PS_create_tree(const PsioMethods* methods, void* client, PsTree* tree, PsObj* top) {
    if (int code = check_ready(); code != kOk) return code;
    if (!methods || !tree) return PSIO_FAIL(kErrBadPointer, "WHOA!! BAD ADDRESS!!");
    if (methods->magic != kMethodMagic) return PSIO_FAIL(kErrBadMethod, "BAD METHOD");
    Tree* made = nullptr;
    int code = new_tree(methods, client, &made);
    if (code != kOk) return code;
    *tree = made->handle;
    if (top) *top = object_handle(made->top);
    return kOk;
}

int PS_free_tree(PsTree handle) {
    int code = kOk;
    Tree* tree = ready_tree(handle, &code);
    if (!tree) return code;
    delete_tree(tree);
    return kOk;
}

int PS_top_object(PsTree handle, PsObj* top) {
    if (int code = check_ready(); code != kOk) return code;
    if (!top) return PSIO_FAIL(kErrBadPointer, "WHOA!! BAD ADDRESS!!");
    int code = kOk;
    Tree* tree = resolve_tree(handle, &code);
    if (!tree) return code;
    *top = object_handle(tree->top);
    return kOk;
}

// Either output may be null. kErrEnd marks an empty list, so a caller can loop until the result is
// no longer kOk.
int PS_pop_error(PsTree handle, int* code_out, int* line_out) {
    int code = kOk;
    Tree* tree = ready_tree(handle, &code);
    if (!tree) return code;
    if (tree->error_count == 0) return kErrEnd;
    if (code_out) *code_out = tree->errors[0].code;
    if (line_out) *line_out = tree->errors[0].line;
    // Closes the gap so that the oldest error stays at index 0: after A is popped from A, B, C,
    // the list holds B, C.
    for (int i = 1; i < tree->error_count; ++i)
        tree->errors[i - 1] = tree->errors[i];
    --tree->error_count;
    return kOk;
}

int PS_set_end_callback(PsTree handle, void (*callback)(void* client)) {
    int code = kOk;
    Tree* tree = ready_tree(handle, &code);
    if (!tree) return code;
    tree->end_callback = callback;
    return kOk;
}

int PS_set_generator(PsTree handle, PsGenerateFn generate) {
    int code = kOk;
    Tree* tree = ready_tree(handle, &code);
    if (!tree) return code;
    tree->generate = generate;
    return kOk;
}

int PS_set_temp_write(PsTree handle, bool on) {
    int code = kOk;
    Tree* tree = ready_tree(handle, &code);
    if (!tree) return code;
    tree->temp_write = on;
    return kOk;
}

// Siblings form a chain through `next`, and a key's value is the sibling after it, so one step
// from a key reaches its value. The end of the chain and an empty compound both give kErrAtEnd,
// with `result` left untouched.
int PS_step(PsObj handle, int flags, int* kind, PsObj* result) {
    if (int code = check_ready(); code != kOk) return code;
    if (!result) return PSIO_FAIL(kErrBadPointer, "WHOA!! BAD ADDRESS!!");
    int code = kOk;
    Object* object = resolve_object(handle, &code);
    if (!object) return code;
    Object* candidate;
    // Staying overrides the child and comment flags: the object itself is returned, even if it is
    // a comment, which is a way to ask for its kind.
    if (flags & kStepStay) {
        candidate = object;
    } else {
        if (flags & kStepChild) {
            if (!is_compound(object->kind)) return kErrNotCompound;
            candidate = object->value.child;
        } else {
            // The top dictionary has no siblings to step to, so it is treated as the end of its
            // chain.
            candidate = (object->flags & kFlagTopDict) ? nullptr : object->next;
        }
        if (flags & kStepSkipComments)
            while (candidate && candidate->kind == kComment)
                candidate = candidate->next;
    }
    if (!candidate) return kErrAtEnd;
    if (kind) *kind = candidate->kind;
    *result = object_handle(candidate);
    return kOk;
}

namespace {

// The kind must agree exactly: integer 1 does not match real 1.0, nor a name a string with the
// same text. Objects without the key flag are passed over, so a value that happens to equal the
// key is not mistaken for it. Compound and generator kinds match nothing.
bool key_matches(const Object* object, int kind, const PsValue& key) {
    if (!(object->flags & kFlagKey) || object->kind != kind) return false;
    switch (kind) {
    case kInteger:
    case kBoolean:
        return object->value.integer == key.integer;
    case kReal:
        return object->value.real == key.real;
    case kComment:
    case kName:
    case kString:
        return key.text && std::strcmp(object->value.text, key.text) == 0;
    default:
        return false;
    }
}

} // namespace

// The search area depends on the handle. With kStepChild it is a key whose compound value is
// searched; the top dictionary is searched through its own children; any other object stands for
// an entry, and its siblings are searched starting from it.
int PS_find_key(PsObj handle, int flags, int kind, const PsValue& key, PsObj* value) {
    if (int code = check_ready(); code != kOk) return code;
    if (!value) return PSIO_FAIL(kErrBadPointer, "WHOA!! BAD ADDRESS!!");
    if (kind < 0 || kind > 10 || kind == 7) return kErrType;
    int code = kOk;
    Object* object = resolve_object(handle, &code);
    if (!object) return code;
    Object* dict;
    Object* start;
    if (flags & kStepChild) {
        if (!(object->flags & kFlagKey)) return kErrNotInDict;
        dict = object->next;
        if (!dict || !is_compound(dict->kind)) return kErrNotInDict;
        start = dict->value.child;
    } else if (object->flags & kFlagTopDict) {
        dict = object;
        start = object->value.child;
    } else {
        dict = object->parent;
        // Arrays and procedures pass this test too; the key flag in key_matches then decides
        // whether anything can be found there.
        if (!is_compound(dict->kind)) return kErrNotInDict;
        start = object;
    }
    Object* found = nullptr;
    // Searches from the start to the end, then wraps round from the first child up to the start.
    // With keys A, B, C and a handle on B, looking for A tests B, C and then A. Among duplicate
    // keys the first one met in that order wins, so the result can depend on the handle.
    for (Object* at = start; at && !found; at = at->next)
        if (key_matches(at, kind, key)) found = at;
    for (Object* at = dict->value.child; at && at != start && !found; at = at->next)
        if (key_matches(at, kind, key)) found = at;
    if (!found) return kErrNoKey;
    // A key at the end of the chain, or one followed directly by another key, has no value yet.
    // Each case has its own code, so that neither is confused with a missing key.
    if (!found->next) return kErrAtEnd;
    if (found->next->flags & kFlagKey) return kErrConsecutiveKeys;
    *value = object_handle(found->next);
    return kOk;
}

int PS_get_value(PsObj handle, int flags, int* kind, PsValue* value, PsObj* next) {
    if (int code = check_ready(); code != kOk) return code;
    if (!value) return PSIO_FAIL(kErrBadPointer, "WHOA!! BAD ADDRESS!!");
    int code = kOk;
    Object* object = resolve_object(handle, &code);
    if (!object) return code;
    *value = PsValue{};
    // The caller must say whether it expects a compound: kStepChild is required for one and
    // refused for a simple value. By now `value` has been reset, so it is cleared even when the
    // call is refused here.
    if (is_compound(object->kind)) {
        if (!(flags & kStepChild)) return kErrNeedsChildFlag;
        value->child = object_handle(object->value.child);
    } else {
        if (flags & (kStepChild | kStepValueOnly)) return kErrNotCompound;
        switch (object->kind) {
        case kReal:
            value->real = object->value.real;
            break;
        case kComment:
        case kName:
        case kString:
            value->text = object->value.text;
            break;
        // Integers, booleans and generators all keep their value in the integer field.
        default:
            value->integer = object->value.integer;
            break;
        }
    }
    if (kind) *kind = object->kind;
    if (next) *next = (object->flags & kFlagTopDict) ? 0 : object_handle(object->next);
    return kOk;
}

int PS_append(PsObj handle, int control, int kind, const PsValue& value, PsObj* created) {
    int code = kOk;
    Object* object = ready_object(handle, &code);
    if (!object) return code;
    Object* made = nullptr;
    code = append_object(object, control, kind, value, &made);
    if (code != kOk) return code;
    if (created) *created = object_handle(made);
    return kOk;
}

// Replaces the value in place, so the object keeps its handle and its position among its siblings.
// Changing to a compound kind always leaves it empty: `value.child` is ignored, and former
// children are no longer reachable from it.
int PS_change_value(PsObj handle, int flags, int kind, const PsValue& value) {
    int code = kOk;
    Object* object = ready_object(handle, &code);
    if (!object) return code;
    // Mend: the top dictionary is refused as well; changing its kind would
    // overwrite its child pointer and the writer would then walk garbage.
    if ((object->flags & kFlagKey) || (object->flags & kFlagTopDict))
        return PSIO_FAIL(kErrBadKey, "CAN'T CHANGE TO KEY");
    if (kind < 0 || kind > 10 || kind == 7) return kErrType;
    if (is_text(kind)) {
        const char* text = value.text ? value.text : "";
        // The copy is made before the object is touched, so running out of memory leaves the old
        // value intact.
        char* copy = copy_text(object->tree, text, std::strlen(text));
        if (!copy) return kErrNoMemory;
        // Reported with kOk because this is only a notice: the old text is not released here, and
        // the change goes ahead.
        if (is_text(object->kind)) PSIO_FAIL(kOk, "Memory wasted until instance freed");
        object->value.text = copy;
    } else if (kind == kReal) {
        object->value.real = value.real;
    } else if (is_compound(kind)) {
        object->value.child = nullptr;
    } else {
        // Booleans are stored as 0 or 1, so that an input of 5 becomes 1 and equality tests such
        // as the one in key_matches work.
        object->value.integer = kind == kBoolean ? (value.integer ? 1 : 0) : value.integer;
    }
    object->kind = static_cast<uint8_t>(kind);
    // The flag depends on the kind as well as the container, so it is worked out again. An array
    // turned into an integer loses it inside another array, but keeps it inside a dictionary.
    bool in_dict = object->parent->kind == kDictionary;
    if (is_compound(kind) || in_dict)
        object->flags |= kFlagCompoundOrInDict;
    else
        object->flags &= static_cast<uint8_t>(~kFlagCompoundOrInDict);
    (void)flags;
    return kOk;
}

int PS_object_flags(PsObj handle, int* flags) {
    if (int code = check_ready(); code != kOk) return code;
    if (!flags) return PSIO_FAIL(kErrBadPointer, "WHOA!! BAD ADDRESS!!");
    int code = kOk;
    Object* object = resolve_object(handle, &code);
    if (!object) return code;
    *flags = object->flags;
    return kOk;
}

// Generators have no name here and take the default branch. The result is never null, so it can be
// printed directly.
const char* PS_type_string(int kind) {
    switch (kind) {
    case kInteger:
        return "integer";
    case kReal:
        return "real";
    case kBoolean:
        return "boolean";
    case kComment:
        return "comment";
    case kName:
        return "name";
    case kString:
        return "string";
    case kArray:
        return "array";
    case kDictionary:
        return "dictionary";
    case kProcedure:
        return "procedure";
    default:
        pgbkit::assert_line(__FILE__, __LINE__, "Bad type passed to PS_type_string()");
        return "";
    }
}

// Gives the size of one element in a PSArray_t, so three reals take 12 bytes. Texts are held as
// pointers, while nested arrays are stored inline as whole PSArray_t records. A result of 0 marks
// a kind that cannot be an element.
int PS_type_size(int kind) {
    switch (kind) {
    case kInteger:
    case kReal:
    case kBoolean:
        return 4;
    case kComment:
    case kName:
    case kString:
    case kDictionary:
        return static_cast<int>(sizeof(void*));
    case kArray:
    case kProcedure:
        return static_cast<int>(sizeof(PSArray_t));
    default:
        return 0;
    }
}

} // namespace psio
