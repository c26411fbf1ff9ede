// The log-mail sender over the platform's mail program.
#include "KxMapi.h"

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "KxInternal.h"
#include "KxTokenizer.h"
#include "platform/mail.h"
#include "platform/notify.h"

namespace kxsup {
namespace {

// Set once mail was found available; not tested again afterwards.
bool g_available = false;

// Owns the arrays SplitRecipients hands out.
class Entries {
public:
    explicit Entries(const char* list) : items_(CKxMapi::SplitRecipients(list, &count_)) {}
    ~Entries() {
        for (int32_t i = 0; items_ && i < count_; ++i)
            std::free(items_[i]);
        std::free(items_);
    }
    Entries(const Entries&) = delete;
    Entries& operator=(const Entries&) = delete;
    int32_t count() const { return items_ ? count_ : 0; }
    std::string at(int32_t i) const {
        return (items_ && i >= 0 && i < count_ && items_[i]) ? items_[i] : "";
    }

private:
    int32_t count_ = 0;
    char** items_;
};

std::string Text(const char* text) {
    return text ? std::string(text) : std::string();
}

// No library entry point is looked up here, so -3 ("incompatible") never
// arises.
int32_t ResultOf(plat::MailResult result) {
    switch (result) {
    case plat::MailResult::sent:
        return CKxMapi::kSent;
    case plat::MailResult::not_available:
        return CKxMapi::kNotAvailable;
    case plat::MailResult::start_failed:
        return CKxMapi::kLoadFailed;
    case plat::MailResult::cancelled:
        return CKxMapi::kSent;
    case plat::MailResult::logon_failed:
        // Mend: nothing was sent, so a failed log-on is reported as a failed
        // send, not taken for a sent message.
        return CKxMapi::kSendFailed;
    default:
        return CKxMapi::kSendFailed;
    }
}

// The common steps of both sends: recipients, subject and text from the
// description's first five fields.
template <class Description>
int32_t Send(const Description* d, std::vector<plat::MailAttachment> files) {
    if (!g_available) return CKxMapi::kNotAvailable;
    plat::MailMessage message;
    message.attachments = std::move(files);
    if (!d) return ResultOf(plat::send_mail(message, true));
    // The receipt request (flags 2) has no counterpart: the mail program
    // takes no receipt request, and a receipt header would need a sender
    // address the mail settings do not hold.
    message.subject = Text(d->subject);
    message.text = Text(d->text);
    const std::string names = Text(d->names);
    if (names.empty() && !d->dialog) {
        detail::ShowBox("No mail recipients found.", "MAPI error",
                        plat::kMbIconError | plat::kMbSetForeground);
        return CKxMapi::kSendFailed;
    }
    const Entries nameList(names.empty() ? nullptr : names.c_str());
    const Entries addressList(d->addresses);
    const int32_t count = nameList.count() ? nameList.count() : addressList.count();
    for (int32_t i = 0; i < count; ++i)
        message.recipients.push_back({nameList.at(i), addressList.at(i)});
    return ResultOf(plat::send_mail(message, d->dialog != 0));
}

} // namespace

CKxMapi::CKxMapi() {
    if (!g_available) g_available = plat::mail_available();
}

int32_t CKxMapi::SendMail(const KxMailDesc* description, bool attach) {
    std::vector<plat::MailAttachment> files;
    if (attach && description && description->attachmentPath)
        files.push_back({description->attachmentPath, Text(description->attachmentName)});
    return Send(description, std::move(files));
}

int32_t CKxMapi::SendMailEx(const KxMailDescEx* description, bool attach) {
    std::vector<plat::MailAttachment> files;
    if (attach && description && description->attachmentCount > 0 && description->attachmentPaths) {
        for (int32_t i = 0; i < description->attachmentCount; ++i)
            files.push_back(
                {Text(description->attachmentPaths[i]), Text(description->attachmentName)});
    }
    return Send(description, std::move(files));
}

const char* CKxMapi::GetErrorString(int32_t code) {
    switch (code) {
    case kSent:
        return "The message was sent successfully";
    case kNotAvailable:
        return "MAPI is not available or DLL not found";
    case kLoadFailed:
        return "The MAPI dll failed to load";
    case kIncompatible:
        return "The MAPI dll is incompatible";
    case kSendFailed:
        return "Failed to send message";
    default:
        return "Unrecognised CKxMapi error code";
    }
}

char** CKxMapi::SplitRecipients(const char* list, int32_t* count) {
    if (!list) return nullptr;
    Tokenizer* tokenizer = nullptr;
    if (!TokenizerCreate(&tokenizer, list, ",;", kTokenizerCharSet, -1, 0, 0)) return nullptr;
    const int32_t n = TokenizerCountTokens(tokenizer);
    if (count) *count = n;
    char** entries =
        n > 0 ? static_cast<char**>(std::calloc(static_cast<std::size_t>(n), sizeof(char*)))
              : nullptr;
    for (int32_t i = 0; entries && i < n; ++i)
        entries[i] = TokenizerNextToken(tokenizer);
    TokenizerDestroy(&tokenizer);
    return entries;
}

CKxMapi* MapiCreate() {
    return new (std::nothrow) CKxMapi();
}

void MapiDestroy(CKxMapi* mapi) {
    delete mapi;
}

int32_t MapiSendMail(CKxMapi* mapi, const KxMailDesc* description, int32_t attach) {
    if (!mapi) return CKxMapi::kNotAvailable;
    KxMailDesc copy{};
    if (description) copy = *description;
    return mapi->SendMail(description ? &copy : nullptr, attach != 0);
}

int32_t MapiSendMailEx(CKxMapi* mapi, const KxMailDescEx* description, int32_t attach) {
    if (!mapi) return CKxMapi::kNotAvailable;
    KxMailDescEx copy{};
    if (description) copy = *description;
    return mapi->SendMailEx(description ? &copy : nullptr, attach != 0);
}

} // namespace kxsup
