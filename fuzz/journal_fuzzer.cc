// The journal reader on any bytes (records, torn tails, garbage, huge
// lengths): it ends with the open messages or a failure, never reads past
// its input, keeps whole records only, and what it accepts reads back the
// same, both cut to its sound part and rewritten as a compaction writes it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "journal/journal.h"
#include "fuzz/check.h"

using filecourier::JournalMessage;
using fuzz::Check;

namespace {

bool Same(const std::vector<JournalMessage>& a, const std::vector<JournalMessage>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const JournalMessage &x = a[i], &y = b[i];
    if (x.message_id != y.message_id || x.accepted != y.accepted ||
        x.accepted_at != y.accepted_at || x.files.size() != y.files.size()) {
      return false;
    }
    for (size_t j = 0; j < x.files.size(); ++j) {
      if (x.files[j].name != y.files[j].name || !(x.files[j].identity == y.files[j].identity) ||
          x.files[j].done != y.files[j].done) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const bool journal = !in.empty() && filecourier::NotAJournal(in).empty();
  auto parsed = filecourier::ParseJournal(in);
  if (!parsed) {
    Check(!parsed.error().text().empty());
    return 0;
  }
  Check(journal);
  Check(parsed->header <= parsed->sound && parsed->sound <= in.size());
  Check(parsed->torn.empty() == (parsed->sound == in.size()));

  auto sound = filecourier::ParseJournal(in.substr(0, parsed->sound));
  Check(sound.has_value() && sound->torn.empty() && Same(sound->messages, parsed->messages));

  const std::string rewritten =
      filecourier::JournalHeader(parsed->source) + filecourier::JournalRecords(parsed->messages);
  auto again = filecourier::ParseJournal(rewritten);
  Check(again.has_value() && again->torn.empty() && again->dropped == 0 &&
        again->source.dev == parsed->source.dev && again->source.ino == parsed->source.ino &&
        again->source.path == parsed->source.path && Same(again->messages, parsed->messages));
  return 0;
}
