// The "Select A File" dialog: the control's own list of candidate files,
// job tickets by their display names, newest first.
#include <dirent.h>
#include <sys/stat.h>

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cctype>

#include "KxJobTicket.h"
#include "layoutctl/Control.h"
#include "platform/notify.h"
#include "platform/sound.h"

namespace layoutctl {

namespace {

// The cast to unsigned char is needed because toupper is undefined for negative values, which
// bytes of non-ASCII names can be where char is signed.
std::string Upper(std::string s) {
    for (char& c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// ".CIP", ".PPF", ".TIF" of "*.cip;*.ppf;*.tif"; "." of "*.*".
std::vector<std::string> Extensions(const std::string& patterns) {
    // Cuts the text at each ';' and keeps every piece from its first dot on. A piece without a
    // dot, such as the empty one after a trailing ';', is dropped.
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = patterns.find(';', start);
        std::string p =
            patterns.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::size_t dot = p.find('.');
        if (dot != std::string::npos) {
            std::string ext = Upper(p.substr(dot));
            // "*.*" is ".*" at this point and becomes ".", which is found in every name that has a
            // dot.
            ext.erase(std::remove(ext.begin(), ext.end(), '*'), ext.end());
            out.push_back(ext);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

constexpr const char* kDataFilter = "*.cip;*.ppf;*.tif";
constexpr const char* kAllFilter = "*.*";

} // namespace

std::vector<FileEntry> ListCandidates(const std::string& folder, const std::string& patterns) {
    std::vector<FileEntry> out;
    const std::vector<std::string> exts = Extensions(patterns);
    DIR* d = ::opendir(folder.c_str());
    // A folder that cannot be opened gives the same empty list as one without candidates.
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + name;
        struct stat st {};
        // stat follows links, so a link to a regular file is listed; folders and entries that
        // vanished since readdir are skipped.
        if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::string upper = Upper(name);
        // The text may stand anywhere in the name: "a.tif.bak" and "A.TIFF" both match ".TIF".
        // Tickets are taken whatever the filter.
        bool candidate = upper.find(".TKT") != std::string::npos;
        for (const std::string& ext : exts)
            if (upper.find(ext) != std::string::npos) candidate = true;
        if (!candidate) continue;
        // Widened before multiplying: 1.7e9 seconds become 1.7e18 nanoseconds, which fits in 64
        // signed bits. The file name serves as display text until a ticket supplies another.
        FileEntry entry{name, path, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
        if (kxsup::JT_IsTicketFile(path.c_str()) && kxsup::JT_IsTicketVersion(path.c_str(), 1)) {
            kxsup::JobTicketEntry* jt = nullptr;
            // The name is copied into the entry before the ticket is freed, so no entry points
            // into ticket memory.
            if (kxsup::ReadJobTicket(&jt, path.c_str()) == 0)
                if (const char* shown = kxsup::JT_GetStringEntry(&jt, "DISPLAYNAME"))
                    entry.display = shown;
            kxsup::JT_FreeTicket(&jt);
        }
        out.push_back(std::move(entry));
    }
    ::closedir(d);
    std::stable_sort(out.begin(), out.end(), [](const FileEntry& a, const FileEntry& b) {
        // readdir gives no fixed order; comparing paths on equal times keeps the list the same
        // from one rebuild to the next.
        return a.modified != b.modified ? a.modified > b.modified : a.path < b.path;
    });
    return out;
}

std::string SelectAFile(QWidget* parent, const std::string& initialFolder,
                        const std::string& caption) {
    QDialog dialog(parent);
    dialog.setWindowTitle("Select A File");
    dialog.setObjectName("SelectAFile");
    auto* folder = new QLineEdit(QString::fromStdString(initialFolder), &dialog);
    folder->setObjectName("folder");
    auto* filter = new QComboBox(&dialog);
    filter->setObjectName("filter");
    // The second argument is the item's data, the bare patterns that rebuild reads; the label is
    // only shown.
    filter->addItem("Data Files (*.cip;*.ppf;*.tif)", kDataFilter);
    filter->addItem("All Files (*.*)", kAllFilter);
    auto* list = new QListWidget(&dialog);
    list->setObjectName("files");
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* buttons =
        new QDialogButtonBox(QDialogButtonBox::Open | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Open)->setText("Open");
    auto* box = new QVBoxLayout(&dialog);
    box->addWidget(folder);
    box->addWidget(list);
    box->addWidget(filter);
    box->addWidget(buttons);

    std::vector<FileEntry> entries;
    // Refills `entries` and the list together, in the same order. accept relies on this: row n of
    // the list is entries[n].
    auto rebuild = [&] {
        entries = ListCandidates(folder->text().toStdString(),
                                 filter->currentData().toString().toStdString());
        list->clear();
        for (const FileEntry& e : entries)
            list->addItem(QString::fromStdString(e.display));
    };
    rebuild();
    // The folder is read again on Return, not at each key, so half-typed paths are not searched.
    QObject::connect(folder, &QLineEdit::returnPressed, &dialog, rebuild);
    QObject::connect(filter, &QComboBox::currentIndexChanged, &dialog, rebuild);

    // Stays "None" unless accept stores a path, so Cancel, Escape and closing the window all give
    // the same answer.
    std::string result = "None";
    auto accept = [&] {
        const int row = list->currentRow();
        // currentRow is -1 when no row is current, as in an empty list. The dialog then stays open
        // after the message.
        if (row < 0 || row >= int(entries.size())) {
            plat::message_beep(0x30);
            plat::message_box("Nothing selected", caption, 0x10);
            return;
        }
        result = entries[std::size_t(row)].path;
        // Here reject only closes the dialog. The code exec returns is not looked at; `result`
        // alone tells a choice from a cancel.
        dialog.reject();
    };
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, accept);
    // Blocks until the dialog closes, so the locals that the lambdas capture by reference outlive
    // every call to them.
    dialog.exec();
    return result;
}

} // namespace layoutctl
