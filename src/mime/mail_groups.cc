#include "mime/mail_groups.h"

#include <functional>
#include <limits>

#include "mime/compose.h"
#include "text/format.h"

namespace filecourier::mime {
namespace {

size_t Digits(size_t n) { return text::Sprintf("%d", n).size(); }

// The Subject of mail `k` of `n`.
std::string NumberedSubject(std::string_view subject, size_t k, std::string_view n) {
  return text::Sprintf("%s (%d/%s)", subject, k, n);
}

// Returns the frame (MessageMeasure::frame) of mail `k`, counted from 1,
// under its numbered Subject.
using FrameOf = std::function<Result<uint64_t>(size_t k)>;

// Fills mails greedily in the files' order; each part's size is in `parts`,
// the first `alone` files make a mail of their own, and no mail carries more
// than `max_files` (0: any number). A file goes to
// too_big only when even a mail of its own under the configured Subject,
// whose frame is `plain`, cannot carry it. Mail k is numbered, with the
// frame frameOf(k), when its first file fits under that; else it goes
// unnumbered, with the frame `plain`, rather than leave the file behind.
// Subjects are left empty.
Result<MailGroups> Fill(std::span<const uint64_t> parts, uint64_t limit, size_t alone,
                        size_t max_files, uint64_t plain, const FrameOf& frameOf) {
  MailGroups groups;
  MailGroup current;  // holds files once it is open
  for (size_t i = 0; i < parts.size(); ++i) {
    if (plain + parts[i] > limit) {
      groups.too_big.push_back({i, plain + parts[i]});
      continue;
    }
    if (current.files.empty() || i == alone || current.size + parts[i] > limit ||
        current.files.size() == max_files) {
      if (!current.files.empty()) groups.mails.push_back(std::move(current));
      auto frame = frameOf(groups.mails.size() + 1);
      if (!frame) return FailureOf(frame);
      // The number may be what takes the mail over the limit.
      current = MailGroup();
      current.numbered = *frame + parts[i] <= limit;
      current.size = current.numbered ? *frame : plain;
    }
    current.files.push_back(i);
    current.size += parts[i];
  }
  if (!current.files.empty()) groups.mails.push_back(std::move(current));
  return groups;
}

// Sets each mail's Subject and, measured with it, its size.
Status Finish(MailGroups& groups, const Mail& mail, std::span<const uint64_t> parts,
              const SendOptions& options) {
  const size_t n = groups.mails.size();
  for (size_t k = 1; k <= n; ++k) {
    MailGroup& group = groups.mails[k - 1];
    Mail numbered = mail;
    if (n > 1 && group.numbered) {
      numbered.Subject = NumberedSubject(mail.Subject, k, text::Sprintf("%d", n));
    }
    auto measure = MessageMeasure::For(numbered, options);
    if (!measure) return FailureOf(measure);
    group.subject = std::move(numbered.Subject);
    group.size = measure->frame(!group.files.empty());
    for (size_t i : group.files) group.size += parts[i];
  }
  return {};
}

}  // namespace

Result<MailGroups> GroupMail(const Mail& mail, std::vector<GroupFile> files, uint64_t limit,
                             const SendOptions& options, size_t alone, size_t max_files) {
  auto plain = MessageMeasure::For(mail, options);
  if (!plain) return FailureOf(plain);
  std::vector<uint64_t> parts;
  parts.reserve(files.size());
  for (const GroupFile& file : files) parts.push_back(plain->part(file.path, file.size));
  files = std::vector<GroupFile>();

  // No limit: one mail, or two when the first files go alone.
  if (limit == 0) limit = std::numeric_limits<uint64_t>::max();
  MailGroups groups;
  if (parts.empty()) {
    groups.mails.push_back(MailGroup{});
  } else {
    const uint64_t plain_frame = plain->frame(true);
    auto one = Fill(parts, limit, alone, max_files, plain_frame,
                    [&](size_t) -> Result<uint64_t> { return plain_frame; });
    if (!one) return one;
    groups = std::move(*one);
    // Several mails: each Subject gets " (k/n)", which makes each frame
    // larger, so the files are grouped again with it. While n is not known,
    // mail k is measured as "k/N", N all nines with as many digits as the
    // last try gave n: a Subject of the same length has the same size. The
    // digits only grow, so the tries end.
    for (size_t digits = Digits(groups.mails.size()); groups.mails.size() > 1;) {
      const std::string nines(digits, '9');
      auto numbered = Fill(parts, limit, alone, max_files, plain_frame,
                           [&](size_t k) -> Result<uint64_t> {
        Mail mail_k = mail;
        mail_k.Subject = NumberedSubject(mail.Subject, k, nines);
        auto measure = MessageMeasure::For(mail_k, options);
        if (!measure) return FailureOf(measure);
        return measure->frame(true);
      });
      if (!numbered) return numbered;
      groups = std::move(*numbered);
      // A shorter n than assumed makes every Subject shorter, not longer.
      if (Digits(groups.mails.size()) <= digits) break;
      digits = Digits(groups.mails.size());
    }
  }
  if (Status s = Finish(groups, mail, parts, options); !s) return FailureOf(s);
  return groups;
}

}  // namespace filecourier::mime
