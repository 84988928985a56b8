/*
 * Matches files by name and identity against the journal's open messages, to decide one entry's
 * fate or to find a Message-ID that a resend can keep.
 */
#include "journal/decide.h"

#include <algorithm>

namespace filecourier {

JournalIndex::JournalIndex(std::span<const JournalMessage> messages) {
  for (const JournalMessage& m : messages) {
    for (const JournalFile& f : m.files) {
      // Several messages may hold the same name, so each adds its own pair; done files are left
      // out and cannot match.
      if (!f.done) files_[f.name].emplace_back(&m, &f);
    }
  }
}

JournalDecision JournalIndex::Decide(std::string_view name, const FileIdentity& current) const {
  auto held = files_.find(name);
  if (held == files_.end()) return {};
  // The first message holding this identity wins.
  for (const auto& [m, f] : held->second) {
    if (f->identity == current) {
      return {m->accepted ? JournalDecision::kDispose : JournalDecision::kMailAgain, m};
    }
  }
  return {};
}

std::optional<std::string> ReusableMessageId(std::span<const JournalMessage> messages,
                                             std::span<const JournalFile> selected) {
  for (const JournalMessage& m : messages) {
    // Equal counts matter because the check below only looks up selected files: 2 selected out of
    // 3 sent would otherwise pass.
    if (m.accepted || m.files.empty() || m.files.size() != selected.size()) continue;
    std::unordered_map<std::string_view, const FileIdentity*> sent;
    for (const JournalFile& f : m.files) sent.emplace(f.name, &f.identity);
    if (std::all_of(selected.begin(), selected.end(), [&](const JournalFile& f) {
          auto file = sent.find(f.name);
          return file != sent.end() && *file->second == f.identity;
        })) {
      return m.message_id;
    }
  }
  return std::nullopt;
}

}  // namespace filecourier
