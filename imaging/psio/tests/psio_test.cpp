// PSIO: reading text into trees, the tree rules, writing text, translation
// through description tables, typed lookups and sub-file reading.
#include "psio/psio.h"

#include <limits>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace psio;

// Files kept in memory; descriptors are indices of open files.
struct MemoryFiles {
    std::map<std::string, std::string> files;
    // The name and position of the one open file. Opening a second file moves both, so a test can
    // have just one open at a time.
    std::string open_name;
    size_t position = 0;
    size_t chunk = 8192; // largest piece a read hands out
};

// Mode 0 reads and fails for an unknown name; other modes create the file or empty it. Each
// success gives the same descriptor, 3, which the other functions ignore.
intptr_t mem_open(void* client, const char* name, int mode) {
    auto* m = static_cast<MemoryFiles*>(client);
    if (mode == 0 && !m->files.count(name)) {
        return -1;
    }
    if (mode != 0) m->files[name].clear();
    m->open_name = name;
    m->position = 0;
    return 3;
}
int mem_close(void*, intptr_t) {
    return 0;
}
// Returns the smallest of the length asked for, the rest of the file and `chunk`, and so 0 at the
// end. The position never passes the size, which keeps the unsigned subtraction from wrapping.
int64_t mem_read(void* client, intptr_t, char* buffer, int64_t length) {
    auto* m = static_cast<MemoryFiles*>(client);
    const std::string& data = m->files[m->open_name];
    size_t take = std::min({static_cast<size_t>(length), data.size() - m->position, m->chunk});
    std::memcpy(buffer, data.data() + m->position, take);
    m->position += take;
    return static_cast<int64_t>(take);
}
// Appends without looking at the position; a rewritten file starts empty because mem_open()
// cleared it.
int64_t mem_write(void* client, intptr_t, const char* buffer, int64_t length) {
    auto* m = static_cast<MemoryFiles*>(client);
    m->files[m->open_name].append(buffer, static_cast<size_t>(length));
    return length;
}
// Replaces an existing file of the new name.
int mem_rename(void* client, const char* from, const char* to) {
    auto* m = static_cast<MemoryFiles*>(client);
    m->files[to] = m->files[from];
    m->files.erase(from);
    return 0;
}
// Removing a name that is not there also succeeds, as happens when a file is written through a
// temporary one for the first time.
int mem_remove(void* client, const char* name) {
    static_cast<MemoryFiles*>(client)->files.erase(name);
    return 0;
}
// Plain malloc(), which free_sample() depends on: it releases the lists of a translated record
// with std::free().
void* mem_allocate(void*, size_t size) {
    return std::malloc(size);
}
void mem_release(void*, void* block) {
    std::free(block);
}

// Gives each test its own files in memory and its own method table, while the library is
// initialised once for the suite. Trees made through new_tree() or read() are listed in `trees`
// and freed after the test. A test that frees such a tree itself must take it off the list, and
// one that calls PS_create_tree() directly must add it.
class PsioTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (PS_state() == 0) {
            ASSERT_EQ(PS_initialise(), kOk);
        }
    }
    void SetUp() override {
        // The initialiser goes by position, so the order must match the structure's members.
        // "tmp/" is the prefix PS_write_file() puts before a temporary name.
        PsioMethods supplied{mem_open,     mem_close,   mem_read, mem_write, mem_rename, mem_remove,
                             mem_allocate, mem_release, "tmp/",   nullptr,   0};
        ASSERT_EQ(PS_copy_methods(&supplied, &methods), kOk);
    }
    void TearDown() override {
        for (PsTree tree : trees)
            PS_free_tree(tree);
    }

    // A new, empty tree, freed at the tear-down; its top dictionary in `top`.
    PsTree new_tree(PsObj* top) {
        PsTree tree = 0;
        EXPECT_EQ(PS_create_tree(&methods, &memory, &tree, top), kOk);
        if (tree) trees.push_back(tree);
        return tree;
    }

    // Reads `text`; returns the read's code and the tree in `tree`.
    int read(const std::string& text, PsTree* tree) {
        memory.files["in"] = text;
        int code = PS_read_file("in", 0, &methods, &memory, tree);
        // A failed read can still leave a tree, which holds the error queue and has to be freed as
        // well. Callers pass a handle set to 0, so nothing is listed when no tree was made.
        if (*tree) trees.push_back(*tree);
        return code;
    }

    // The value of a top-level key.
    PsObj value_of(PsTree tree, const char* key) {
        PsObj top = 0;
        PS_top_object(tree, &top);
        PsValue name;
        name.text = key;
        PsObj value = 0;
        // A missing key is recorded as a test failure under its name, but the test goes on.
        EXPECT_EQ(PS_find_key(top, 0, kName, name, &value), kOk) << key;
        return value;
    }

    // Turns temporary files off, so the text goes straight to "out", and returns a copy of it with
    // indentation on. The setting stays off for that tree afterwards.
    std::string written(PsTree tree) {
        PS_set_temp_write(tree, false);
        EXPECT_EQ(PS_write_file("out", 1, tree, true), kOk);
        return memory.files["out"];
    }

    MemoryFiles memory;
    PsioMethods methods{};
    std::vector<PsTree> trees;
};

TEST_F(PsioTest, ReadsTheFourPairsOfADictionary) {
    // One pair for each way of writing a value: 16#FF is a number in base 16 and gives 255, the
    // escaped parenthesis loses its backslash, and 1e-50 stays a real although it becomes 0.
    PsTree tree = 0;
    ASSERT_EQ(read("/D << /a 1 /b 2.5 /c (x\\)y) /d true /e 16#FF /f [1 2] /g 1e-50 >>", &tree),
              kOk);
    PsObj dict = value_of(tree, "D");
    struct Case {
        const char* key;
        int kind;
        int32_t integer;
        float real;
        const char* text;
    };
    const Case cases[] = {
        {"a", kInteger, 1, 0, nullptr},   {"b", kReal, 0, 2.5f, nullptr},
        {"c", kString, 0, 0, "x)y"},      {"d", kBoolean, 1, 0, nullptr},
        {"e", kInteger, 255, 0, nullptr}, {"f", kArray, 0, 0, nullptr},
        {"g", kReal, 0, 0.0f, nullptr}, // too small for a float
    };
    PsObj first = 0;
    int kind = 0;
    // The step goes from the dictionary to its first member; the searches below then run along the
    // members from there.
    ASSERT_EQ(PS_step(dict, kStepChild, &kind, &first), kOk);
    for (const Case& c : cases) {
        PsValue key;
        key.text = c.key;
        PsObj value = 0;
        ASSERT_EQ(PS_find_key(first, 0, kName, key, &value), kOk) << c.key;
        PsValue got;
        int got_kind = -1;
        int flags = c.kind == kArray ? kStepChild : 0;
        ASSERT_EQ(PS_get_value(value, flags, &got_kind, &got, nullptr), kOk) << c.key;
        EXPECT_EQ(got_kind, c.kind) << c.key;
        // Reals and texts have their own comparison, an array is checked for its kind alone, and
        // the rest compare as integers, with true as 1.
        if (c.kind == kReal) {
            EXPECT_FLOAT_EQ(got.real, c.real);
        } else if (c.text) {
            EXPECT_STREQ(got.text, c.text);
        } else if (c.kind != kArray) {
            EXPECT_EQ(got.integer, c.integer) << c.key;
        }
    }
}

// The read itself returns a general failure, while the exact code and the line wait in the tree's
// error queue. The second pop must give kErrEnd, which shows that one fault leaves one entry.
TEST_F(PsioTest, GrammarFailuresCarryTheirCodeAndLine) {
    struct Case {
        const char* text;
        int code;
        int line;
    };
    const Case cases[] = {
        {"/D <<\n/a 1\n/b moveto\n>>", kErrExecName, 3},
        {"/D << /a { 1 } >>", kErrBadValue, 1},
        {"/D << /a >> ", kErrCloseAfterKey, 1},
        {"/D << ] >>", kErrUnbalanced, 1},
        {"/D << /a [1 2", kErrUnbalanced, 1},
        {"/D << /a <00ff> >>", kErrBadValue, 1},
        {"/D << (s) 1 >>", kErrBadKey, 1},
        {"/D << /a % comment\n 1 >>", kErrType, 1},
        {"/D << /a 1 >> /E 2", kErrOnePair, 1},
        {"/D <<\r\n\r\n/a (never closed", kErrUnbalanced, 3},
        {"/D [ 1 2 >> ]", kErrBadValue, 1},
        {"/D << /a 1e39 >>", kErrExecName, 1},
        {"/D << /a [-4e38] >>", kErrExecName, 1},
    };
    for (const Case& c : cases) {
        PsTree tree = 0;
        int code = read(c.text, &tree);
        EXPECT_EQ(code, c.code == kErrIo ? kErrIo : kErrReadFailed) << c.text;
        int error = 0;
        int line = 0;
        ASSERT_EQ(PS_pop_error(tree, &error, &line), kOk) << c.text;
        EXPECT_EQ(error, c.code) << c.text;
        EXPECT_EQ(line, c.line) << c.text;
        EXPECT_EQ(PS_pop_error(tree, &error, &line), kErrEnd);
    }
}

TEST_F(PsioTest, LongTokensAndDeepNestingAreRefused) {
    PsTree tree = 0;
    // The string of 5000 characters must fail as a token that is too long. The 100000 open arrays
    // below must come back as a failed read instead of using up the stack.
    EXPECT_EQ(read("/D (" + std::string(5000, 'x') + ")", &tree), kErrReadFailed);
    int error = 0;
    PS_pop_error(tree, &error, nullptr);
    EXPECT_EQ(error, kErrTokenTooLong);
    EXPECT_EQ(read("/D " + std::string(100000, '['), &tree), kErrReadFailed);
}

// The steps build on each other: each successful append sets up the state in which the next ones
// are refused. A refused append must leave the tree unchanged, or the later codes would differ.
TEST_F(PsioTest, TreeRulesRefuseMisplacedObjects) {
    PsObj top = 0;
    const PsTree tree = new_tree(&top);
    ASSERT_NE(tree, 0u);
    PsValue v;
    v.text = "K";
    PsObj key = 0;
    PsObj value = 0;
    PsObj dict = 0;
    // Without kAppendChild the new object would stand beside the top dictionary, where nothing may
    // be.
    EXPECT_EQ(PS_append(top, 0, kName, v, &key), kErrTopDict);
    // A dictionary's first member must be a key, and this integer is not marked as one.
    EXPECT_EQ(PS_append(top, kAppendChild, kInteger, v, &value), kErrBadKey);
    ASSERT_EQ(PS_append(top, kAppendChild | kAppendKey, kName, v, &key), kOk);
    // The key still waits for its value, so a second key cannot follow. A comment is refused as
    // that value on the next line.
    EXPECT_EQ(PS_append(key, kAppendKey, kName, v, &value), kErrConsecutiveKeys);
    EXPECT_EQ(PS_append(key, 0, kComment, v, &value), kErrType);
    // Completes the pair, which is why the integer that follows finds the key taken.
    ASSERT_EQ(PS_append(key, 0, kDictionary, v, &dict), kOk);
    EXPECT_EQ(PS_append(key, 0, kInteger, v, &value), kErrKeyHasValue);
    // The top level holds a single pair, so no second key may follow the dictionary there.
    EXPECT_EQ(PS_append(dict, kAppendKey, kName, v, &value), kErrOnePair);
    // A key is a name and has no members; its value is appended after it, not inside it.
    EXPECT_EQ(PS_append(key, kAppendChild, kInteger, v, &value), kErrNotCompound);
    // A compound cannot serve as a key, even with the key flag set.
    EXPECT_EQ(PS_append(dict, kAppendChild | kAppendKey, kArray, v, &value), kErrBadKey);
    PsObj inner = 0;
    ASSERT_EQ(PS_append(dict, kAppendChild | kAppendKey, kName, v, &inner), kOk);
    PsObj array = 0;
    ASSERT_EQ(PS_append(inner, 0, kArray, v, &array), kOk);
    // Keys belong in dictionaries only, so the flag is refused inside an array.
    EXPECT_EQ(PS_append(array, kAppendChild | kAppendKey, kName, v, &value), kErrNotInDict);

    ASSERT_EQ(PS_free_tree(tree), kOk);
    // The tree is already freed, so TearDown() must not free it again. The old handles stay in use
    // below to show that a stale object and a stale tree are each refused with their own code.
    trees.clear();
    EXPECT_EQ(PS_append(array, kAppendChild, kInteger, v, &value), kErrBadObject);
    EXPECT_EQ(PS_free_tree(tree), kErrBadTree);
}

// A kind that names no object type fails quietly, in either place.
TEST_F(PsioTest, AppendingAnInvalidKindFailsWithoutText) {
    PsObj top = 0;
    const PsTree tree = new_tree(&top);
    ASSERT_NE(tree, 0u);
    PsValue v;
    v.text = "K";
    PsObj key = 0;
    ASSERT_EQ(PS_append(top, kAppendChild | kAppendKey, kName, v, &key), kOk);
    // 7 is a gap among the valid kinds, while the others lie below or above them. Each kind is
    // tried as a value and as a key; since both are refused, the key stays without a value and
    // serves the next round.
    for (int kind : {-1, 7, 11, 255}) {
        SCOPED_TRACE(kind);
        PsObj value = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(PS_append(key, 0, kind, v, &value), kErrType);
        EXPECT_EQ(PS_append(top, kAppendChild | kAppendKey, kind, v, &value), kErrType);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(value, 0);
    }
}

// Generated objects: tag 1 a name, 2 an integer, 3 a boolean, 4 a real,
// 5 a comment.
int generate_sample(void*, int32_t tag, int* kind, PsValue* value) {
    // Each tag fills just the field that belongs to its kind. An unknown tag fails, which the
    // writer turns into kErrType.
    switch (tag) {
    case 1:
        *kind = kName;
        value->text = "Gen";
        return kOk;
    case 2:
        *kind = kInteger;
        value->integer = 42;
        return kOk;
    case 3:
        *kind = kBoolean;
        value->integer = 1;
        return kOk;
    case 4:
        *kind = kReal;
        value->real = 2.5f;
        return kOk;
    case 5:
        *kind = kComment;
        value->text = "note";
        return kOk;
    default:
        return kErrType;
    }
}

// A generator may stand for a key: its object is written in the key's place
// and reads back as the key. A comment cannot be a key (its value would end
// up inside the comment's line), whether appended or generated.
TEST_F(PsioTest, GeneratorKeysAreWrittenAndReadBack) {
    PsObj top = 0;
    const PsTree tree = new_tree(&top);
    ASSERT_NE(tree, 0u);
    ASSERT_EQ(PS_set_generator(tree, generate_sample), kOk);
    PsValue v;
    v.text = "D";
    PsObj key = 0;
    PsObj dict = 0;
    ASSERT_EQ(PS_append(top, kAppendChild | kAppendKey, kName, v, &key), kOk);
    ASSERT_EQ(PS_append(key, 0, kDictionary, v, &dict), kOk);
    // Generator key, then its value.
    struct Pair {
        int key_kind;
        int32_t key_tag;
        int value_kind;
        PsValue value;
    };
    PsValue five;
    five.integer = 5;
    PsValue text;
    text.text = "v";
    PsValue real_tag;
    real_tag.integer = 4;
    const Pair pairs[] = {
        {kGenerator, 1, kInteger, five},
        {kGenerator, 2, kString, text},
        {kGenerator, 3, kGenerator, real_tag},
    };
    // The first key goes in as a child of the dictionary. After that `control` is 0 and each key
    // is appended behind the value before it, which `last` holds.
    PsObj last = dict;
    int control = kAppendChild;
    for (const Pair& p : pairs) {
        PsValue tag;
        tag.integer = p.key_tag;
        PsObj made = 0;
        ASSERT_EQ(PS_append(last, control | kAppendKey, p.key_kind, tag, &made), kOk) << p.key_tag;
        ASSERT_EQ(PS_append(made, 0, p.value_kind, p.value, &last), kOk) << p.key_tag;
        control = 0;
    }
    PsObj refused = 0;
    PsValue note;
    note.text = "note";
    // `last` is a value at this point, so a key may follow; the refusal is due to the comment kind
    // alone.
    EXPECT_EQ(PS_append(last, kAppendKey, kComment, note, &refused), kErrBadKey);
    EXPECT_EQ(refused, 0);

    // The third pair is generated on both sides: tag 3 gives the key true and tag 4 the value 2.5.
    // Of the empty lines at the end, one follows the closed dictionary and one comes from the end
    // of the whole text.
    EXPECT_EQ(written(tree), "/D \r\n<<\r\n"
                             "\t/Gen 5\r\n"
                             "\t42 (v)\r\n"
                             "\ttrue 2.5\r\n"
                             ">>\r\n\r\n\r\n");

    // Reading the text back gives ordinary objects, so the keys are now looked up by their
    // generated kinds: a name, an integer and a boolean.
    PsTree again = 0;
    ASSERT_EQ(read(memory.files["out"], &again), kOk);
    PsObj read_dict = value_of(again, "D");
    PsObj first = 0;
    int kind = 0;
    ASSERT_EQ(PS_step(read_dict, kStepChild, &kind, &first), kOk);
    struct Lookup {
        int key_kind;
        PsValue key;
        int value_kind;
    };
    PsValue gen;
    gen.text = "Gen";
    PsValue forty_two;
    forty_two.integer = 42;
    PsValue yes;
    yes.integer = 1;
    const Lookup lookups[] = {
        {kName, gen, kInteger}, {kInteger, forty_two, kString}, {kBoolean, yes, kReal}};
    for (const Lookup& l : lookups) {
        SCOPED_TRACE(l.key_kind);
        PsObj value = 0;
        ASSERT_EQ(PS_find_key(first, 0, l.key_kind, l.key, &value), kOk);
        PsValue got;
        int got_kind = -1;
        ASSERT_EQ(PS_get_value(value, 0, &got_kind, &got, nullptr), kOk);
        EXPECT_EQ(got_kind, l.value_kind);
        if (l.value_kind == kInteger) {
            EXPECT_EQ(got.integer, 5);
        } else if (l.value_kind == kString) {
            EXPECT_STREQ(got.text, "v");
        } else {
            EXPECT_FLOAT_EQ(got.real, 2.5f);
        }
    }

    // A generator key whose call-back gives a comment fails the write.
    PsValue comment_tag;
    comment_tag.integer = 5;
    PsObj comment_key = 0;
    ASSERT_EQ(PS_append(last, kAppendKey, kGenerator, comment_tag, &comment_key), kOk);
    // The key gets a proper value, so that the comment is the one fault left for the write to
    // find. The append accepts the generator, because its kind is not known until the call-back
    // runs.
    ASSERT_EQ(PS_append(comment_key, 0, kInteger, five, &last), kOk);
    PS_set_temp_write(tree, false);
    memory.files.erase("out");
    EXPECT_EQ(PS_write_file("out", 1, tree, true), kErrBadKey);
    EXPECT_EQ(memory.files["out"].find("%note"), std::string::npos);
}

// Searching for a key: a generator is a valid kind that no key read from text
// has, and an array or procedure is a compound without keys; both searches
// simply find nothing. Invalid kinds and non-compound values are refused.
TEST_F(PsioTest, FindKeySearchesAnyCompoundForAnyValidKind) {
    struct Case {
        int holder;  // kind of the value under the top-level key
        bool inside; // search from the value's first member, else from the key
        int kind;
        int code;
    };
    const Case cases[] = {
        {kDictionary, false, kName, kOk},
        {kDictionary, true, kName, kOk},
        {kDictionary, false, kGenerator, kErrNoKey},
        {kDictionary, true, kGenerator, kErrNoKey},
        {kDictionary, false, 7, kErrType},
        {kDictionary, false, 11, kErrType},
        {kDictionary, false, -1, kErrType},
        {kArray, false, kName, kErrNoKey},
        {kArray, true, kName, kErrNoKey},
        {kProcedure, false, kName, kErrNoKey},
        {kProcedure, true, kName, kErrNoKey},
        {kInteger, false, kName, kErrNotInDict},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.holder) + " kind " + std::to_string(c.kind) +
                     (c.inside ? " inside" : " from key"));
        PsObj top = 0;
        const PsTree tree = new_tree(&top);
        ASSERT_NE(tree, 0u);
        // /a holding "/a 1": a key and its value in a dictionary, two plain
        // members elsewhere.
        PsValue a;
        a.text = "a";
        PsValue one;
        one.integer = 1;
        PsObj key = 0;
        PsObj holder = 0;
        ASSERT_EQ(PS_append(top, kAppendChild | kAppendKey, kName, a, &key), kOk);
        ASSERT_EQ(PS_append(key, 0, c.holder, one, &holder), kOk);
        PsObj first = 0;
        PsObj second = 0;
        if (c.holder != kInteger) {
            // In a dictionary the first member must be marked as a key. In an array or procedure
            // the same name goes in as a plain member, so a search for /a passes over it and gives
            // kErrNoKey.
            int member_flags = c.holder == kDictionary ? kAppendKey : 0;
            ASSERT_EQ(PS_append(holder, kAppendChild | member_flags, kName, a, &first), kOk);
            ASSERT_EQ(PS_append(first, 0, kInteger, one, &second), kOk);
        }
        // The two ways to search the same members: from the first one along its siblings, or from
        // the key with kStepChild, which goes into the key's value.
        PsObj from = c.inside ? first : key;
        int flags = c.inside ? 0 : kStepChild;
        PsObj value = 0;
        EXPECT_EQ(PS_find_key(from, flags, c.kind, a, &value), c.code);
        // The result must be set exactly when the search succeeds, and stay 0 for each error.
        EXPECT_EQ(value != 0, c.code == kOk);
    }
}

// The call-back's answer names the kind written in the generator's place.
int generate_tag_as_kind(void*, int32_t tag, int* kind, PsValue* value) {
    *kind = tag;
    value->integer = 1;
    value->real = 2.5f;
    value->text = "t";
    return kOk;
}

// A generated simple value is written; a generator, an invalid kind or a
// compound (which the call-back cannot fill) fails the write.
TEST_F(PsioTest, GeneratedKindsThatCannotBeWrittenFailTheWrite) {
    struct Case {
        int kind;
        const char* member; // text written for it, or null when refused
    };
    const Case cases[] = {
        {kInteger, "1"},       {kReal, "2.5"},   {kBoolean, "true"},    {kComment, "%t"},
        {kName, "/t"},         {kString, "(t)"}, {kGenerator, nullptr}, {7, nullptr},
        {11, nullptr},         {-1, nullptr},    {kArray, nullptr},     {kDictionary, nullptr},
        {kProcedure, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        PsObj top = 0;
        const PsTree tree = new_tree(&top);
        ASSERT_NE(tree, 0u);
        ASSERT_EQ(PS_set_generator(tree, generate_tag_as_kind), kOk);
        PsValue v;
        v.text = "A";
        PsObj key = 0;
        PsObj array = 0;
        PsObj member = 0;
        ASSERT_EQ(PS_append(top, kAppendChild | kAppendKey, kName, v, &key), kOk);
        ASSERT_EQ(PS_append(key, 0, kArray, v, &array), kOk);
        PsValue tag;
        tag.integer = c.kind;
        // The generator is an array member, not a key, so a generated comment is allowed here; as
        // a key it would fail with kErrBadKey.
        ASSERT_EQ(PS_append(array, kAppendChild, kGenerator, tag, &member), kOk);
        PS_set_temp_write(tree, false);
        // Starts without text from the previous case, which could otherwise satisfy the search
        // below.
        memory.files.erase("out");
        testing::internal::CaptureStderr();
        int code = PS_write_file("out", 1, tree, true);
        std::string said = testing::internal::GetCapturedStderr();
        if (c.member) {
            EXPECT_EQ(code, kOk);
            EXPECT_EQ(said, "");
            // The array stands at level 0 and its member at level 1, hence the single tab.
            // Matching the line end as well keeps a longer value from passing as the expected one.
            EXPECT_NE(memory.files["out"].find(std::string("\t") + c.member + "\r\n"),
                      std::string::npos)
                << memory.files["out"];
        } else {
            EXPECT_EQ(code, kErrType);
            // A refused kind is also reported on the error stream, while the accepted kinds must
            // print nothing.
            EXPECT_NE(said.find("Callback returned marker"), std::string::npos) << said;
        }
    }
}

TEST_F(PsioTest, WritesTheTextLayout) {
    PsTree tree = 0;
    ASSERT_EQ(
        read("/PGB << /A 3.0 /B 1e+20 /C (a(b)\\\\\nc\r) /D [ << /E -7 >> ] /F /nm /G false >>",
             &tree),
        kOk);
    // Covers each layout rule: a whole real keeps its ".0", parentheses and backslashes are
    // escaped, and line breaks in a string become CR LF. The carriage return in the source comes
    // out as a line break too, because reading had turned it into a line feed. The dictionary
    // inside the array stands at level 2, below /D at level 1.
    EXPECT_EQ(written(tree), "/PGB \r\n<<\r\n"
                             "\t/A 3.0\r\n"
                             "\t/B 1e+20\r\n"
                             "\t/C (a\\(b\\)\\\\\r\nc\r\n)\r\n"
                             "\t/D \r\n\t[\r\n\t\t<<\r\n\t\t\t/E -7\r\n\t\t>>\r\n\r\n\t]\r\n\r\n"
                             "\t/F /nm\r\n"
                             "\t/G false\r\n"
                             ">>\r\n\r\n\r\n");
    int64_t bytes = 0;
    // The measured size must be taken with the same indentation setting as the write, since tabs
    // count as bytes.
    ASSERT_EQ(PS_measure_tree(tree, true, &bytes), kOk);
    EXPECT_EQ(static_cast<size_t>(bytes), memory.files["out"].size());

    // What was written reads back to the same text.
    PsTree again = 0;
    ASSERT_EQ(read(memory.files["out"], &again), kOk);
    EXPECT_EQ(written(again), memory.files["out"]);
}

TEST_F(PsioTest, WritingThroughATemporaryFileReplacesTheTarget) {
    PsTree tree = 0;
    ASSERT_EQ(read("/K 1", &tree), kOk);
    // Old contents that must disappear. Temporary writing is not switched off here, unlike in
    // written(), so the text goes to a file under "tmp/" and is then renamed.
    memory.files["target"] = "old";
    ASSERT_EQ(PS_write_file("target", 1, tree, false), kOk);
    EXPECT_EQ(memory.files["target"], "/K 1\r\n\r\n");
    // The two files are "in", which read() stored, and "target".
    EXPECT_EQ(memory.files.size(), 2u) << "no temporary file is left";
}

// A plain record whose members the tables below address by offset. It needs the two linked lists
// because arrays of any length are translated into chains of nodes.
struct Sample {
    int32_t number;
    float scale;
    int32_t flag;
    int32_t bits[4];
    // Room for 7 characters and the terminator.
    char name[8];
    int32_t optional;
    struct Item {
        Item* next;
        int32_t id;
    } * items;
    PsioStringNode* words;
};

// A table has no stored length; the kDsEnd entry stops the walk and must stay last.
const PsioKeyEntry kItemKeys[] = {{kDsInteger, "/Id", offsetof(Sample::Item, id), 1},
                                  {kDsEnd, nullptr, 0, 0}};
// Has no name, because the items are array elements and do not stand under a key of their own.
const PsioDictDescription kItem = {nullptr, kItemKeys, nullptr, 0, nullptr};
// The last number is the count of elements, 4 for /Bits, or for a string the size of its buffer in
// bytes. Each offset must belong to a member of the kind stated beside it.
const PsioKeyEntry kSampleKeys[] = {
    {kDsInteger, "/Number", offsetof(Sample, number), 1},
    {kDsReal, "/Scale", offsetof(Sample, scale), 1},
    {kDsBoolean, "/Flag", offsetof(Sample, flag), 1},
    {kDsIntegerArray, "/Bits", offsetof(Sample, bits), 4},
    {kDsString, "/Name", offsetof(Sample, name), 8},
    {kDsInteger | kDsOptional, "/Optional", offsetof(Sample, optional), 1},
    {kDsEnd, nullptr, 0, 0},
};
// Each entry turns an array into a linked list whose first node is stored at the given offset.
// /Items has a description for its elements; /Words has none, its elements being plain strings.
// The size is that of one node.
const PsioNestedArray kSampleArrays[] = {
    {"/Items", &kItem, nullptr, sizeof(Sample::Item), offsetof(Sample, items)},
    {"/Words", nullptr, nullptr, sizeof(PsioStringNode), offsetof(Sample, words)},
};
// The record stands under the top-level key /S. The 2 is the number of entries in kSampleArrays
// and must change with it.
const PsioDictDescription kSample = {"S", kSampleKeys, nullptr, 2, kSampleArrays};

// For records filled by a read, whose nodes come from the allocator; never for those built from
// local or static nodes. The next pointer is saved before its node is freed, and a word's text is
// a block of its own. Both lists end up null, so a zeroed record or a second call does no harm.
void free_sample(Sample& s) {
    while (s.items) {
        auto* next = s.items->next;
        std::free(s.items);
        s.items = next;
    }
    while (s.words) {
        auto* next = s.words->next;
        std::free(s.words->text);
        std::free(s.words);
        s.words = next;
    }
}

TEST_F(PsioTest, TranslationRoundTripsARecordWithLists) {
    // Built back to front, so the list runs 4, then 9. The nodes are local variables and must not
    // go to free_sample().
    Sample::Item second{nullptr, 9};
    Sample::Item first{&second, 4};
    char word[] = "gloss";
    PsioStringNode node{nullptr, word};
    Sample out{12, 0.5f, 1, {1, 2, 3, 4}, "abc", 0, &first, &node};
    PsTree tree = 0;
    // The top object is not needed here, and a null pointer for it is accepted. The tree is listed
    // by hand, since new_tree() was not used.
    ASSERT_EQ(PS_create_tree(&methods, &memory, &tree, nullptr), kOk);
    trees.push_back(tree);
    ASSERT_EQ(PS_translate(tree, &kSample, kDsWrite, &out), kOk);
    std::string text = written(tree);

    PsTree back = 0;
    ASSERT_EQ(read(text, &back), kOk);
    // Zeroed first, so that both lists start out null.
    Sample in{};
    ASSERT_EQ(PS_translate(back, &kSample, kDsRead, &in), kOk);
    EXPECT_EQ(in.number, 12);
    EXPECT_FLOAT_EQ(in.scale, 0.5f);
    EXPECT_EQ(in.bits[3], 4);
    EXPECT_STREQ(in.name, "abc");
    ASSERT_NE(in.items, nullptr);
    ASSERT_NE(in.items->next, nullptr);
    // Finding 9 in the second node shows that the list kept its order through the text.
    EXPECT_EQ(in.items->next->id, 9);
    ASSERT_NE(in.words, nullptr);
    EXPECT_STREQ(in.words->text, "gloss");
    free_sample(in);
}

TEST_F(PsioTest, TranslationChecksKindsAndCounts) {
    // The part shared by most cases. /Optional is missing from it, so the last case also shows
    // that an optional key may be absent.
    const std::string good_rest = " /Scale 1.0 /Flag true /Name (n) /Items [] /Words [] >>";
    struct Case {
        const char* name;
        std::string text;
        int code;
    };
    // Each failing case breaks one rule. In the long string, 8 characters and the terminator need
    // 9 bytes where the buffer has 8.
    const Case cases[] = {
        {"three bits", "/S << /Number 1 /Bits [1 2 3]" + good_rest, kErrTooFew},
        {"five bits", "/S << /Number 1 /Bits [1 2 3 4 5]" + good_rest, kErrTooMany},
        {"real for integer", "/S << /Number 1.5 /Bits [1 2 3 4]" + good_rest, kErrType},
        {"missing key", "/S << /Bits [1 2 3 4]" + good_rest, kErrNoKey},
        {"long string",
         "/S << /Number 1 /Bits [1 2 3 4] /Scale 1.0 /Flag true /Name (12345678) /Items [] /Words "
         "[] >>",
         kErrTooMany},
        {"all present", "/S << /Number 1 /Bits [1 2 3 4]" + good_rest, kOk},
    };
    for (const Case& c : cases) {
        PsTree tree = 0;
        ASSERT_EQ(read(c.text, &tree), kOk) << c.name;
        // Zeroed because a translation can stop halfway: free_sample() then meets either a list
        // already built or null, also after a failure.
        Sample in{};
        EXPECT_EQ(PS_translate(tree, &kSample, kDsRead, &in), c.code) << c.name;
        free_sample(in);
    }
}

// The sample record as a file holds it, and new values written over it
// (`scale` for its real).
const char* const kSampleText = "/S << /Number 1 /Scale 1.0 /Flag true /Bits [1 2 3 4] /Name (n) "
                                "/Items [ << /Id 1 >> ] /Words [ (w) ] >>";
// Returns the code of the translation. The lists have one node each, just as kSampleText has one
// item and one word. They are static and so remain valid after the function returns.
int ModifySample(PsTree tree, float scale) {
    static Sample::Item item{nullptr, 77};
    static char word[] = "matt";
    static PsioStringNode node{nullptr, word};
    Sample values{5, scale, 0, {9, 9, 9, 9}, "new", 0, &item, &node};
    return PS_translate(tree, &kSample, kDsModify, &values);
}

TEST_F(PsioTest, ModifyChangesValuesInPlace) {
    PsTree tree = 0;
    ASSERT_EQ(read(kSampleText, &tree), kOk);
    ASSERT_EQ(ModifySample(tree, 2.0f), kOk);
    Sample in{};
    // Reads the changed tree itself, with no text written in between, so this checks the
    // modification alone.
    ASSERT_EQ(PS_translate(tree, &kSample, kDsRead, &in), kOk);
    EXPECT_EQ(in.number, 5);
    EXPECT_EQ(in.bits[0], 9);
    EXPECT_STREQ(in.name, "new");
    EXPECT_EQ(in.items->id, 77);
    EXPECT_STREQ(in.words->text, "matt");
    free_sample(in);
}

// A real that is no finite number fails the write: its text would make the
// header unreadable, and any number written would be one it is not.
TEST_F(PsioTest, ANonFiniteRealFailsTheWrite) {
    for (const float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        PsTree tree = 0;
        ASSERT_EQ(read(kSampleText, &tree), kOk);
        // The translation accepts the value and stores it. The refusal comes later, when
        // write_real_text() gives -1 and the writer turns that into kErrIo.
        ASSERT_EQ(ModifySample(tree, bad), kOk);
        PS_set_temp_write(tree, false);
        EXPECT_EQ(PS_write_file("out", 1, tree, true), kErrIo);
    }
}

TEST_F(PsioTest, SafeGetRegularConvertsAndBuildsArrays) {
    PsTree tree = 0;
    ASSERT_EQ(read("/D << /i 3 /m [[1 2] [3]] /s (x) >>", &tree), kOk);
    PsObj dict = value_of(tree, "D");
    PsObj first = 0;
    int kind = 0;
    ASSERT_EQ(PS_step(dict, kStepChild, &kind, &first), kOk);
    float real = 0;
    // The stored integer 3 is converted, because a real was asked for. The function returns 1 for
    // success and 0 for failure, unlike the calls that return kOk.
    EXPECT_EQ(PS_safe_get_regular(first, 0, kReal, &real, true, "f.pgb"), 1);
    EXPECT_FLOAT_EQ(real, 3.0f);

    PsObj key = 0;
    PsObj after = 0;
    // Keys and values are siblings, so it takes two steps to get from /i past its value to the
    // next key.
    PS_step(first, 0, &kind, &after);
    PS_step(after, 0, &kind, &key); // /m
    PSArray_t array{};
    // The 2 is the depth of nesting asked for, as in [[1 2] [3]]; 0 asks for a single value.
    ASSERT_EQ(PS_safe_get_regular(key, 2, kInteger, &array, true, "f.pgb"), 1);
    ASSERT_EQ(array.count, 2);
    const PSArray_t* inner = nullptr;
    ASSERT_EQ(PS_array_nested(&array, 1, &inner), kOk);
    int32_t value = 0;
    EXPECT_EQ(PS_array_integer(inner, 0, &value), kOk);
    EXPECT_EQ(value, 3);
    testing::internal::CaptureStderr();
    // The second inner array holds just one number, so index 1 is out of range and must be
    // reported instead of read.
    EXPECT_NE(PS_array_integer(inner, 1, &value), kOk);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("range check"), std::string::npos);
    // Freed once, through the outer array; `inner` was a pointer obtained from it and is not freed
    // separately.
    EXPECT_EQ(PS_free_PSArray(&array), kOk);

    testing::internal::CaptureStdout();
    int32_t number = 0;
    // The fifth argument makes the value mandatory: a wrong kind then prints a message naming
    // file, key and both kinds. With false, the same failure below returns 0 and prints nothing.
    EXPECT_EQ(PS_safe_get_regular(key, 0, kInteger, &number, true, "f.pgb"), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "File f.pgb: key /m has value type array - should be integer"),
              std::string::npos);
    testing::internal::CaptureStdout();
    EXPECT_EQ(PS_safe_get_regular(key, 0, kInteger, &number, false, "f.pgb"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(PsioTest, SafeGetRegularGivesDictionaries) {
    PsTree tree = 0;
    ASSERT_EQ(read("/PGB << /ImageWidth 2000 /BandLayout 7 /Extra << /Bands 3 >> >>", &tree), kOk);
    // The keys of the header in order: ImageWidth, BandLayout, Extra.
    std::vector<PsObj> keys;
    int kind = 0;
    PsObj at = 0;
    ASSERT_EQ(PS_step(value_of(tree, "PGB"), kStepChild, &kind, &at), kOk);
    // The three pairs are six siblings in a row, so the even positions are the keys. A step past
    // the last value fails and ends the loop.
    for (int i = 0; i < 6; ++i) {
        if (i % 2 == 0) keys.push_back(at);
        PsObj next = 0;
        if (PS_step(at, 0, &kind, &next) != kOk) break;
        at = next;
    }
    ASSERT_EQ(keys.size(), 3u);

    PsObj extra = 0;
    // For a dictionary the result is an object handle, which the search below uses as its starting
    // point.
    ASSERT_EQ(PS_safe_get_regular(keys[2], 0, kDictionary, &extra, true, "h.pgb"), 1);
    PsValue bands;
    bands.text = "Bands";
    PsObj bandsValue = 0;
    ASSERT_EQ(PS_find_key(extra, 0, kName, bands, &bandsValue), kOk);
    PsValue got;
    ASSERT_EQ(PS_get_value(bandsValue, 0, &kind, &got, nullptr), kOk);
    EXPECT_EQ(got.integer, 3);

    // A key whose value is not a dictionary: told when mandatory, else silent.
    testing::internal::CaptureStdout();
    PsObj wrong = 0;
    EXPECT_EQ(PS_safe_get_regular(keys[1], 0, kDictionary, &wrong, true, "h.pgb"), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "File h.pgb: key /BandLayout has value type integer - should be dictionary"),
              std::string::npos);
    testing::internal::CaptureStdout();
    EXPECT_EQ(PS_safe_get_regular(keys[1], 0, kDictionary, &wrong, false, "h.pgb"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Neither failed call may have touched the result.
    EXPECT_EQ(wrong, 0u);
}

struct Source {
    std::string data;
    size_t at = 0;
    // The largest piece per read. At 3 bytes, the 7-byte end string below cannot arrive in a
    // single read.
    size_t piece = 3;
};

// Returns 0 once the data is used up, which tells the decoder that the source has ended.
int64_t source_read(void* s, char* buffer, int64_t length) {
    auto* source = static_cast<Source*>(s);
    size_t take =
        std::min({source->piece, static_cast<size_t>(length), source->data.size() - source->at});
    std::memcpy(buffer, source->data.data() + source->at, take);
    source->at += take;
    return static_cast<int64_t>(take);
}

std::string drain(SubFileDecode& decode) {
    std::string out;
    // A small buffer whose size is no multiple of the source's pieces, so the two kinds of
    // boundary fall in different places.
    char buffer[5];
    for (;;) {
        int64_t got = decode.read(buffer, sizeof(buffer));
        // An error would end the loop like the end of the data, so callers judge by the text
        // collected.
        if (got <= 0) break;
        out.append(buffer, static_cast<size_t>(got));
    }
    return out;
}

TEST(SubFile, EndOfDataStringSplitOverReadsAndSkipped) {
    Source source{"abc%%EOD%%def%%EOD%%tail"};
    // The last argument is the number of end strings to pass over. With 1, the first is delivered
    // as data and the second ends the sub-file without being delivered, so "tail" is not reached.
    SubFileDecode decode(source_read, &source, "%%EOD%%", 7, 1);
    EXPECT_EQ(drain(decode), "abc%%EOD%%def");
    Source counted{"0123456789"};
    // Without an end string, the number is a length in bytes: 4 of the 10 digits are delivered.
    SubFileDecode fixed(source_read, &counted, 4);
    EXPECT_EQ(drain(fixed), "0123");
    testing::internal::CaptureStdout();
    std::string huge(9000, 'x');
    // An end string of 9000 bytes is refused in the constructor, which prints a message. As it
    // cannot return a code, valid() tells the caller.
    SubFileDecode refused(source_read, &source, huge.data(), huge.size(), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("eod string is too long"),
              std::string::npos);
    EXPECT_FALSE(refused.valid());
}

TEST(PsioTypes, NamesAndSizes) {
    EXPECT_STREQ(PS_type_string(kDictionary), "dictionary");
    EXPECT_EQ(PS_type_size(kArray), static_cast<int>(sizeof(PSArray_t)));
    // An invalid kind has size 0 and reports nothing, whereas asking for its name prints an error.
    EXPECT_EQ(PS_type_size(7), 0);
    testing::internal::CaptureStderr();
    PS_type_string(7);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Bad type passed to PS_type_string()"),
              std::string::npos);
}

} // namespace
