/*
 * Turns a command line into a desktop entry on disk. Run checks the user first, then has the
 * switches parsed into a LinkRequest, makes the entry's folder and last replaces the entry file; a
 * failed step ends the run with its own exit code before the next one starts. The entry's text is
 * built by string functions: program arguments are split, quoted for Exec and then escaped, while
 * the other texts are only escaped.
 */
#include "linkmaker/linkmaker.h"

#include <cstdlib>
#include <cstring>

#include "KxAppUtils.h"
#include "KxErrors.h"
#include "pathname/PathName.h"
#include "platform/atomic_file.h"
#include "platform/notify.h"
#include "platform/process.h"

namespace linkmaker {
namespace {

// The box offers only OK, so its answer holds nothing to act on and is dropped.
void Box(const std::string& text, unsigned icon = plat::kMbIconError) {
    (void)plat::message_box(text, kTitle, plat::kMbOk | icon);
}

// The user must be an administrator of this computer: the superuser or a
// member of the "sudo" or "wheel" group.
bool CheckAdministrator() {
    // Both lookups must succeed. If either fails, a box names the error and false goes back to
    // Run, which adds its refusal box, so the user sees two boxes and the exit code is 1.
    KxCString user;
    KxErrors::KxErrorT err = CKxAppUtils::GetUserNameA(user);
    if (err != KxErrors::e_NoError) {
        Box(std::string("GetUserName(): ::GetUserName() failed: ") + KxErrToStr(err));
        return false;
    }
    int administrator = 0;
    err = CKxAppUtils::IsAdministrator(&administrator);
    if (err != KxErrors::e_NoError) {
        Box(std::string("CheckAdministrator(): NetUserGetInfo() failed: ") + KxErrToStr(err));
        return false;
    }
    return administrator != 0;
}

// The value of a switch, and whether the switch is there at all.
bool Switch(CPathName& line, const char* name, std::string* value = nullptr) {
    // A negative index means the switch is absent, and the value is then left untouched. A switch
    // with an empty value still counts as there.
    const int i = line.FindComponent(name);
    if (i < 0) return false;
    if (value) *value = line.GetComponent(i, false);
    return true;
}

bool EndsWithNoCase(const std::string& text, const std::string& end) {
    // The size test must come first: with a text shorter than the ending, the pointer would land
    // before the start of the string.
    return text.size() >= end.size() &&
           strcasecmp(text.c_str() + text.size() - end.size(), end.c_str()) == 0;
}

// Characters that make an argument of an Exec key need double quotes.
bool NeedsQuotes(const std::string& arg) {
    // An empty argument needs quotes too, since without them it would vanish between two blanks.
    return arg.empty() || arg.find_first_of(" \t\n\r\"'\\><~|&;$*?#()`") != std::string::npos;
}

} // namespace

std::string UsageText() {
    static const char* const lines[] = {
        "Usage:",
        "",
        "   linkmaker -linkpath linkpath -linkdesc linkdesc -objpath objpath [ -objargs objargs ]",
        "                          [ -workpath workpath ][ -iconfile iconfile [ -index N ] ][ -min "
        "][ -max ]",
        "",
        "   -linkpath linkpath         Specifies the full path to the link (*.lnk) file to create.",
        "   -linkdesc linkdesc         Specifies the link description.",
        "   -objpath  objpath        Specifies the path where the object being linked to is "
        "located.",
        "   -objargs  objargs         Specifies the command line arguments for the object.",
        "   -workpath workpath    Specifies the working path for the executable.",
        "   -iconfile iconfile            Specifies the icon file for the shortcut.",
        "   -index N                       Specifies the index of icon in iconfile to use for the "
        "shortcut.",
        "   -min                             Minimise the application window upon launch.",
        "   -max                            Maximise the application window upon launch.",
    };
    std::string text;
    for (const char* line : lines)
        text += std::string(line) + "\n";
    return text;
}

ParsedLine ParseCommandLine(CPathName& line) {
    ParsedLine out;
    // Usage wins over everything else, so "-linkpath /l -?" asks for usage and reports no missing
    // switch. After that the first absent switch ends the parse: with both absent, only -linkpath
    // is named.
    if (Switch(line, "?")) {
        out.usage = true;
        return out;
    }
    LinkRequest& r = out.request;
    if (!Switch(line, "linkpath", &r.linkPath)) {
        out.missing = "-linkpath";
        return out;
    }
    if (!Switch(line, "objpath", &r.objPath)) {
        out.missing = "-objpath";
        return out;
    }
    Switch(line, "linkdesc", &r.linkDesc);
    Switch(line, "objargs", &r.objArgs);
    Switch(line, "workpath", &r.workPath);
    Switch(line, "iconfile", &r.iconFile);
    // The index is looked for only when the icon file's name is not empty. Text that does not
    // start with a number gives 0, the same as the default.
    std::string index;
    if (!r.iconFile.empty() && Switch(line, "iconindex", &index))
        r.iconIndex = std::atoi(index.c_str());
    r.minimised = Switch(line, "min");
    r.maximised = !r.minimised && Switch(line, "max");
    return out;
}

std::string DesktopEntryPath(const std::string& linkPath) {
    // 4 is the length of ".lnk": of the 10 characters in "/d/App.LNK" the first 6 stay, giving
    // "/d/App.desktop". Only the final ending counts, so "/d/my.lnk.txt" passes unchanged.
    if (EndsWithNoCase(linkPath, ".lnk"))
        return linkPath.substr(0, linkPath.size() - 4) + ".desktop";
    return linkPath;
}

std::string WorkingFolder(const LinkRequest& request) {
    if (!request.workPath.empty()) return request.workPath;
    // Mends a shortcut that would not start: a program path without a folder
    // names no folder to start in, and the program's own name taken as the
    // working folder would fail the launcher's change of folder, so no
    // working folder is written.
    const auto slash = request.objPath.find_last_of("/\\");
    if (slash == std::string::npos) return {};
    // For "/rec" the slash is at offset 0 and the substring would be empty, which reads as no
    // folder, so the root is returned by name. "/usr/bin/true" gives "/usr/bin".
    return slash == 0 ? std::string("/") : request.objPath.substr(0, slash);
}

std::string EscapeValue(const std::string& text) {
    std::string out;
    // One pass over the input, so the backslashes added here are not escaped again.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case ' ':
            // A leading blank would be taken for the space after "=".
            out += i == 0 ? "\\s" : " ";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string ExecValue(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::string exec;
    // The order of the layers matters. The argument $HOME is first quoted as "\$HOME", then
    // percent signs are doubled, and the final EscapeValue doubles the backslash to "\\$HOME". A
    // reader of the entry undoes the layers in reverse.
    for (const std::string& word : words) {
        std::string quoted;
        if (NeedsQuotes(word)) {
            quoted = "\"";
            for (const char c : word) {
                if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
                quoted += c;
            }
            quoted += '"';
        } else {
            quoted = word;
        }
        // A single percent sign starts a field code in an Exec key, so 50% is written as 50%%.
        std::string percent;
        for (const char c : quoted)
            percent += c == '%' ? std::string("%%") : std::string(1, c);
        if (!exec.empty()) exec += ' ';
        exec += percent;
    }
    return EscapeValue(exec);
}

// A desktop entry has no window state and no icon index: -min, -max and
// -iconindex are read but have nothing to set here.
std::string DesktopEntry(const LinkRequest& request) {
    CPathName link(DesktopEntryPath(request.linkPath));
    std::string name = link.GetTitle();
    // A desktop entry must have a Name, so a link path without a title borrows the program's.
    if (name.empty()) name = CPathName(request.objPath).GetTitle();
    std::string entry = "[Desktop Entry]\n";
    entry += "Type=Application\n";
    entry += "Name=" + EscapeValue(name) + "\n";
    if (!request.linkDesc.empty()) entry += "Comment=" + EscapeValue(request.linkDesc) + "\n";
    // The arguments are split before ExecValue sees them, so that each is quoted on its own: "-x
    // 50% -y" gives three words and not one quoted text.
    entry += "Exec=" + ExecValue(request.objPath, plat::split_arguments(request.objArgs)) + "\n";
    if (const std::string work = WorkingFolder(request); !work.empty())
        entry += "Path=" + EscapeValue(work) + "\n";
    if (!request.iconFile.empty()) entry += "Icon=" + EscapeValue(request.iconFile) + "\n";
    return entry;
}

int Run(const std::string& commandLine) {
    // This comes before parsing, so a user who is no administrator is refused even when asking for
    // usage.
    if (!CheckAdministrator()) {
        Box("You need to be logged in as an administrator to create links");
        return kNotAdministrator;
    }
    CPathName line(commandLine, false, true);
    const ParsedLine parsed = ParseCommandLine(line);
    if (parsed.usage) {
        Box(UsageText(), plat::kMbIconInformation);
        return kUsageShown;
    }
    if (!parsed.missing.empty()) {
        Box("Missing " + parsed.missing + " argument. See usage for details.");
        Box(UsageText(), plat::kMbIconInformation);
        return kMissingSwitch;
    }
    const LinkRequest& request = parsed.request;
    const std::string target = DesktopEntryPath(request.linkPath);
    // The folder must exist before the file is written. A bare file name has no folder and skips
    // this step.
    const std::string folder = CPathName(target).GetLocation();
    if (!folder.empty()) {
        const KxErrors::KxErrorT err = CKxAppUtils::MakeFolder(folder.c_str());
        if (err != KxErrors::e_NoError) {
            Box("Failed creating folders for: " + request.linkPath + ", " + KxErrToStr(err));
            return kFoldersFailed;
        }
    }
    if (const uint32_t err = plat::replace_file_contents(target, DesktopEntry(request))) {
        Box(std::string("Failed creating link: ") + KxErrToStr(KxErrors::KxOSErrorCode(err)));
        return kLinkFailed;
    }
    return kSaved;
}

} // namespace linkmaker
