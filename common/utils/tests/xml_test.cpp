/*
 * Exercises KxXmlC, a tree of named elements with properties, text and children, by building trees
 * in code, parsing them from streams and files, and comparing what is written back byte for byte.
 * Loading adds to the element read into, and saving writes a temporary file beside the target
 * before renaming it over the target. Parse failures are seen in several ways: as a return code
 * from Load, as a failed stream after the >> operator, and as reports to a listener and the log.
 * The tests fix both the exact output layout and the looser input dialect, so a change to the
 * reader or the writer has to keep the two in step.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "KxXml.h"
#include "log_capture.h"
#include "persist_temp.h"

namespace {

// Gives the tests the element's own parts.
class XmlProbe : public KxXmlC {
public:
    using KxXmlC::KxXmlC;
    const char* Name() const { return m_pObjectName; }
    // Null when the element has no text. The pointer is the element's own buffer, unlike the
    // result of GetProperty, which the caller frees with delete[].
    const char* Text() const { return m_pText; }
    static const char* Name(const KxXmlC* x) { return static_cast<const XmlProbe*>(x)->Name(); }
    static const char* Text(const KxXmlC* x) { return static_cast<const XmlProbe*>(x)->Text(); }
    using KxXmlC::ReplaceWithTemporary;
    using KxXmlC::WriteTemporary;
};

// A string stream does not translate line ends, so each CR LF in the expected strings comes from
// the element's own output.
std::string written(const KxXmlC& x) {
    std::ostringstream s;
    s << x;
    return s.str();
}

// Counts direct children; deeper levels are not entered.
int children(const KxXmlC& x) {
    int n = 0;
    for (const KxXmlC* c = x.GetFirstChild(); c; c = c->GetNext())
        ++n;
    return n;
}

// A tree shaped like a calibration file.
void build_calibration(KxXmlC& cal) {
    cal.AddProperty("m_GUID", "{6b29fc40-ca47-1067-b31d-00dd010662da}");
    cal.AddProperty("m_Name", "calpage");
    KxXmlC* laser = nullptr;
    // A failed assertion returns from this helper alone, which must therefore be void; the calling
    // test carries on with a partly built tree.
    ASSERT_EQ(cal.AddChild("Laser", &laser), 0);
    laser->AddProperty("m_dMinPower", "0.125000");
    laser->AddProperty("m_dMaxPower", "98.500000");
    KxXmlC* dot = nullptr;
    // A dotted name makes one element per part, here Geometry with Drum inside it, and hands back
    // the last one, so the property lands on Drum.
    ASSERT_EQ(cal.AddChild("Geometry.Drum", &dot), 0);
    dot->AddProperty("m_dCircumference", "1.032000");
    KxXmlC* note = nullptr;
    ASSERT_EQ(cal.AddChild("Note", &note), 0);
    // Text is set by parsing an element into the existing child. The line break after the start
    // tag is dropped on reading and put back on writing, so repeated round trips do not pile up
    // empty lines.
    std::istringstream text("<Note>\r\nmade on the bench</Note >");
    text >> *note;
}

// The layout to keep: one blank of indent per level, blanks around each equals sign, a blank
// before the closing bracket of an end tag, and text starting unindented on a line of its own.
const char kCalibrationBytes[] =
    "<Calibration m_GUID = \"{6b29fc40-ca47-1067-b31d-00dd010662da}\" m_Name = \"calpage\" >\r\n"
    " <Laser m_dMinPower = \"0.125000\" m_dMaxPower = \"98.500000\"  />\r\n"
    " <Geometry>\r\n"
    "  <Drum m_dCircumference = \"1.032000\"  />\r\n"
    " </Geometry >\r\n"
    " <Note>\r\n"
    "made on the bench</Note >\r\n"
    "</Calibration >\r\n";

TEST(Xml, CalibrationTreeSavesInTheFixedLayoutAndLoadsBackTheSame) {
    PersistTempFolder tmp;
    const std::string path = tmp.file("engine.xml");
    KxXmlC cal("Calibration");
    build_calibration(cal);
    ASSERT_EQ(cal.Save(path.c_str()), 0);
    EXPECT_EQ(PersistTempFolder::read(path), kCalibrationBytes);
    // The temporary has become the target through the rename, so a successful save leaves none
    // behind.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    KxXmlC loaded;
    ASSERT_EQ(loaded.Load(path.c_str()), 0);
    EXPECT_EQ(written(loaded), kCalibrationBytes);
    KxXmlC* drum = loaded.Find("Geometry.Drum", 1);
    ASSERT_NE(drum, nullptr);
    // Loading sets the parent links: Drum points to the very Geometry element that a search finds.
    EXPECT_EQ(drum->GetParent(), loaded.Find("Geometry", 1));
    char* value = drum->GetProperty("m_dCircumference");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "1.032000");
    // GetProperty hands over a new array, which the caller must release with delete[].
    delete[] value;
}

TEST(Xml, WritesPropertiesChildrenAndForcedLineBreaksInItsLayout) {
    KxXmlC cal("Cal");
    cal.AddProperty("g", "x");
    KxXmlC* dot = nullptr;
    ASSERT_EQ(cal.AddChild("Dot", &dot), 0);
    dot->AddProperty("a", "1");
    dot->AddProperty("b", "2");
    EXPECT_EQ(written(cal), "<Cal g = \"x\" >\r\n <Dot a = \"1\" b = \"2\"  />\r\n</Cal >\r\n");

    KxXmlC forced("F");
    forced.ForceNewlineInOutput();
    forced.AddProperty("a", "1");
    forced.AddProperty("b", "2");
    // The tag read here has no properties, yet a and b are still written below: reading into an
    // element keeps the properties it already has.
    std::istringstream("<F>\r\nsome text</F>") >> forced;
    EXPECT_EQ(written(forced), "<F\r\na = \"1\"\r\nb = \"2\"\r\n>\r\nsome text</F >\r\n");
}

TEST(Xml, AwkwardPropertyValuesSurviveTheRoundTrip) {
    // Each value meets a rule of the reader that the writer must work around. Plain trailing
    // blanks in quotes are lost on reading, for example, so they have to be written in an encoded
    // form, and the literal text &#65; must not come back as the letter A.
    const char* values[] = {
        "say \"hi\"",
        "a < b",
        "fish & chips",
        "<tag attr=\"v\"/>",
        "&amp; stays literal",
        "  leading blanks",
        "trailing blanks  ",
        "tab\there",
        "two\r\nlines",
        "&#65; &bogus; &",
        "x > y",
        "",
    };
    for (const char* v : values) {
        KxXmlC out("E");
        out.AddProperty("v", v);
        std::istringstream in(written(out));
        KxXmlC back;
        in >> back;
        ASSERT_TRUE(in) << v;
        char* got = back.GetProperty("v");
        ASSERT_NE(got, nullptr) << v;
        EXPECT_STREQ(got, v);
        delete[] got;
    }
}

TEST(Xml, TextWithMarkupCharactersRoundTrips) {
    // Leading white space of a text is skipped, so the last case gives plain. An encoded blank
    // stops that skipping: &#32; followed by a blank gives two leading blanks. Likewise an encoded
    // < starts neither an end tag nor a comment, and an unknown entity stays as it is.
    struct Case {
        const char* input; // the element as a file holds it
        const char* text;  // its text
    } cases[] = {
        {"<T>a &lt; b &amp; c &gt; d</T>", "a < b & c > d"},
        {"<T>&lt;/T> is not an end</T>", "</T> is not an end"},
        {"<T>&#32; indented\r\nsecond line</T>", "  indented\r\nsecond line"},
        {"<T>&lt;!-- not a comment --></T>", "<!-- not a comment -->"},
        {"<T>quote \" stays, &unknown; too</T>", "quote \" stays, &unknown; too"},
        {"<T>\r\n  plain</T>", "plain"},
    };
    for (const auto& c : cases) {
        XmlProbe source;
        std::istringstream in(c.input);
        in >> source;
        ASSERT_TRUE(in) << c.input;
        ASSERT_NE(source.Text(), nullptr) << c.input;
        EXPECT_STREQ(source.Text(), c.text);

        // The second pass reads what the writer made of the decoded text; a character the writer
        // left bare where it matters would change the text or break the parse.
        XmlProbe back;
        std::istringstream again(written(source));
        again >> back;
        ASSERT_TRUE(again) << c.input;
        ASSERT_NE(back.Text(), nullptr) << c.input;
        EXPECT_STREQ(back.Text(), c.text) << written(source);
    }
}

// A load adds to the element it reads into, and a file cut short gives 9204
// with the tree kept as far as it was read.
TEST(Xml, FileCutShortGives9204AndKeepsTheTreeAsFarAsItWasRead) {
    LogCapture capture;
    PersistTempFolder tmp;
    const std::string path = tmp.file("cut.xml");
    const std::string whole = kCalibrationBytes;
    // Cut 1 leaves just the opening bracket and cut 12 leaves <Calibration with nothing to end the
    // name, so the old name stays. Half of the 273 bytes is 136, within the value of m_dMaxPower;
    // Laser is already in the tree by then. Dropping the last 3 bytes removes the closing bracket
    // and CR LF of the root's end tag, which is still an error although all children were read.
    struct Case {
        size_t cut;
        const char* name;
        std::vector<std::string> children;
    } cases[] = {
        {1, "Before", {"Kept"}},
        {12, "Before", {"Kept"}},
        {whole.size() / 2, "Calibration", {"Kept", "Laser"}}, // inside the Laser tag
        {whole.size() - 3, "Calibration", {"Kept", "Laser", "Geometry", "Note"}},
    };
    for (const auto& c : cases) {
        PersistTempFolder::write(path, whole.substr(0, c.cut));
        XmlProbe x("Before");
        // The second argument may be null when the new child is not needed. Kept shows that a load
        // appends to the children already there.
        ASSERT_EQ(x.AddChild("Kept", nullptr), 0);
        EXPECT_EQ(x.Load(path.c_str()), KxErrors::e_BadlyFormedXml) << c.cut;
        EXPECT_STREQ(x.Name(), c.name) << c.cut;
        std::vector<std::string> children;
        for (KxXmlC* child = x.GetFirstChild(); child; child = child->GetNext()) {
            std::ostringstream name;
            child->GetObjectName(name);
            // Going through c_str() ends the name at the first zero byte, should the stream hold
            // one.
            children.push_back(name.str().c_str());
        }
        EXPECT_EQ(children, c.children) << c.cut;
    }
}

TEST(Xml, LoadResults) {
    LogCapture capture;
    PersistTempFolder tmp;
    struct Case {
        // Input that ends before any element has opened counts as empty, not as an error. Once an
        // element is open, its end tag is required.
        const char* content;
        KxErrors::KxErrorT result;
    } cases[] = {
        {"", KxErrors::e_NoError},
        {"  \r\n <!-- only a comment -->\r\n", KxErrors::e_NoError},
        {"<!-- a comment cut", KxErrors::e_NoError},           // the end of the input
        {"<a><!-- a comment cut", KxErrors::e_BadlyFormedXml}, // cut off inside an element
        {"text before", KxErrors::e_BadlyFormedXml},
        {"<a x = \"1\"", KxErrors::e_BadlyFormedXml},
        {"<a><b></a>", KxErrors::e_BadlyFormedXml},
        {"<a/>", KxErrors::e_NoError},
        {"< a >x</a >", KxErrors::e_NoError},
        {"<a>x</ a >", KxErrors::e_BadlyFormedXml}, // blanks after the slash end nothing
    };
    const std::string path = tmp.file("case.xml");
    for (const auto& c : cases) {
        PersistTempFolder::write(path, c.content);
        // A fresh element for each case, since a load would add to what the case before had left.
        XmlProbe x;
        EXPECT_EQ(x.Load(path.c_str()), c.result) << c.content;
    }
    XmlProbe x;
    EXPECT_EQ(x.Load(tmp.file("missing.xml").c_str()), KxErrors::e_UnableToFindFile);
    EXPECT_EQ(x.Load(nullptr), KxErrors::e_UnableToFindFile);
}

TEST(Xml, CrashBetweenWritingAndRenamingLeavesTheOldFile) {
    PersistTempFolder tmp;
    const std::string path = tmp.file("cal.xml");
    XmlProbe old("Old");
    ASSERT_EQ(old.Save(path.c_str()), 0);
    const std::string before = PersistTempFolder::read(path);

    XmlProbe fresh("Fresh");
    std::string temporary;
    // Does the first half of a save: the new content is on disk under the name returned in
    // temporary, and the target is not yet touched.
    ASSERT_EQ(fresh.WriteTemporary(path.c_str(), temporary), 0);
    // The process dies here: the rename never happens.
    EXPECT_EQ(PersistTempFolder::read(path), before);
    XmlProbe loaded;
    ASSERT_EQ(loaded.Load(path.c_str()), 0);
    EXPECT_STREQ(loaded.Name(), "Old");

    // The next save replaces both.
    ASSERT_EQ(fresh.Save(path.c_str()), 0);
    XmlProbe again;
    ASSERT_EQ(again.Load(path.c_str()), 0);
    EXPECT_STREQ(again.Name(), "Fresh");
    // The later save used up the leftover file as well, so an interrupted save needs no cleaning
    // up by hand.
    EXPECT_FALSE(std::filesystem::exists(temporary));
}

TEST(Xml, SaveOverReadOnlyFileKeepsItAndTheTemporary) {
    PersistTempFolder tmp;
    const std::string path = tmp.file("ro.xml");
    XmlProbe old("Old");
    ASSERT_EQ(old.Save(path.c_str()), 0);
    // On POSIX systems a rename asks for write permission on the folder, not on the file it
    // replaces. Read-only protection therefore cannot be left to the rename; the save has to
    // refuse with 2019 itself.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read);
    XmlProbe fresh("Fresh");
    EXPECT_EQ(fresh.Save(path.c_str()), KxErrors::KxErrorT(2019));
    XmlProbe loaded;
    ASSERT_EQ(loaded.Load(path.c_str()), 0);
    EXPECT_STREQ(loaded.Name(), "Old");
    // The refused save leaves its temporary in place, so the new content is still on disk.
    EXPECT_TRUE(std::filesystem::exists(path + ".tmp"));
    // With no folder to create a file in, the result is 1001 instead of 2019.
    EXPECT_EQ(fresh.Save(tmp.file("no/such/folder.xml").c_str()), KxErrors::KxErrorT(1001));
}

TEST(Xml, ParsingFollowsTheDialect) {
    { // Two empty children on one line, written back on four lines.
        XmlProbe a;
        std::istringstream in("<a><b/><b /></a>");
        in >> a;
        ASSERT_TRUE(in);
        EXPECT_EQ(children(a), 2);
        EXPECT_EQ(a.Text(), nullptr);
        // An element without properties closes with one blank before the slash; one with
        // properties has two, as in the calibration layout.
        EXPECT_EQ(written(a), "<a>\r\n <b />\r\n <b />\r\n</a >\r\n");
    }
    { // A comment inside content, before a child, becomes text.
        XmlProbe a;
        std::istringstream in("<a>\n  <!-- note --> <b/>\n</a>");
        in >> a;
        ASSERT_TRUE(in);
        ASSERT_NE(a.Text(), nullptr);
        // The line break and blanks before the comment are skipped. The blank before the child and
        // the line break after it are kept, and the pieces on both sides of the child join into
        // one text.
        EXPECT_STREQ(a.Text(), "<!-- note --> \n");
        EXPECT_EQ(children(a), 1);
    }
    { // Quoted values keep leading blanks, lose trailing ones; all blank is empty.
        XmlProbe a;
        std::istringstream in("<a x=\" p q \" y = \"   \" z=plain w=\"1\" x=\"again\"/>");
        in >> a;
        ASSERT_TRUE(in);
        // A repeated property replaces the value but keeps its first place: x is written first,
        // with again. Values without quotes are accepted and come out quoted.
        EXPECT_EQ(written(a), "<a x = \"again\" y = \"\" z = \"plain\" w = \"1\"  />\r\n");
        std::istringstream in2("<a v=\" a b \"/>");
        XmlProbe b;
        in2 >> b;
        char* v = b.GetProperty("v");
        EXPECT_STREQ(v, " a b");
        delete[] v;
    }
    { // Every end tag form closes its element.
        const char* forms[] = {"<e>t</e>", "<e>t</e   >", "<e>t< /e>", "<e>t</e\n>"};
        for (const char* f : forms) {
            XmlProbe e;
            std::istringstream in(f);
            in >> e;
            EXPECT_TRUE(in) << f;
            EXPECT_STREQ(e.Text(), "t") << f;
        }
        // Tight tags take no blank after '<'.
        XmlProbe loose, tight(nullptr, 1);
        std::istringstream in1("< e/>"), in2("< e/>");
        in1 >> loose;
        // The second constructor argument, 1, asks for tight tags; the same input then yields no
        // element name.
        in2 >> tight;
        EXPECT_STREQ(loose.Name(), "e");
        EXPECT_STREQ(tight.Name(), "");
    }
}

TEST(Xml, ParseErrorsReachTheListenerWithTheirPlace) {
    // Stores each report as its own string, so the checks do not depend on how long the text
    // passed in lives.
    struct Listener : KxXmlC::ErrorListenerC {
        void NotifyXmlError(KxErrors::KxErrorT code, const char* text) override {
            codes.push_back(code);
            messages.push_back(text);
        }
        std::vector<KxErrors::KxErrorT> codes;
        std::vector<std::string> messages;
    } listener;
    LogCapture capture;
    KxXmlC x(nullptr, 0, &listener);
    std::istringstream in("<a>\n<b>\n<c>\nhere & there\n");
    in >> x;
    EXPECT_TRUE(in.fail());
    // Three elements are still open when the input ends, yet there is one report, not one for each
    // level.
    ASSERT_EQ(listener.codes.size(), 1u);
    EXPECT_EQ(listener.codes[0], KxErrors::e_BadlyFormedXml);
    const std::string& m = listener.messages[0];
    EXPECT_NE(m.find("ERROR:Error: badly formed XML: 9204, at line: 4, offset:1"),
              std::string::npos)
        << m;
    // A search backwards from position 0 can match at the very start alone, so this tests that the
    // message begins with the input line the error refers to.
    EXPECT_EQ(m.rfind("\nhere & there\n\n", 0), 0u) << m;
    EXPECT_TRUE(LogCapture::Contains("KxXmlC::FromStream(): "));
}

TEST(Xml, DeepNestingIsRefused) {
    std::string deep;
    for (unsigned i = 0; i < KxXmlC::kMaxDepth + 5; ++i)
        deep += "<d>";
    std::istringstream in(deep);
    KxXmlC x;
    in >> x;
    EXPECT_TRUE(in.fail());
}

TEST(Xml, LargeInputIsRead) {
    // No size limit: a document of more than 64 MB (one long value) loads.
    const std::size_t length = 65u * 1024u * 1024u;
    std::string big = "<big v=\"";
    // 65 times 1,048,576 makes a value of 68,157,440 characters.
    big.append(length, 'a');
    big += "\"><x /></big>";
    std::istringstream in(big);
    big.clear();
    KxXmlC x;
    EXPECT_EQ(x.FromStream(in), 0);
    // The child stands after the long value, so finding it shows that parsing went on past the
    // value.
    EXPECT_NE(x.Find("x", 1), nullptr);
    char* value = x.GetProperty("v");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::strlen(value), length);
    delete[] value;
}

TEST(Xml, TreeOperations) {
    KxXmlC root("x");
    KxXmlC* c = nullptr;
    ASSERT_EQ(root.AddChild("a.b.c", &c), 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(written(root), "<x>\r\n <a>\r\n  <b>\r\n   <c />\r\n  </b >\r\n </a >\r\n</x >\r\n");
    KxXmlC* y = nullptr;
    // The existing a is reused. The check after RemoveChild relies on this: a second a would leave
    // the root with a child.
    ASSERT_EQ(root.AddChild("a.y", &y), 0);
    // The parts of a dotted name need not be parent and child: y lies under a, yet x.y finds it
    // from the root.
    EXPECT_EQ(root.Find("x.y", 1), y);
    // With 0 the search does not go down the tree, and y is not a direct child of the root.
    EXPECT_EQ(root.Find("y", 0), nullptr);
    EXPECT_EQ(root.Find("c", 1), c);
    EXPECT_EQ(root.Find("c", 1, c), c) << "only the element searched from is excluded";
    EXPECT_EQ(c->Find("c", 1, c), nullptr);
    EXPECT_EQ(root.AddChild(nullptr, &c), KxErrors::e_BadCommandLineArguments);
    // A refused AddChild sets the caller's pointer to null, so c no longer refers to the element
    // made above, which is still in the tree.
    EXPECT_EQ(c, nullptr);

    EXPECT_EQ(root.GetProperty("none"), nullptr);
    std::ostringstream os;
    // The pointer form reports a missing property as null, the stream form as 2007.
    EXPECT_EQ(root.GetProperty("none", os), KxErrors::KxErrorT(2007));

    KxXmlC* a = root.Find("a", 1);
    KxXmlC stranger("s");
    {
        LogCapture capture;
        // An element that is not a child is refused and the tree stays as it was.
        EXPECT_EQ(root.RemoveChild(&stranger, 0), KxErrors::e_BadCommandLineArguments);
    }
    EXPECT_EQ(root.RemoveChild(a, 1), 0);
    EXPECT_EQ(root.GetFirstChild(), nullptr);

    // Parent links come from parsing; FindAbove climbs them.
    XmlProbe parsed;
    std::istringstream in("<r><p><q/></p><s/></r>");
    in >> parsed;
    KxXmlC* q = parsed.Find("q", 1);
    ASSERT_NE(q, nullptr);
    // s is not an ancestor of q but a child of r, so the climb also looks at the children of the
    // elements it passes.
    EXPECT_EQ(q->FindAbove("s"), parsed.Find("s", 1));
    // With null as the child, an element takes itself out of its parent, which needs the parent
    // link set by parsing.
    EXPECT_EQ(q->RemoveChild(nullptr, 1), 0);
    EXPECT_EQ(parsed.Find("q", 1), nullptr);

    KxXmlC copy(parsed);
    EXPECT_EQ(written(copy), written(parsed));
    // The copy has child objects of its own, so changing one tree does not affect the other.
    EXPECT_NE(copy.GetFirstChild(), parsed.GetFirstChild());
}

TEST(Xml, ElementWithoutNameIsNotWritten) {
    LogCapture capture;
    KxXmlC unnamed;
    std::ostringstream os;
    os << unnamed;
    EXPECT_TRUE(os.fail());
    // The name is checked before anything is written, so a refused element leaves no partial tag
    // in the output.
    EXPECT_EQ(os.str(), "");
    EXPECT_TRUE(LogCapture::Contains("m_pObjectName is NULL: object invalid"));
    KxXmlC empty("");
    EXPECT_EQ(empty.ToStream(os, 0), KxErrors::KxErrorT(2100));
}

} // namespace
