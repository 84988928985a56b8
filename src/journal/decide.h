// What a pass does with each entry of the source folder, given the open
// messages of its journal.
#ifndef FILECOURIER_JOURNAL_DECIDE_H_
#define FILECOURIER_JOURNAL_DECIDE_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/file_identity.h"
#include "journal/state.h"

namespace filecourier {

// What the pass does with one entry of the source folder.
struct JournalDecision {
  enum Kind {
    kNew,        // no open message holds it (or it changed): the normal pass
    kDispose,    // an accepted message holds it unchanged: dispose, never mail
    kMailAgain,  // a message in doubt holds it unchanged: mail again
  };
  Kind kind = kNew;
  const JournalMessage* message = nullptr;  // for kDispose and kMailAgain
};

// The files of the open messages by name, indexed once, so that deciding
// for every entry of a large folder costs one look-up each. Refers to
// `messages`, which must stay as they are while it is used.
class JournalIndex {
 public:
  explicit JournalIndex(std::span<const JournalMessage> messages);
  // Decides for the entry `name` whose file has the identity `current` now.
  JournalDecision Decide(std::string_view name, const FileIdentity& current) const;

 private:
  // In the order the messages were sent.
  std::unordered_map<std::string_view,
                     std::vector<std::pair<const JournalMessage*, const JournalFile*>>>
      files_;
};

// Returns the Message-ID to reuse for a message of exactly `selected` (name
// and identity of each file; done is not read): that of the message in
// doubt that holds exactly these files unchanged; none otherwise.
std::optional<std::string> ReusableMessageId(std::span<const JournalMessage> messages,
                                             std::span<const JournalFile> selected);

}  // namespace filecourier

#endif  // FILECOURIER_JOURNAL_DECIDE_H_
