#include "smtp/mail_groups.h"

#include <functional>
#include <limits>

#include "smtp/compose.h"
#include "text/format.h"

namespace filecourier::smtp {
namespace {

size_t Digits(size_t n) { return text::Sprintf("%d", n).size(); }

// The Subject of mail `k` of `n`.
std::string NumberedSubject(std::string_view subject, size_t k, std::string_view n) {
  return text::Sprintf("%s (%d/%s)", subject, k, n);
}

// Returns the frame (MessageMeasure::frame) of mail `k`, counted from 1.
using FrameOf = std::function<Result<uint64_t>(size_t k)>;

// Fills mails greedily in the files' order, mail k with the frame frameOf(k);
// each part's size is in `parts`, and the first `alone` files make a mail of
// their own. Subjects are left empty.
Result<MailGroups> Fill(std::span<const uint64_t> parts, uint64_t limit, size_t alone,
                        const FrameOf& frameOf) {
  MailGroups groups;
  MailGroup current;
  auto frame = frameOf(1);
  if (!frame) return FailureOf(frame);
  current.size = *frame;
  // Closes the current mail and starts the next; false when its frame fails.
  auto next = [&] {
    groups.mails.push_back(std::move(current));
    frame = frameOf(groups.mails.size() + 1);
    current = MailGroup();
    if (frame) current.size = *frame;
    return frame.has_value();
  };
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i == alone && !current.files.empty() && !next()) return FailureOf(frame);
    // Too big even for a mail of its own: left out, and the current mail
    // stays open for the files after it.
    if (*frame + parts[i] > limit) {
      groups.too_big.push_back({i, *frame + parts[i]});
      continue;
    }
    if (current.size + parts[i] > limit) {
      if (!next()) return FailureOf(frame);
      // The next mail's number may have one more digit.
      if (*frame + parts[i] > limit) {
        groups.too_big.push_back({i, *frame + parts[i]});
        continue;
      }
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
    if (n > 1) numbered.Subject = NumberedSubject(mail.Subject, k, text::Sprintf("%d", n));
    auto measure = MessageMeasure::For(numbered, options);
    if (!measure) return FailureOf(measure);
    group.subject = std::move(numbered.Subject);
    group.size = measure->frame(!group.files.empty());
    for (size_t i : group.files) group.size += parts[i];
  }
  return {};
}

}  // namespace

Result<MailGroups> GroupMail(const Mail& mail, std::span<const GroupFile> files, uint64_t limit,
                             const SendOptions& options, size_t alone) {
  auto plain = MessageMeasure::For(mail, options);
  if (!plain) return FailureOf(plain);
  std::vector<uint64_t> parts;
  parts.reserve(files.size());
  for (const GroupFile& file : files) parts.push_back(plain->part(file.path, file.size));

  // No limit: one mail, or two when the first files go alone.
  if (limit == 0) limit = std::numeric_limits<uint64_t>::max();
  MailGroups groups;
  if (files.empty()) {
    groups.mails.push_back(MailGroup{});
  } else {
    const uint64_t plain_frame = plain->frame(true);
    auto one = Fill(parts, limit, alone, [&](size_t) -> Result<uint64_t> { return plain_frame; });
    if (!one) return one;
    groups = std::move(*one);
    // Several mails: each Subject gets " (k/n)", which makes each frame
    // larger, so the files are grouped again with it. While n is not known,
    // mail k is measured as "k/N", N all nines with as many digits as the
    // last try gave n: a Subject of the same length has the same size. The
    // digits only grow, so the tries end.
    for (size_t digits = Digits(groups.mails.size()); groups.mails.size() > 1;) {
      const std::string nines(digits, '9');
      auto numbered = Fill(parts, limit, alone, [&](size_t k) -> Result<uint64_t> {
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

}  // namespace filecourier::smtp
