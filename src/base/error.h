// Failures are values: an Error carries one text, and operations return
// Result<T> or Status instead of throwing.
#ifndef FILECOURIER_BASE_ERROR_H_
#define FILECOURIER_BASE_ERROR_H_

#include <expected>
#include <string>
#include <utility>

namespace filecourier {

// The kinds of failure that a caller decides on. The text is still all that
// is shown; a kind lets code branch without reading the wording.
enum class ErrorKind {
  kOther,
  kTimedOut,         // a deadline passed while waiting for the peer
  kOtherFileSystem,  // a rename would cross file systems or mounts (EXDEV)
};

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kOther)
      : text_(std::move(text)), kind_(kind) {}

  // Returns the failure's text; %v prints exactly this.
  const std::string& text() const { return text_; }
  // Returns the kind given at the failure's origin (kOther unless given).
  ErrorKind kind() const { return kind_; }

 private:
  std::string text_;
  ErrorKind kind_;
};

template <class T>
using Result = std::expected<T, Error>;

// "A failure or none": has_value() means no failure.
using Status = std::expected<void, Error>;

// Returns a failed Result or Status carrying `text` of `kind`.
inline std::unexpected<Error> Fail(std::string text, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}

// Returns the failure of `r` for a function of another result type:
// `if (!r) return FailureOf(r);`.
template <class T>
std::unexpected<Error> FailureOf(const std::expected<T, Error>& r) {
  return std::unexpected<Error>(r.error());
}

// Returns the failure of `r`, or no failure: a Result<T> as a Status.
template <class T>
Status StatusOf(const std::expected<T, Error>& r) {
  if (!r) return FailureOf(r);
  return {};
}

// Returns the text of the system error `errnum` (strerror wording).
std::string ErrnoText(int errnum);

}  // namespace filecourier

#endif  // FILECOURIER_BASE_ERROR_H_
