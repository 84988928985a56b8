/*
 * Translates journal steps to their test hook names and back, both directions reading one table so
 * that they cannot disagree.
 */
#include "journal/step.h"

#include <utility>

#include "base/names.h"

namespace filecourier {

namespace {
// Each step has exactly one row; a step added to the enum needs its own here to gain a name.
constexpr std::pair<JournalStep, std::string_view> kStepNames[] = {
    {JournalStep::kBeforeSend, "before-send"},
    {JournalStep::kSent, "sent"},
    {JournalStep::kBeforeAccepted, "before-accepted"},
    {JournalStep::kAccepted, "accepted"},
    {JournalStep::kBeforeDone, "before-done"},
    {JournalStep::kDone, "done"},
    {JournalStep::kBeforeCompaction, "before-compaction"},
    {JournalStep::kCompactionWritten, "compaction-written"},
    {JournalStep::kCompactionSynced, "compaction-synced"},
    {JournalStep::kCompactionRenamed, "compaction-renamed"},
};
}  // namespace

std::string_view JournalStepName(JournalStep step) { return NameOf(kStepNames, step); }

// Optional, since a text may match no row.
std::optional<JournalStep> JournalStepNamed(std::string_view name) {
  return ValueNamed(kStepNames, name);
}

}  // namespace filecourier
