// Splitting one pass's files into mails that each stay within a size
// limit.
#ifndef FILECOURIER_MIME_MAIL_GROUPS_H_
#define FILECOURIER_MIME_MAIL_GROUPS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mime/mail.h"

namespace filecourier::mime {

// A file as the grouping sees it: its path (the attachment is named by its
// last element) and its size in bytes.
struct GroupFile {
  std::string_view path;
  uint64_t size = 0;
};

// One mail: its files, as indexes into the files grouped, in their order.
struct MailGroup {
  std::vector<size_t> files;
  // The Subject to send it with: the configured one, with " (k/n)" after
  // it when there are several mails and the number leaves it within the
  // limit.
  std::string subject;
  bool numbered = true;  // false: sent under the configured Subject
  // The message's size in octets as writeMessage writes it (MessageSize).
  uint64_t size = 0;
};

// A file that no mail can carry, even alone under the configured Subject.
struct TooBigFile {
  size_t file;    // its index
  uint64_t size;  // the size of that mail
};

struct MailGroups {
  std::vector<MailGroup> mails;
  std::vector<TooBigFile> too_big;
};

// Groups `files` in their order into mails built from `mail` of at most
// `limit` octets each (0: no limit, one mail): a new mail starts when the
// next file would make the current one too big. Mail k of n carries
// " (k/n)" after the Subject, unless that takes it over the limit: then it
// goes without, so that a file that fits a mail of its own under the
// configured Subject always goes. A file too big even so goes into too_big
// instead, and the others still go. The first `alone` files (when fewer
// than all) make mail 1 by themselves, as far as they fit in it: a message
// sent before goes again as it was. No mail carries more than `max_files`
// files (0: any number), so that each mail's files can be open at once. No
// files give one mail without files;
// files that are all too big give none. Each message is measured with
// options.message_id, or with one as NewMessageID(mail.From) makes it, so
// each must be sent with a Message-ID of that length. Fails when the secure
// random source fails. Takes `files`, and frees them once measured: a pass
// of many files holds them while it groups them.
Result<MailGroups> GroupMail(const Mail& mail, std::vector<GroupFile> files, uint64_t limit,
                             const SendOptions& options = {}, size_t alone = 0,
                             size_t max_files = 0);

}  // namespace filecourier::mime

#endif  // FILECOURIER_MIME_MAIL_GROUPS_H_
