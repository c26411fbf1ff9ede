/*
 * Writes the HTML of two pages, the queue monitor and the page that picks a queue to move a job
 * to, through a PageWriter callback. RenderMainPage and RenderMovePage refresh the CWorld, then
 * walk its queues and, for the monitor, the jobs of each queue. The pieces go through Write and
 * Fmt, where "%" is special, so outside text enters as arguments, escaped for HTML, script or URL.
 * ParseViewQuery supplies the scroll offsets and refresh choice for the monitor's closing script.
 * Queues are addressed by their index in world.queues, both in links and in a job's `queue`.
 */
#include "ostrel/Views.h"

#include <sys/stat.h>

#include <initializer_list>

#include "ostrel/Tokenizer.h"
#include "ostrel/Utf8.h"
#include "ostrel/VuVuzi.h"
#include "platform/clock.h"

namespace ostrel {

namespace {

// Bounds both walks: indexes 0 to 1000 of the queues and of the jobs are looked at, the rest are
// left off the page.
constexpr std::size_t kMaxWalk = 1001;

// One argument of a template: a text for "%s" or a number for "%d".
struct Arg {
    // Being implicit, the constructors let one braced list mix numbers and texts; the pointer form
    // needs a non-null text.
    Arg(int n) : number(n), isText(false) {}
    Arg(std::u16string s) : text(std::move(s)) {}
    Arg(const char16_t* s) : text(s) {}
    std::u16string text;
    long number = 0;
    bool isText = true;
};

// printf-style: "%s", "%d", "%%".
std::u16string Fmt(std::u16string_view t, std::initializer_list<Arg> args = {}) {
    std::u16string out;
    auto next = args.begin();
    // One pass over the template: argument text is copied out without being scanned, so a "%"
    // inside a value survives. A "%" at the very end is copied as it is, while an unknown letter,
    // or a placeholder with no argument left, disappears together with its "%".
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i] != u'%' || i + 1 >= t.size()) {
            out += t[i];
            continue;
        }
        const char16_t k = t[++i];
        if (k == u'%') {
            out += u'%';
        } else if ((k == u's' || k == u'd') && next != args.end()) {
            // The argument's own kind decides, not the letter, so "%d" with a text prints the
            // text.
            if (next->isText) {
                out += next->text;
            } else {
                const std::string n = std::to_string(next->number);
                out.append(n.begin(), n.end());
            }
            ++next;
        }
    }
    return out;
}

// An empty writer makes this a no-op. The text is a template even without arguments, so a literal
// percent sign must be written "%%".
void Write(const PageWriter& page, std::u16string_view t, std::initializer_list<Arg> args = {}) {
    if (page) page(Fmt(t, args));
}

std::u16string Hex4(char16_t c) {
    static const char16_t digits[] = u"0123456789ABCDEF";
    std::u16string s = u"\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        s += digits[(c >> shift) & 0xF];
    return s;
}

// The pointers lead to string literals and stay valid for the whole run.
struct StateLook {
    const char16_t* text;
    const char16_t* picture;
    const char16_t* rowClass;
};

// Pictures and the style sheet are named from the site root, so that the
// move page, under /ostrelviewercontrol/, shows them too.
StateLook JobState(int state) {
    static const StateLook table[] = {
        {u"waiting", u"/ostrelimages/job.gif", u"OstrelJobStyle"},
        {u"suspended", u"/ostrelimages/jobsuspended.gif", u"OstrelJobSuspendedStyle"},
        {u"active", u"/ostrelimages/jobactive.gif", u"OstrelJobActiveStyle"},
        {u"died", u"/ostrelimages/jobdied.gif", u"OstrelJobSuspendedStyle"},
        {u"ok", u"/ostrelimages/jobcompleted.gif", u"OstrelJobStyle"},
        {u"error", u"/ostrelimages/joberror.gif", u"OstrelJobErrorStyle"},
        {u"aborted", u"/ostrelimages/jobaborted.gif", u"OstrelJobStyle"},
        {u"suspended", u"/ostrelimages/jobsuspended.gif", u"OstrelJobSuspendedStyle"},
        {u"NewFile;Waiting to settle", u"/ostrelimages/job.gif", u"OstrelJobSettlingStyle"},
        {u"moving", u"/ostrelimages/job.gif", u"OstrelJobMovingOutStyle"},
        {u"moving", u"/ostrelimages/job.gif", u"OstrelJobMovingOutStyle"},
        {u" ", u"/ostrelimages/job.gif", u"OstrelJobStyle"},
        {u" ", u"/ostrelimages/job.gif", u"OstrelJobStyle"},
    };
    // The table's 13 rows answer to states 0 to 12, so a new row needs this bound moved with it.
    if (state >= 0 && state <= 12) return table[state];
    return {u"???", u"/ostrelimages/job.gif", u"OstrelJobStyle"};
}

const char16_t* PriorityText(int priority) {
    static const char16_t* const texts[] = {u"Highest",      u"High", u"Above Normal", u"Normal",
                                            u"Below Normal", u"Low",  u"Lowest"};
    // Priorities count from 1: 1 is texts[0], "Highest", and 4 is texts[3], "Normal".
    return priority >= 1 && priority <= 7 ? texts[priority - 1] : u"???";
}

const char16_t* QueueClass(const QueueItem& q) {
    return q.suspended == 1 ? u"OstrelTargetSuspendedStyle" : u"OstrelTargetStyle";
}

const char16_t* StateMarker(const QueueItem& q) {
    return q.suspended == 1 ? u"/ostrelimages/suspendedcone.gif"
                            : u"/ostrelimages/runningblank.gif";
}

// A value set into a template that is formatted again: "%" kept as it is.
std::u16string Doubled(const std::u16string& s) {
    std::u16string out;
    for (char16_t c : s) {
        out += c;
        if (c == u'%') out += u'%';
    }
    return out;
}

// A folder as links carry it: "\" written as "/".
std::u16string SlashFolder(const std::u16string& folder) {
    std::u16string out = folder;
    for (char16_t& c : out)
        if (c == u'\\') c = u'/';
    return out;
}

bool IsFile(const std::string& path) {
    struct stat st {};
    // A failed stat counts as no file, and so does a folder, since S_ISREG wants a regular file.
    return ::stat(ResolveNoCase(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Leaves BODY open; the page functions close it with their last write. The main page asks for the
// scripts, the move page does not.
void PageHead(const PageWriter& page, bool scripts) {
    Write(page, u"<HEAD>\r\n");
    Write(page, u"<META HTTP-EQUIV=\"The JavaScript Source\" CONTENT = \"no-cache\">");
    // The style sheet from the site root (see JobState).
    Write(page, u"<link rel=\"stylesheet\" type=\"text/css\" "
                u"\t\t\t\t\t\t\t\thref=\"/ostrelstyles.css\" \t\t\t\t\t\t\t\ttitle=\"Ostrel "
                u"monitor\">\r\n");
    if (scripts) {
        Write(page, u"<SCRIPT LANGUAGE=\"javascript\" "
                    u"SRC=\"./ClientJava/controlpopuplinks.js\"></SCRIPT>\r\n");
        Write(page, u"<SCRIPT LANGUAGE=\"javascript\" SRC=\"Ostrelupdate.js\"></SCRIPT>\r\n");
    }
    Write(page, u"</HEAD>\r\n");
    Write(page, u"<BODY  ID=\"DocumentBody\" bgcolor=\"#C8C8C8\">\r\n");
}

void NoQueues(const CWorld& world, const PageWriter& page) {
    // The path is UTF-8, as every 8-bit text here.
    const std::u16string path = Utf16(world.queuesPath);
    Write(page,
          u"There are no Ostrel targets in: %s or file access denied, restart Ostrel and "
          u"server.\r\n",
          {HtmlEscape(path)});
}

// The start of a queue's table: its cell template holds one "%s" for a width.
std::u16string QueueTableStart(const PageWriter& page, const QueueItem& q) {
    Write(page, u"<table border=0 cellspacing=0 cellpadding=0 height=17 >\r\n");
    // The doubled "%%s" comes out of this first formatting as "%s", so the caller gets a cell
    // whose id is fixed and whose width each later Write fills in.
    const std::u16string cell = Fmt(u"<td id=\"%s\" width=\"%%s\">\r\n", {QueueClass(q)});
    Write(page, u"<tr>\r\n");
    // This first cell stays open for the caller's picture. The width goes in as an argument, so
    // its percent sign needs no doubling.
    Write(page, u"<td width=\"%s\">", {u"1%"});
    return cell;
}

// Ends the row and table that QueueTableStart opened, so the two calls belong together, with the
// same queue; `cell` is the template that call returned.
void QueueTableEnd(const PageWriter& page, const QueueItem& q, const std::u16string& cell) {
    Write(page, cell, {u"30%"});
    Write(page, u"%s\r\n", {HtmlEscape(q.folder)});
    Write(page, u"</td>\r\n");
    Write(page, cell, {u"30%"});
    Write(page, u"%s\r\n", {u"<BR>"});
    Write(page, u"</td>\r\n");
    Write(page, u"<td id=\"%s\">", {QueueClass(q)});
    Write(page, u"<BR>\r\n");
    Write(page, u"</td>\r\n");
    Write(page, u"</tr>\r\n");
    Write(page, u"</TABLE>\r\n");
}

} // namespace

// One pass over the source, so the "&" of an entity just written is not escaped again. Both quote
// marks are covered, which lets the result stand in text and in attributes quoted either way.
std::u16string HtmlEscape(std::u16string_view text) {
    std::u16string out;
    for (char16_t c : text) {
        switch (c) {
        case u'&':
            out += u"&amp;";
            break;
        case u'<':
            out += u"&lt;";
            break;
        case u'>':
            out += u"&gt;";
            break;
        case u'"':
            out += u"&quot;";
            break;
        case u'\'':
            out += u"&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::u16string ScriptEscape(std::u16string_view text) {
    std::u16string out;
    for (char16_t c : text) {
        if (c == u'\\' || c == u'\'' || c == u'"' || c == u'<' || c == u'>' || c == u'&' ||
            c < 0x20 || c == 0x2028 || c == 0x2029)
            out += Hex4(c);
        else
            out += c;
    }
    return out;
}

// Works on the UTF-8 bytes, not on the UTF-16 units, so U+00E9 becomes %C3%A9. "/" and ":" are
// kept so that a path keeps its shape; quotes, "&" and "%" are coded, so a value can neither end a
// quoted link nor start a new parameter.
std::u16string UrlEscape(std::u16string_view text) {
    static const char digits[] = "0123456789ABCDEF";
    std::u16string out;
    for (unsigned char b : Utf8(text)) {
        const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                          (b >= '0' && b <= '9') || b == '-' || b == '_' || b == '.' || b == '~' ||
                          b == '/' || b == ':';
        if (keep) {
            out += char16_t(b);
        } else {
            out += u'%';
            out += char16_t(digits[b >> 4]);
            out += char16_t(digits[b & 0xF]);
        }
    }
    return out;
}

void ParseViewQuery(std::u16string_view query, ViewQuery& result) {
    // An empty query leaves the fields as the caller set them, `rest` included.
    if (query.empty()) return;
    auto equalsNoCase = [](std::u16string_view a, std::u16string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            // Folds ASCII alone, which also keeps std::tolower within the values it accepts.
            const char16_t x = a[i] < 0x80 ? char16_t(std::tolower(a[i])) : a[i];
            const char16_t y = b[i] < 0x80 ? char16_t(std::tolower(b[i])) : b[i];
            if (x != y) return false;
        }
        return true;
    };
    auto number = [](const std::u16string& s) {
        long long v = 0;
        std::size_t i = 0;
        const bool negative = !s.empty() && s[0] == u'-';
        if (negative || (!s.empty() && s[0] == u'+')) i = 1;
        // Reading ends at the first character that is no digit, so "12px" gives 12 and a text
        // without digits gives 0. Once v reaches 0x100000000 further digits are passed over, which
        // rules out overflow before the cast to 32 bits.
        for (; i < s.size() && s[i] >= u'0' && s[i] <= u'9'; ++i)
            if (v < 0x100000000LL) v = v * 10 + (s[i] - u'0');
        return static_cast<int>(static_cast<int32_t>(negative ? -v : v));
    };
    // "?", "=" and ";" all separate alike, so keys and values simply alternate:
    // "RefreshType=Manual;offsetx=10" yields two pairs. A key without a value ends the loop, as
    // does the empty token after a trailing ";".
    Tokenizer t{std::u16string(query), u"?=;", Tokenizer::CharacterSet};
    for (;;) {
        auto key = t.Next();
        if (!key) break;
        auto value = t.Next();
        if (!value) break;
        // Only the first six characters of the value count, and anything but Manual there turns
        // the refresh on.
        if (equalsNoCase(*key, u"RefreshType"))
            result.autoRefresh = equalsNoCase(value->substr(0, 6), u"Manual") ? 0 : 1;
        else if (equalsNoCase(*key, u"offsetx"))
            result.offsetx = number(*value);
        else if (equalsNoCase(*key, u"offsety"))
            result.offsety = number(*value);
    }
    // `rest` becomes the query with the offset fields cut out, each up to and including its ";".
    // In "offsetx=5;RefreshType=Auto;offsety=7" the first cut ends before index 10, the last field
    // has no ";" and ends the loop, and "RefreshType=Auto;" remains.
    std::u16string rest;
    std::size_t at = 0;
    for (;;) {
        const std::size_t x = query.find(u"offsetx", at), y = query.find(u"offsety", at);
        // npos is the largest value, so min gives the nearer key, and npos only when neither is
        // left.
        const std::size_t key = std::min(x, y);
        if (key == std::u16string_view::npos) {
            rest.append(query.substr(at));
            break;
        }
        rest.append(query.substr(at, key - at));
        const std::size_t semi = query.find(u';', key);
        if (semi == std::u16string_view::npos) break;
        at = semi + 1;
    }
    result.rest = std::move(rest);
}

// Type 101 has fixed pictures. Other queues get a file from the Workflow folder when one is found,
// whatever their suspended state, and the plain target pictures otherwise. The result is a URL
// that the callers still escape for HTML.
std::u16string QueueImage(const CWorld& world, const QueueItem& q) {
    if (q.type == 101)
        return q.suspended == 1 ? u"/ostrelimages/loadbalsuspended.gif"
                                : u"/ostrelimages/loadbal.gif";
    // Mend: a picture text shorter than four characters names no file
    // (cutting four characters would go before its start).
    if (q.picture.size() >= 4) {
        std::u16string name = q.picture.substr(0, q.picture.size() - 4);
        // Folders in front of the name are dropped, whichever slash they use, so the lookup stays
        // directly within the Workflow folder.
        const std::size_t slash = name.find_last_of(u"\\/");
        if (slash != std::u16string::npos) name = name.substr(slash + 1);
        const std::string folder = Utf8(world.workflowFolder) + "Workflow/";
        // The order is a preference: the first suffix with a file wins. The test uses the path on
        // disk, the answer the path on the site.
        for (const char16_t* suffix : {u"JPG", u"GIF", u"BMP"}) {
            if (IsFile(folder + Utf8(name + suffix)))
                return u"/Workflow/Workflow/" + UrlEscape(name + suffix);
        }
    }
    return q.suspended == 1 ? u"/ostrelimages/targetsuspended.gif" : u"/ostrelimages/target.gif";
}

// `n` must be the index of `q` in world.queues, since the links carry it as TaskID. Picture,
// marker and name link to the opposite of the present state: resume for a suspended queue, suspend
// for any other. Without the interactive flag the same cells are written with no links.
void RenderQueueHeader(const CWorld& world, const PageWriter& page, const ViewFlags& flags,
                       const QueueItem& q, int n) {
    const std::u16string cell = QueueTableStart(page, q);
    const std::u16string picture = HtmlEscape(QueueImage(world, q));
    const std::u16string marker = StateMarker(q);
    if (!flags.interactive()) {
        Write(page,
              u"<img src=\"%s\" width=32 height=32><td width =1%%><img src=\"%s\" border=0 "
              u"width=16 height=17></td>\r\n",
              {picture, marker});
    } else if (q.suspended == 1) {
        Write(
            page,
            u"<a href='./ostrelviewercontrol/ostrelviewercontrol.asp?ctrl=ResumeTask&TaskID=%d'>"
            u"<img src=\"%s\" alt=\"Resume Queue\" border=0 width=32 height=32>  </a><td width "
            u"=1%%><a "
            u"href='./ostrelviewercontrol/ostrelviewercontrol.asp?ctrl=ResumeTask&TaskID=%d'><img "
            u"src=\"%s\" alt=\"Resume Queue\" border=0 width=16 height=17></td></a>\r\n",
            {n, picture, n, marker});
    } else {
        Write(
            page,
            u"<a "
            u"href='./ostrelviewercontrol/ostrelviewercontrol.asp?ctrl=SuspendTask&TaskID=%d'><img "
            u"src=\"%s\" alt=\"Suspend Queue\" border=0 width=32 height=32></a><td width "
            u"=1%%><a "
            u"href='./ostrelviewercontrol/ostrelviewercontrol.asp?ctrl=SuspendTask&TaskID=%d'><img "
            u"src=\"%s\" alt=\"Suspend Queue\" border=0 width=16 height=17></td></a>\r\n",
            {n, picture, n, marker});
    }
    Write(page, u"</td>\r\n");
    Write(page, cell, {u"30%"});
    const std::u16string name = HtmlEscape(q.name);
    if (!flags.interactive())
        Write(page, u"%s\r\n", {name});
    else if (q.suspended == 1)
        Write(page,
              u"<a href='./ostrelviewercontrol/ostrelviewercontrol.asp?ctrl=ResumeTask&TaskID=%d' "
              u"title=\"Resume Queue\">%s</a>\r\n",
              {n, name});
    else
        Write(page,
              u"<a href='./ostrelviewercontrol/ostrelviewercontrol.asp?ctrl=SuspendTask&TaskID=%d' "
              u"title=\"Suspend Queue\">%s</a>\r\n",
              {n, name});
    Write(page, u"</td>\r\n");
    QueueTableEnd(page, q, cell);
}

void RenderJobRow(const CWorld& world, const PageWriter& page, const ViewFlags& flags,
                  const QueueItem& q, const JobItem& job, bool firstRow) {
    const StateLook look = JobState(job.state);
    const std::u16string rowClass = look.rowClass;
    // Formatted twice: here for class and title, then by each Write for the width. A file named
    // 50%.txt is put in as 50%%.txt, which the second pass turns back. Rows after the first carry
    // no width, and there Fmt ignores the width argument that Write still passes.
    const std::u16string cell =
        Fmt(firstRow ? u"<td id=\"%s\" title=\"%s\\%s\" width=\"%%s\">\r\n"
                     : u"<td id=\"%s\" title=\"%s\\%s\">\r\n",
            {rowClass, Doubled(HtmlEscape(q.folder)), Doubled(HtmlEscape(job.fileName))});
    // Backslashes are turned into "/" before the coding, because UrlEscape keeps "/" but would
    // make %5C of a backslash.
    const std::u16string folderLink = UrlEscape(SlashFolder(q.folder));
    const std::u16string fileLink = UrlEscape(job.fileName);
    Write(page, u"<tr id=\"%s\">\r\n", {rowClass});
    Write(page, cell, {u"10%"});
    Write(page, u" \r\n");
    Write(page, u"</td>\r\n");
    Write(page, cell, {u"10%"});
    const std::u16string viewLink =
        u"<a href='./ostrelViewercontrol/"
        u"ostrelViewercontrolView.asp?ctrl=ViewFile&JobID=%d&filepath=%s&Ostrelfile=%s'>%d</a>\r\n";
    // Three forms: with neither flag a picture and a plain number, with fileLinks alone the number
    // as a view link, and with interactiveView a picture that also acts on the job.
    if (!flags.interactiveView && !flags.fileLinks) {
        Write(page, u"<img src=\"%s\" width=16 height=17>%d\r\n", {look.picture, job.number});
    } else if (!flags.interactiveView) {
        // The two templates are joined, so the arguments follow the joined order: picture, then
        // JobID, folder, file and the number shown.
        Write(page, u"<img src=\"%s\" width=16 height=17> " + viewLink,
              {look.picture, job.number, folderLink, fileLink, job.number});
    } else {
        // States 1 and 7 are the ones shown as suspended. States 3 to 6 (died, ok, error, aborted)
        // resume in workflow mode and are requeued otherwise; whatever is left, unknown states
        // included, offers suspend.
        const bool resume = job.state == 1 || job.state == 7 ||
                            (job.state >= 3 && job.state <= 6 && world.workflowMode);
        if (resume)
            Write(
                page,
                u"<a href='./ostrelviewercontrol/ostrelviewercontrol.asp?ctrl=ResumeFile&JobID=%d'>"
                u"<img src=\"%s\" border=0 alt=\"Resume\" width=16 height=17></a>\r\n",
                {job.number, look.picture});
        else if (job.state >= 3 && job.state <= 6)
            Write(page,
                  u"<a "
                  u"href='./ostrelviewercontrol/ostrelviewercontrol.asp?ctrl=RequeueFile&JobID=%d'>"
                  u"<img src=\"%s\" border=0 alt=\"Requeue\" width=16 height=17></a>\r\n",
                  {job.number, look.picture});
        else
            Write(page,
                  u"<a "
                  u"href='./ostrelviewercontrol/ostrelviewercontrol.asp?ctrl=SuspendFile&JobID=%d'>"
                  u"<img src=\"%s\" border=0 alt=\"Suspend\" width=16 height=17></a>\r\n",
                  {job.number, look.picture});
        // The values sit in a script string inside an HTML attribute. The browser undoes the HTML
        // escaping first and hands the result to the script engine, so ScriptEscape has to be
        // applied before HtmlEscape. The folder goes in without URL coding, the file name with it.
        if (!flags.fileLinks)
            Write(page,
                  u"<a onmousedown=\"show_links('%d^%s^%s');\" href='OstrelViewer.asp' "
                  u"title=\"Control?\">%d</a>\r\n",
                  {job.number, HtmlEscape(ScriptEscape(SlashFolder(q.folder))),
                   HtmlEscape(ScriptEscape(fileLink)), job.number});
        else
            Write(page, viewLink, {job.number, folderLink, fileLink, job.number});
    }
    Write(page, u"</td>\r\n");
    Write(page, cell, {u"250"});
    Write(page, u"%s\r\n", {HtmlEscape(job.fileName)});
    Write(page, u"</td>\r\n");
    // Two blank cells take the place of copies and priority, so the columns after them line up in
    // both modes.
    if (world.workflowMode) {
        for (int i = 0; i < 2; ++i) {
            Write(page, cell, {u"15%"});
            Write(page, u" \r\n");
            Write(page, u"</td>\r\n");
        }
    } else {
        Write(page, cell, {u"15%"});
        Write(page, u"copies: %d\r\n", {job.copies});
        Write(page, u"</td>\r\n");
        Write(page, cell, {u"15%"});
        Write(page, u"priority: %s\r\n", {PriorityText(job.priority)});
        Write(page, u"</td>\r\n");
    }
    Write(page, cell, {u"15%"});
    Write(page, u"%s\r\n", {HtmlEscape(look.text)});
    Write(page, u"</td>\r\n");
    Write(page, u"<td id=\"%s\">\r\n", {rowClass});
    if (job.display == u" ")
        Write(page, u"<BR>\r\n");
    else
        Write(page, u"%s\r\n", {HtmlEscape(job.display)});
    Write(page, u"</td>\r\n");
    Write(page, cell, {u"5%"});
    Write(page, u"<BR>\r\n");
    Write(page, u"</td>\r\n");
    Write(page, u"</tr></NOBR>\r\n");
}

// `n` is the index of the queue to move to and `jobNumber` the job to be moved; the links carry
// both, so one click is a complete request.
void RenderMoveRow(const CWorld& world, const PageWriter& page, const ViewFlags& flags,
                   const QueueItem& q, int n, int jobNumber) {
    const std::u16string cell = QueueTableStart(page, q);
    const std::u16string picture = HtmlEscape(QueueImage(world, q));
    if (!flags.interactive())
        Write(page, u"<img src=\"%s\" width=32 height=32>\r\n", {picture});
    else
        Write(page,
              u"<a href='./ostrelviewercontrol.asp?ctrl=MoveFile&DestID=%d&JobID=%d'><img "
              u"src=\"%s\" alt=\"Move File to this Queue\" border=0 width=32 height=32>  </a>\r\n",
              {n, jobNumber, picture});
    Write(page, u"</td>\r\n");
    Write(page, cell, {u"30%"});
    const std::u16string name = HtmlEscape(q.name);
    if (!flags.interactive())
        Write(page, u"%s\r\n", {name});
    else
        Write(page,
              u"<a href='./ostrelviewercontrol.asp?ctrl=MoveFile&TaskID=%d&JobID=%d' title=\"Move "
              u"File to this Queue\">%s</a>\r\n",
              {n, jobNumber, name});
    Write(page, u"</td>\r\n");
    QueueTableEnd(page, q, cell);
}

void RenderMainPage(CWorld& world, const PageWriter& page, const ViewFlags& flags,
                    const ViewQuery& query, int refreshMs) {
    plat::sleep_ms(10);
    // The refresh comes before the walk, since the queue references and indexes used below would
    // not outlast a change to the lists.
    world.Refresh(page);
    PageHead(page, true);
    // With no queues the loop below does nothing, and this notice takes the place of the tables.
    if (world.queues.empty()) NoQueues(world, page);
    for (std::size_t n = 0; n < world.queues.size() && n < kMaxWalk; ++n) {
        const QueueItem& q = world.queues[n];
        RenderQueueHeader(world, page, flags, q, int(n));
        Write(page, u"<table border=0 id=\"%s\" cellspacing=0 cellpadding=0 height=17 >\r\n",
              {u"OstrelJobStyle"});
        // Set anew for each queue, because each job table takes its widths from its own first row;
        // jobs of other queues are skipped before they can use it up.
        bool first = true;
        for (std::size_t j = 0; j < world.jobs.size() && j < kMaxWalk; ++j) {
            // The job list is searched again for each queue, and a job whose index matches no
            // queue on the page is not shown.
            if (world.jobs[j].queue != int(n)) continue;
            RenderJobRow(world, page, flags, q, world.jobs[j], first);
            first = false;
        }
        Write(page, u"</table>\r\n");
        Write(page, u"<br>\r\n");
    }
    // These lines pass through Fmt as templates, so a percent sign in them would need doubling.
    // The HTML comment they open hides the script from browsers that know none, and it is closed
    // after the timer lines.
    for (const char16_t* line :
         {u"<SCRIPT LANGUAGE=\"javascript\">\r\n", u"<!--\r\n", u"if(!IsNavigator())\r\n", u"{\r\n",
          u"\twindow.ondblclick=queryLocation;\r\n", u"\twindow.onmouseup=updateLocation;\r\n",
          u"\twindow.onmousedown=updateLocation;\r\n", u"\tdocument.onmouseup=updateLocation;\r\n",
          u"\tdocument.onmousedown=updateLocation;\r\n", u"}\r\n"})
        Write(page, line);
    // A positive refreshMs sets the timer even when the query chose Manual, and it also gives the
    // delay; autoRefresh alone uses 5000 ms. Without either, the page neither reloads itself nor
    // restores the scroll offsets.
    if (query.autoRefresh || refreshMs > 0) {
        Write(page, u"SetDocOffset(%d,%d);\r\n", {query.offsetx, query.offsety});
        Write(page, u"scrollTo(GetDocOffsetX(),GetDocOffsetY());\r\n");
        // The rest lands in a string of a string: escaped for both.
        Write(page, u"setTimeout(\"updateURL('%s','%s')\", %d);\r\n",
              {u"ostrelviewer.asp", ScriptEscape(ScriptEscape(query.rest)),
               refreshMs > 0 ? refreshMs : 5000});
    }
    Write(page, u"//-->\r\n");
    Write(page, u"</SCRIPT>\r\n");
    Write(page, u"</BODY>\r\n");
}

// The same walk as the main page's, with the same limit, but without jobs, scripts or a timer: the
// queues appear only as places to move `jobNumber` to.
void RenderMovePage(CWorld& world, const PageWriter& page, const ViewFlags& flags, int jobNumber) {
    plat::sleep_ms(10);
    world.Refresh(page);
    PageHead(page, false);
    if (world.queues.empty()) NoQueues(world, page);
    for (std::size_t n = 0; n < world.queues.size() && n < kMaxWalk; ++n) {
        RenderMoveRow(world, page, flags, world.queues[n], int(n), jobNumber);
        Write(page, u"<table id=\"%s\" cellspacing=0 cellpadding=0 height=17 >\r\n",
              {u"OstrelJobStyle"});
        Write(page, u"</table>\r\n");
        Write(page, u"<br>\r\n");
    }
    Write(page, u"</BODY>\r\n");
}

} // namespace ostrel
