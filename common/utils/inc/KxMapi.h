#pragma once
// The log-mail sender: one mail with recipients from two text lists, a
// subject, a text and one or more attached files, handed to the platform's
// mail program (platform/mail.h, a sendmail-compatible program).
//
// Recipient lists separate entries with ',' or ';'; names and addresses are
// paired by position, and a name without an address is addressed by the name
// itself. With the dialog flag the message is first offered to the compose
// handler a window program may install (plat::set_mail_compose_handler),
// which may change or cancel it.
//
// Result codes (GetErrorString gives their texts):
//    0  the message was sent
//   -1  mail is not available (no mail program configured or present)
//   -2  the mail program could not be started
//   -3  (kept for the interface; not given by this sender)
//   -4  the message could not be sent (no recipients, an unreadable
//       attachment, a refused name or address, the mail program could not
//       log on or failed)
// A message the user cancelled gives 0, as a sent one does.
#include <cstdint>

namespace kxsup {

// Mail description: the seven fields, in this order.
struct KxMailDesc {
    const char* names;          // recipient names ("" for none)
    const char* addresses;      // recipient addresses (may be null)
    const char* attachmentName; // the file name the mail shows for the attachment
    const char* subject;
    const char* text;
    const char* attachmentPath; // null: no attachment
    int32_t dialog;             // nonzero: offer the message to the compose handler
};

// Extended mail description: several attachments under one shown name.
struct KxMailDescEx {
    const char* names;
    const char* addresses;
    const char* attachmentName;
    const char* subject;
    const char* text;
    int32_t attachmentCount;
    const char* const* attachmentPaths;
    int32_t dialog;
};

class CKxMapi {
public:
    enum : int32_t {
        kSent = 0,
        kNotAvailable = -1,
        kLoadFailed = -2,
        kIncompatible = -3,
        kSendFailed = -4,
    };

    // Decides once per process whether mail is available; a negative answer
    // is asked again by the next object.
    CKxMapi();

    int32_t SendMail(const KxMailDesc* description, bool attach);
    int32_t SendMailEx(const KxMailDescEx* description, bool attach);
    static const char* GetErrorString(int32_t code);
    // A new array of the list's entries (an empty entry counts but is null)
    // and their number through `count`. Null (count untouched) for a null
    // list; null and count 0 for a list without entries. The caller frees
    // each entry and the array with free().
    static char** SplitRecipients(const char* list, int32_t* count);
};

CKxMapi* MapiCreate();
void MapiDestroy(CKxMapi* mapi);
int32_t MapiSendMail(CKxMapi* mapi, const KxMailDesc* description, int32_t attach);
int32_t MapiSendMailEx(CKxMapi* mapi, const KxMailDescEx* description, int32_t attach);

} // namespace kxsup
