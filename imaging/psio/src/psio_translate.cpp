// Translation between object trees and plain records through description
// tables: read a dictionary into a record, write a record as a dictionary, or
// modify a dictionary's values from a record. Nested arrays of dictionaries
// (or of strings) become singly linked lists whose first field is the link.
#include "psio_internal.h"

#include "pgbkit/report.h"

#include <cstring>
#include <string>

namespace psio {

using namespace detail;

namespace {

// Finds the value of the key `name` (a name object) among the children of dict.
int find_value(Object* dict, const char* name, Object** value) {
    // Only children carrying kFlagKey are compared, so a name that serves as a value never
    // matches. The first matching key wins and the search stops there, even if a later key has the
    // same name.
    for (Object* at = dict->value.child; at; at = at->next) {
        if ((at->flags & kFlagKey) && at->kind == kName && std::strcmp(at->value.text, name) == 0) {
            // A matching key must have its value as the very next sibling. A key that ends the
            // child list gives kErrAtEnd, and one followed by another key gives
            // kErrConsecutiveKeys, so callers can tell both from an absent key.
            if (!at->next) return kErrAtEnd;
            if (at->next->flags & kFlagKey) return kErrConsecutiveKeys;
            *value = at->next;
            return kOk;
        }
    }
    return kErrNoKey;
}

// Walks the whole sibling chain, so the cost grows with the number of children. Comments count as
// children here, and an empty parent gives null.
Object* last_child(Object* parent) {
    Object* last = parent->value.child;
    while (last && last->next)
        last = last->next;
    return last;
}

// Appends as the last child of `parent`.
int append_last(Object* parent, int control, int kind, const PsValue& value, Object** created) {
    // append_object puts a child at the front of its container when kAppendChild is set. That bit
    // is therefore used only while the parent is empty; otherwise it is cleared and the object
    // goes in after the present last child.
    Object* last = last_child(parent);
    if (last) return append_object(last, control & ~kAppendChild, kind, value, created);
    return append_object(parent, control | kAppendChild, kind, value, created);
}

// Real is the fallback, so callers must pass one of the three array types; read_entry and
// entry_value do so from their array cases.
int element_kind(uint32_t type) {
    switch (type) {
    case kDsIntegerArray:
        return kInteger;
    case kDsBooleanArray:
        return kBoolean;
    default:
        return kReal;
    }
}

// Checks the object's kind exactly and converts nothing: an integer object is refused for a real
// field. Values move by memcpy in 4-byte units, so the field needs no particular alignment and its
// neighbours are not touched by scalar types.
int read_entry(const PsioKeyEntry& entry, uint32_t type, Object* value, char* field) {
    switch (type) {
    case kDsInteger:
        if (value->kind != kInteger) return kErrType;
        std::memcpy(field, &value->value.integer, 4);
        return kOk;
    case kDsReal:
        if (value->kind != kReal) return kErrType;
        std::memcpy(field, &value->value.real, 4);
        return kOk;
    case kDsBoolean: {
        if (value->kind != kBoolean) return kErrType;
        // Any nonzero value becomes 1, and the record gets a 4-byte integer rather than a C++
        // bool.
        int32_t flag = value->value.integer ? 1 : 0;
        std::memcpy(field, &flag, 4);
        return kOk;
    }
    case kDsIntegerArray:
    case kDsBooleanArray:
    case kDsRealArray: {
        if (value->kind != kArray) return kErrType;
        int want = element_kind(type);
        int32_t stored = 0;
        for (Object* element = value->value.child; element; element = element->next) {
            // Comments may stand between array elements; they neither fill a place in the field
            // nor count towards entry.count.
            if (element->kind == kComment) continue;
            if (element->kind != want) return kErrType;
            // The test comes before the store, so nothing is written past entry.count places. With
            // a count of 3, elements land at bytes 0, 4 and 8, and a fourth gives kErrTooMany with
            // those three already stored.
            if (stored >= entry.count) return kErrTooMany;
            if (want == kReal) {
                std::memcpy(field + 4 * stored, &element->value.real, 4);
            } else {
                int32_t number =
                    want == kBoolean ? (element->value.integer ? 1 : 0) : element->value.integer;
                std::memcpy(field + 4 * stored, &number, 4);
            }
            ++stored;
        }
        // The array must fill the field exactly. A shorter one is an error, although the elements
        // read so far stay in the record.
        if (stored < entry.count) return kErrTooFew;
        return kOk;
    }
    case kDsString: {
        if (value->kind != kString) return kErrType;
        size_t length = std::strlen(value->value.text);
        // entry.count is the size of the buffer including its terminator: a count of 8 takes at
        // most 7 characters. Testing for a count below 1 first keeps count - 1 from turning into a
        // huge size_t.
        if (entry.count < 1 || length > static_cast<size_t>(entry.count - 1)) return kErrTooMany;
        std::memcpy(field, value->value.text, length + 1);
        return kOk;
    }
    default:
        pgbkit::assert_line(__FILE__, __LINE__, "NON_EXISTANT DS TYPE: READ");
        return kErrType;
    }
}

// Loads one value from the record for both write_entry and modify_entry. The index matters only
// for array types, where it selects the 4 bytes at 4 * index. Strings are refused because the two
// callers deal with them before coming here.
int entry_value(uint32_t type, const char* field, int32_t index, int* kind, PsValue* value) {
    switch (type) {
    case kDsInteger:
    case kDsBoolean:
        *kind = type == kDsInteger ? kInteger : kBoolean;
        std::memcpy(&value->integer, field, 4);
        return kOk;
    case kDsReal:
        *kind = kReal;
        std::memcpy(&value->real, field, 4);
        return kOk;
    case kDsIntegerArray:
    case kDsBooleanArray:
    case kDsRealArray:
        *kind = element_kind(type);
        if (*kind == kReal)
            std::memcpy(&value->real, field + 4 * index, 4);
        else
            std::memcpy(&value->integer, field + 4 * index, 4);
        return kOk;
    default:
        return kErrType;
    }
}

// Adds the key and then its value at the end of dict. The value is appended relative to the new
// key object, since append_object accepts a value in a dictionary only directly after its key.
int write_entry(Object* dict, const PsioKeyEntry& entry, uint32_t type, const char* field) {
    PsValue key;
    key.text = entry.name + 1;
    Object* key_object = nullptr;
    // Tested before anything is appended, so an unknown type does not leave a key without a value
    // in the dictionary.
    if (type == kDsInvalid || type > kDsString || type == kDsEnd) {
        pgbkit::assert_line(__FILE__, __LINE__, "NON_EXISTANT DS TYPE: WRITE");
        return kErrType;
    }
    if (int code = append_last(dict, kAppendKey, kName, key, &key_object); code != kOk) return code;
    Object* created = nullptr;
    PsValue value;
    int kind = kInteger;
    switch (type) {
    case kDsString: {
        // The scan stops after count - 1 characters, so a field without a terminator is cut rather
        // than overrun: a count of 8 yields at most 7 characters. The std::string supplies the
        // terminator that the value needs.
        size_t length = entry.count > 0 ? strnlen(field, static_cast<size_t>(entry.count - 1)) : 0;
        std::string text(field, length);
        value.text = text.c_str();
        // Passing a pointer into the local string works because set_value copies the text into the
        // tree before append_object returns.
        return append_object(key_object, 0, kString, value, &created);
    }
    case kDsIntegerArray:
    case kDsBooleanArray:
    case kDsRealArray: {
        Object* array = nullptr;
        // For an array kind set_value ignores the value passed in and starts the array with no
        // children, so value need not be filled yet.
        if (int code = append_object(key_object, 0, kArray, value, &array); code != kOk)
            return code;
        Object* last = array;
        for (int32_t i = 0; i < entry.count; ++i) {
            entry_value(type, field, i, &kind, &value);
            // The first element goes in as a child of the array, and each later one after its
            // predecessor. Remembering the last object keeps the record's order and avoids a walk
            // along the list for every element.
            int control = last == array ? kAppendChild : 0;
            if (int code = append_object(last, control, kind, value, &created); code != kOk)
                return code;
            last = created;
        }
        return kOk;
    }
    default:
        entry_value(type, field, 0, &kind, &value);
        return append_object(key_object, 0, kind, value, &created);
    }
}

int change(Object* object, int kind, const PsValue& value) {
    return PS_change_value(object_handle(object), 0, kind, value);
}

// Changes the objects already in the tree instead of adding new ones, so an array keeps its length
// and its comments.
int modify_entry(Object* value_object, const PsioKeyEntry& entry, uint32_t type,
                 const char* field) {
    PsValue value;
    int kind = kInteger;
    switch (type) {
    case kDsString: {
        size_t length = entry.count > 0 ? strnlen(field, static_cast<size_t>(entry.count - 1)) : 0;
        std::string text(field, length);
        value.text = text.c_str();
        return change(value_object, kString, value);
    }
    case kDsIntegerArray:
    case kDsBooleanArray:
    case kDsRealArray: {
        if (value_object->kind != kArray) return kErrType;
        int32_t index = 0;
        for (Object* element = value_object->value.child; element; element = element->next) {
            if (element->kind == kComment) continue;
            // The array in the tree and the field must agree in length, but this shows only during
            // the walk. With a count of 3 and two elements, both are changed and then kErrTooFew
            // is returned.
            if (index >= entry.count) return kErrTooMany;
            entry_value(type, field, index++, &kind, &value);
            if (int code = change(element, kind, value); code != kOk) return code;
        }
        return index < entry.count ? kErrTooFew : kOk;
    }
    case kDsInteger:
    case kDsReal:
    case kDsBoolean:
        if (value_object->kind == kDictionary) {
            pgbkit::assert_line(__FILE__, __LINE__, "DS: CAN'T MODIFY DICT!");
            return kErrType;
        }
        entry_value(type, field, 0, &kind, &value);
        return change(value_object, kind, value);
    default:
        pgbkit::assert_line(__FILE__, __LINE__, "NON_EXISTANT DS TYPE: MODIFY");
        return kErrType;
    }
}

// Gives null with *code set on failure. On success *code is left alone, so callers set it to kOk
// beforehand and test the pointer.
Object* resolve_dict(PsObj handle, int* code) {
    Object* dict = resolve_object(handle, code);
    if (dict && dict->kind != kDictionary) {
        *code = kErrType;
        return nullptr;
    }
    return dict;
}

void** list_head(void* record, size_t offset) {
    return reinterpret_cast<void**>(static_cast<char*>(record) + offset);
}

// The link field of the last node of a list (the head when it is empty).
void** tail_link(void** head) {
    // Since the link is a node's first field, a node's address is also the address of its link.
    // The head and the nodes can thus be followed alike, and an empty list needs no special case.
    void** link = head;
    while (*link)
        link = static_cast<void**>(*link);
    return link;
}

// Writes "/key [ ]" at the end of a dictionary and gives the empty array.
int append_keyed_array(Object* container, const char* key_text, Object** array) {
    PsValue key;
    key.text = key_text;
    Object* key_object = nullptr;
    if (int code = append_last(container, kAppendKey, kName, key, &key_object); code != kOk)
        return code;
    return append_object(key_object, 0, kArray, PsValue{}, array);
}

} // namespace

// Handles the plain fields of one dictionary, in table order, and stops at the first error;
// entries handled before it keep their effect. The table must close with a kDsEnd entry, as
// nothing else ends the loop.
int PS_translate_keys(PsObj dict_handle, const PsioKeyEntry* keys, int action, void* record) {
    if (int code = check_ready(); code != kOk) return code;
    if (!keys || !record) return PSIO_FAIL(kErrBadPointer, "WHOA!! BAD ADDRESS!!");
    int code = kOk;
    Object* dict = resolve_dict(dict_handle, &code);
    if (!dict) return code;
    for (const PsioKeyEntry* entry = keys; (entry->type & 0xFFFF) != kDsEnd; ++entry) {
        // The low 16 bits hold the type and the bits above them hold flags such as kDsOptional, so
        // the mask is needed before any comparison with a type.
        uint32_t type = entry->type & 0xFFFF;
        bool optional = (entry->type & kDsOptional) != 0;
        if (!entry->name || entry->name[0] != '/') return PSIO_FAIL(kErrBadKey, "BAD DS NAME");
        char* field = static_cast<char*>(record) + entry->offset;
        if (action == kDsWrite) {
            // Writing ignores kDsOptional: every entry in the table is put out, whatever its field
            // holds.
            code = write_entry(dict, *entry, type, field);
            if (code != kOk) return code;
            continue;
        }
        Object* value = nullptr;
        code = find_value(dict, entry->name + 1, &value);
        // An absent optional key leaves the record's field as it was, so a default set by the
        // caller survives. Only kErrNoKey is forgiven; a key present without a value is still an
        // error.
        if (code == kErrNoKey && optional) continue;
        if (code != kOk) return code;
        code = action == kDsRead ? read_entry(*entry, type, value, field)
                                 : modify_entry(value, *entry, type, field);
        if (code != kOk) return code;
    }
    return kOk;
}

// Runs the plain keys first and then each nested array, which on writing puts the arrays after the
// plain keys. It recurses through PS_translate_dict_array, which calls back here for every element
// dictionary with the element's own description.
int PS_translate_dict(PsObj dict, const PsioDictDescription* description, int action,
                      void* record) {
    if (!description) return PSIO_FAIL(kErrBadPointer, "WHOA!! BAD ADDRESS!!");
    PsioKeyHandler handler = description->handler ? description->handler : PS_translate_keys;
    int code = handler(dict, description->keys, action, record);
    if (code != kOk) return code;
    for (int i = 0; i < description->nested_count; ++i) {
        const PsioNestedArray& nested = description->nested[i];
        // A handler in the description takes precedence. Without one, a nested entry that has an
        // element description is an array of dictionaries, and one without it is an array of
        // strings.
        PsioArrayHandler array_handler =
            nested.handler ? nested.handler
                           : (nested.element ? PS_translate_dict_array : PS_translate_string_array);
        code = array_handler(dict, &nested, action, record);
        if (code != kOk) return code;
    }
    return kOk;
}

// Starts at the tree's top dictionary, where description->key is used as it stands, while the
// names in the key tables lose their leading slash first.
int PS_translate(PsTree tree_handle, const PsioDictDescription* description, int action,
                 void* record) {
    if (int code = check_ready(); code != kOk) return code;
    if (!description || !record || !description->key)
        return PSIO_FAIL(kErrBadPointer, "WHOA!! BAD ADDRESS!!");
    int code = kOk;
    Tree* tree = resolve_tree(tree_handle, &code);
    if (!tree) return code;
    if (action == kDsWrite) {
        PsValue key;
        key.text = description->key;
        Object* key_object = nullptr;
        // The top dictionary holds a single pair, so writing into a tree that already has one
        // fails here, before any of the record is put out.
        code = append_last(tree->top, kAppendKey, kName, key, &key_object);
        if (code != kOk) return code;
        Object* dict = nullptr;
        code = append_object(key_object, 0, kDictionary, PsValue{}, &dict);
        if (code != kOk) return code;
        return PS_translate_dict(object_handle(dict), description, action, record);
    }
    Object* dict = nullptr;
    code = find_value(tree->top, description->key, &dict);
    if (code != kOk) return code;
    if (dict->kind != kDictionary) return kErrType;
    return PS_translate_dict(object_handle(dict), description, action, record);
}

int PS_translate_dict_array(PsObj container_handle, const PsioNestedArray* nested, int action,
                            void* record) {
    if (int code = check_ready(); code != kOk) return code;
    if (!nested || !record || !nested->element)
        return PSIO_FAIL(kErrBadPointer, "WHOA!! BAD ADDRESS!!");
    if (!nested->key || nested->key[0] != '/') return PSIO_FAIL(kErrBadKey, "BAD DS NAME");
    int code = kOk;
    Object* container = resolve_dict(container_handle, &code);
    if (!container) return code;
    Tree* tree = container->tree;
    void** head = list_head(record, nested->list_offset);
    if (action == kDsWrite) {
        Object* array = nullptr;
        if ((code = append_keyed_array(container, nested->key + 1, &array)) != kOk) return code;
        Object* last = array;
        for (void* node = *head; node; node = *static_cast<void**>(node)) {
            // The new dictionary joins the array before it is filled, because PS_translate_dict
            // reaches it through its handle and appends to it in place.
            Object* dict = nullptr;
            int control = last == array ? kAppendChild : 0;
            if ((code = append_object(last, control, kDictionary, PsValue{}, &dict)) != kOk)
                return code;
            last = dict;
            code = PS_translate_dict(object_handle(dict), nested->element, kDsWrite, node);
            if (code != kOk) return code;
        }
        return kOk;
    }
    Object* array = nullptr;
    // Nested arrays have no optional form: a missing key ends the translation with kErrNoKey, on
    // reading and modifying alike.
    if ((code = find_value(container, nested->key + 1, &array)) != kOk) return code;
    if (array->kind != kArray) return kErrType;
    void* node = *head;
    // Reading adds to the end of whatever list the record already has, so the head must be null or
    // a valid list beforehand.
    void** tail = tail_link(head);
    for (Object* element = array->value.child; element; element = element->next) {
        if (element->kind == kComment) continue;
        if (element->kind != kDictionary) return kErrType;
        if (action == kDsRead) {
            // Nodes come from the tree's allocator, but the tree keeps no note of them, so
            // delete_tree does not free them. They belong to the record's owner.
            void* made = tree->methods.allocate(tree->client, nested->element_size);
            if (!made) return kErrNoMemory;
            // Zeroing makes the new node's link null, which ends the list, and gives optional
            // fields missing from the dictionary a value of 0. The node is linked before it is
            // filled, so after an error it can still be reached from the head.
            std::memset(made, 0, nested->element_size);
            *tail = made;
            tail = static_cast<void**>(made);
            code = PS_translate_dict(object_handle(element), nested->element, kDsRead, made);
        } else {
            // The nth dictionary is changed from the nth node. Three dictionaries with two nodes
            // give kErrTooMany after two changes, whereas spare nodes at the end of the list are
            // passed over and the result is kOk.
            if (!node) return kErrTooMany;
            code = PS_translate_dict(object_handle(element), nested->element, kDsModify, node);
            node = *static_cast<void**>(node);
        }
        if (code != kOk) return code;
    }
    return kOk;
}

int PS_translate_string_array(PsObj container_handle, const PsioNestedArray* nested, int action,
                              void* record) {
    if (int code = check_ready(); code != kOk) return code;
    // The size must cover a whole PsioStringNode, because the code below uses its link and text
    // fields. A larger element_size is allowed, and the extra bytes are zeroed on reading.
    if (!nested || !record || nested->element_size < sizeof(PsioStringNode))
        return PSIO_FAIL(kErrBadPointer, "WHOA!! BAD ADDRESS!!");
    if (!nested->key || nested->key[0] != '/') return PSIO_FAIL(kErrBadKey, "BAD DS NAME");
    int code = kOk;
    Object* container = resolve_dict(container_handle, &code);
    if (!container) return code;
    Tree* tree = container->tree;
    void** head = list_head(record, nested->list_offset);
    if (action == kDsWrite) {
        Object* array = nullptr;
        if ((code = append_keyed_array(container, nested->key + 1, &array)) != kOk) return code;
        Object* last = array;
        for (auto* node = static_cast<PsioStringNode*>(*head); node; node = node->next) {
            PsValue value;
            // A null text is written as an empty string, so the array gets one element for each
            // node.
            value.text = node->text ? node->text : "";
            Object* created = nullptr;
            int control = last == array ? kAppendChild : 0;
            if ((code = append_object(last, control, kString, value, &created)) != kOk) return code;
            last = created;
        }
        return kOk;
    }
    Object* array = nullptr;
    if ((code = find_value(container, nested->key + 1, &array)) != kOk) return code;
    if (array->kind != kArray) return kErrType;
    auto* node = static_cast<PsioStringNode*>(*head);
    void** tail = tail_link(head);
    for (Object* element = array->value.child; element; element = element->next) {
        if (element->kind == kComment) continue;
        if (element->kind != kString) return kErrType;
        if (action == kDsRead) {
            auto* made = static_cast<PsioStringNode*>(
                tree->methods.allocate(tree->client, nested->element_size));
            if (!made) return kErrNoMemory;
            std::memset(made, 0, nested->element_size);
            size_t length = std::strlen(element->value.text);
            // Each node owns a second block for its text, taken from the same allocator, so both
            // must be released through it.
            made->text = static_cast<char*>(tree->methods.allocate(tree->client, length + 1));
            if (!made->text) {
                // The node is not linked yet at this point, so it is released here. In this way
                // the list never gains a node that lacks its text.
                tree->methods.release(tree->client, made);
                return kErrNoMemory;
            }
            std::memcpy(made->text, element->value.text, length + 1);
            *tail = made;
            tail = reinterpret_cast<void**>(made);
        } else {
            if (!node) return kErrTooMany;
            PsValue value;
            value.text = node->text ? node->text : "";
            if ((code = change(element, kString, value)) != kOk) return code;
            node = node->next;
        }
    }
    return kOk;
}

} // namespace psio
