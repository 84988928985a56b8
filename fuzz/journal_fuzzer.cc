// The journal reader on any bytes (records, torn tails, garbage, huge
// lengths): it ends with the open messages, failing only on what is no
// journal and setting a damaged header aside,
// never reads past its input, and keeps whole records only. The state it
// reads from any file is the state it reads from the file's sound prefix,
// which it reads whole; nothing after the first unsound record counts; and
// what it reads comes back the same when rewritten as a compaction writes
// it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "journal/journal.h"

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
  auto parsed = filecourier::ParseJournal(in);
  if (!parsed) return 0;  // no journal of this version
  Check(!in.empty());
  if (!parsed->source) {
    // A damaged header: nothing after it is read, the whole file set aside.
    Check(parsed->sound == 0 && parsed->messages.empty() && parsed->torn.empty() &&
          parsed->damage.starts_with("header: "));
    return 0;
  }
  Check(parsed->header <= parsed->sound && parsed->sound <= in.size());
  Check(parsed->torn.empty() || parsed->damage.empty());
  Check((parsed->torn.empty() && parsed->damage.empty()) == (parsed->sound == in.size()));
  Check(parsed->damage.empty() || parsed->damage.starts_with("record "));

  auto sound = filecourier::ParseJournal(in.substr(0, parsed->sound));
  Check(sound.has_value() && sound->torn.empty() && sound->damage.empty() &&
        sound->dropped == parsed->dropped && Same(sound->messages, parsed->messages));

  if (!parsed->damage.empty()) {
    // A sound record after the damage is not read (what was found may read
    // otherwise: a length past the end may now reach into it).
    std::string more(in);
    more += filecourier::FrameRecord("send <fuzz@x> 0");
    auto after = filecourier::ParseJournal(more);
    const std::string_view record =
        std::string_view(parsed->damage).substr(0, parsed->damage.find(':'));
    Check(after.has_value() && after->sound == parsed->sound &&
          std::string_view(after->damage).substr(0, after->damage.find(':')) == record &&
          Same(after->messages, parsed->messages));
  }

  const std::string rewritten =
      filecourier::JournalHeader(*parsed->source) + filecourier::JournalRecords(parsed->messages);
  auto again = filecourier::ParseJournal(rewritten);
  Check(again.has_value() && again->torn.empty() && again->damage.empty() && again->dropped == 0 &&
        again->source->dev == parsed->source->dev && again->source->ino == parsed->source->ino &&
        again->source->path == parsed->source->path && Same(again->messages, parsed->messages));
  return 0;
}
