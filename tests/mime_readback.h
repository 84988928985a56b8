// A message as an independent MIME parser reads it: Python's email package,
// through tests/mime_readback.py, for the tests that check what arrived.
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
  std::string name, value, type;
};

// Returns the report of the parser over `message`, in its order: each of
// `headers`, the body, one line per attachment and its defect count; under
// the default policy, or under compat32. Fails when the parser cannot run.
Result<std::vector<MimeLine>> ReadBackMime(const std::string& message,
                                           const std::vector<std::string>& headers = {},
                                           bool compat32 = false);

}  // namespace filecourier::fixture

#endif  // FILECOURIER_TESTS_MIME_READBACK_H_
