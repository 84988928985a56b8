// The settings of a pass over the source folder.
#ifndef FILECOURIER_PASS_FILES_H_
#define FILECOURIER_PASS_FILES_H_

#include <cstdint>
#include <string>

namespace filecourier {

// The "files" section: the source folder and what becomes of sent files.
// Each field is named after its key in upper camel case; JournalPath, for
// "journal", says "Path" so as not to read as the Journal it opens.
struct Files {
  std::string Source;
  std::string SourceRegex;
  bool DeleteSourceFiles = false;
  bool MoveSourceFiles = false;
  bool RenameSourceFiles = false;
  std::string Destination;
  std::string Rename;
  std::string JournalPath;  // key "journal"; empty: no journal
  // The largest message, in octets as sent, that one mail may be; 0: no
  // limit. Never 0 when the key is given.
  uint64_t MaxMailSize = 0;
  // Seconds that a file must have stood unchanged before the pass started
  // to be mailed, so that one still being written waits; 0: none. At most
  // kMaxMinAge.
  uint32_t MinAge = 0;
};

// The largest "min_age": a day. A writer that pauses longer has finished, and
// a larger value is most likely a mistake (milliseconds written for
// seconds) that would hold every file back for days.
inline constexpr uint32_t kMaxMinAge = 24 * 60 * 60;

}  // namespace filecourier

#endif  // FILECOURIER_PASS_FILES_H_
