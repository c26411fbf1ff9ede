#pragma once
// Mail in place of the system's Simple MAPI: a message (recipients, subject,
// text, attached files) is built as a standard MIME message and handed on
// its standard input to a sendmail-compatible program ("sendmail -t -i"
// semantics: the recipients are read from the message's headers), started
// with an argument vector, never through a shell. Debian's msmtp and any
// sendmail answer to this.
//
// Settings: a profile file, $PLATE_MAIL_SETTINGS when set, else
// $XDG_CONFIG_HOME/plate/mail.ini, else ~/.config/plate/mail.ini:
//   [MAIL]
//   Program=/usr/bin/msmtp
// A program without a folder is looked up in PATH. Mail is available when
// the program is configured and present (an executable file).
//
// The message: "To" lists every recipient ("Name <address>"; a recipient
// without an address is addressed by its name, as the mail system resolves
// names); a text part in UTF-8, quoted-printable; each attachment as
// application/octet-stream in base64 under its shown file name. Names,
// subjects and file names outside plain ASCII are encoded (RFC 2047, RFC
// 2231); a recipient whose name or address holds a line break or other
// control character, or an address with blanks, a backslash or one of <>,;"()
// is refused, so no text of a caller can add a header line.
//
// Results of the program: exit status 0 is sent, 77 (EX_NOPERM: the program
// could not log on to the mail server) is logon_failed, anything else failed.
#include <functional>
#include <string>
#include <vector>

namespace plat {

struct MailRecipient {
    std::string name;
    std::string address;
};

struct MailAttachment {
    std::string path; // the file to attach
    std::string name; // the file name the mail shows (empty: the path's own)
};

struct MailMessage {
    std::vector<MailRecipient> recipients;
    std::string subject;
    std::string text;
    std::vector<MailAttachment> attachments;
};

enum class MailResult {
    sent,
    not_available, // no program configured, or it is not there
    start_failed,  // the program could not be started
    bad_message,   // no recipients, a refused name or address, an unreadable attachment
    cancelled,     // the compose handler cancelled the message
    logon_failed,  // the program could not log on (exit status 77)
    failed,        // the program reported another failure
};

// The settings file for the current environment.
std::string mail_settings_file();
// The configured program resolved to an executable file, "" when there is
// none.
std::string mail_program();
bool mail_available();

// Builds the MIME message (LF line ends, as a local sendmail reads it).
// False with a reason in `error` for a refused recipient or an attachment
// that cannot be read.
bool build_mime_message(const MailMessage& message, std::string& out, std::string& error);

// Window programs may install a handler that shows the message before a
// send that asks for a compose dialog; it may change the message and returns
// false to cancel. Without one the message goes as it is. Returns the
// previous handler.
using MailComposeHandler = std::function<bool(MailMessage& message)>;
MailComposeHandler set_mail_compose_handler(MailComposeHandler handler);

// Sends the message; with `compose` it is first offered to the compose
// handler. Blocks until the program has ended.
MailResult send_mail(const MailMessage& message, bool compose);

// Why the last send_mail of this thread failed: the refused part of the
// message, or what the mail program wrote to its error stream (its exit
// status when it wrote nothing); "" after a send that went.
std::string last_mail_error();

} // namespace plat
