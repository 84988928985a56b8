// A message as an independent MIME reader reads it, through
// tests/mime_readback.py, for the tests that check what arrived.
#ifndef FILECOURIER_TESTS_MIME_READBACK_H_
#define FILECOURIER_TESTS_MIME_READBACK_H_

#include <string>
#include <vector>

#include "base/error.h"

namespace filecourier::fixture {

// One line of the parser's report, decoded.
struct MimeLine {
  enum class Kind {
    kHeader,      // `name` and its `value`
    kNoHeader,    // `name` is absent
    kBody,        // the text body in `value`
    kAttachment,  // file name `name`, content type `type`, content `value`
    kOther,       // any other line ("defects N"), as it is, in `value`
  };
  Kind kind = Kind::kOther;
  std::string name{}, value{}, type{};
};

// The readers: Python's email package under its default policy, or under
// compat32 (the older one many mail tools use), and GMime.
enum class MimeReader { kPython, kPythonCompat32, kGMime };

// Returns the report of `reader` over `message`, in its order: each of
// `headers` (decoded), the body, one line per attachment and, from Python's
// readers, their defect count. Fails when the reader cannot run.
Result<std::vector<MimeLine>> ReadBackMime(const std::string& message,
                                           const std::vector<std::string>& headers = {},
                                           MimeReader reader = MimeReader::kPython);

}  // namespace filecourier::fixture

#endif  // FILECOURIER_TESTS_MIME_READBACK_H_
