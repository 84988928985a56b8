// A type-safe printf-style formatter. Verbs: %v (plain form), %s (text; a
// level's name), %q (quoted form, see quote.h), %d (decimal), %x (lowercase
// hex: of a number, or two digits per byte of a text), %+v (a record as
// {name:value name:value}) and %%. Flags "+", "-", "0" and a width are read;
// "%03d" pads with zeros. A verb that does not fit its argument prints
// "%!d(string=...)", a missing argument "%!d(MISSING)".
//
// A type of our own becomes printable by declaring, where ADL finds it,
//   void AppendValue(std::string& out, const T& value, filecourier::text::Verb verb);
#ifndef FILECOURIER_TEXT_FORMAT_H_
#define FILECOURIER_TEXT_FORMAT_H_

#include <concepts>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace filecourier::text {

struct Verb {
  char letter = 'v';
  bool plus = false;  // the "+" flag, as in %+v
};

template <class T>
concept CustomPrintable = requires(std::string& out, const T& value, Verb verb) {
  AppendValue(out, value, verb);
};

// One argument of a format call. Refers to the caller's value, so an Arg must
// not outlive the statement that made it.
class Arg {
 public:
  Arg(std::string_view s) : kind_(Kind::kText), text_(s) {}
  Arg(const std::string& s) : kind_(Kind::kText), text_(s) {}
  // A null pointer prints as "<nil>".
  Arg(const char* s) : kind_(Kind::kText), text_(s != nullptr ? s : "<nil>") {}
  Arg(const Error& e) : kind_(Kind::kText), text_(e.text()) {}
  Arg(bool b) : kind_(Kind::kBool), uint_(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Arg(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      int_ = v;
    } else {
      kind_ = Kind::kUint;
      uint_ = v;
    }
  }
  template <class T>
  requires(CustomPrintable<T> && !std::convertible_to<const T&, std::string_view> &&
           !std::is_arithmetic_v<T>) Arg(const T& v)
      : kind_(Kind::kCustom), custom_(&v), append_([](std::string& out, const void* p, Verb verb) {
          AppendValue(out, *static_cast<const T*>(p), verb);
        }) {}

  // Appends the argument as `verb` prints it, flags and width aside.
  void Append(std::string& out, Verb verb) const;

 private:
  enum class Kind { kText, kBool, kInt, kUint, kCustom };
  Kind kind_ = Kind::kText;
  std::string_view text_;
  long long int_ = 0;
  unsigned long long uint_ = 0;
  const void* custom_ = nullptr;
  void (*append_)(std::string&, const void*, Verb) = nullptr;
};

// Returns `format` with its verbs replaced by `args`, in order.
std::string Format(std::string_view format, std::span<const Arg> args);

// Like Format, but what each argument prints passes through
// AppendEscapedLine (quote.h), so that no argument can break the line; the
// format's own text is kept as it is.
std::string FormatLine(std::string_view format, std::span<const Arg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return Format(format, {});
  } else {
    const Arg list[] = {Arg(args)...};
    return Format(format, list);
  }
}

// Returns a failure whose text is the formatted message.
template <class... Args>
std::unexpected<Error> Errorf(std::string_view format, const Args&... args) {
  return Fail(Sprintf(format, args...));
}

}  // namespace filecourier::text

#endif  // FILECOURIER_TEXT_FORMAT_H_
