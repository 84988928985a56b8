#ifndef FILECOURIER_JOURNAL_STEP_H_
#define FILECOURIER_JOURNAL_STEP_H_

#include <functional>
#include <optional>
#include <string_view>

namespace filecourier {

// The points of a pass at which the journal acts, for the test hook.
enum class JournalStep {
  kBeforeSend,        // the send record is about to be written
  kSent,              // it is synced; MAIL FROM follows
  kBeforeAccepted,    // the server accepted; the acceptance is not yet written
  kAccepted,          // the acceptance is synced
  kBeforeDone,        // files were disposed of; their done record is not yet written
  kDone,              // it is written
  kBeforeCompaction,   // the disposal is over; the journal is about to be compacted
  kCompactionWritten,  // the temporary file is written, not yet synced
  kCompactionSynced,   // it is synced, not yet renamed over the journal
  kCompactionRenamed,  // it is renamed; the folder is not yet synced
};

// Called at each step; may be empty.
using JournalHook = std::function<void(JournalStep)>;

// Returns the step's name as the test hook spells it ("before-send", "sent",
// ...), and the step of a name.
std::string_view JournalStepName(JournalStep step);
std::optional<JournalStep> JournalStepNamed(std::string_view name);

}  // namespace filecourier

#endif  // FILECOURIER_JOURNAL_STEP_H_
