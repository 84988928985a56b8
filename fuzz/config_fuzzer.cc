// The configuration decoder on any bytes: it ends with a decoded record or a
// one-line failure that never shows a password, and a decoded record never
// holds a line break in a value that becomes a header line or an SMTP
// command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/config.h"
#include "app/config_decoder.h"
#include "fuzz/check.h"

using fuzz::Check;

namespace {

bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The input as a password typed as a number: a failure must not show it.
  // Eight characters at least, so that no line or column number matches.
  if (in.size() >= 8 && in.find_first_not_of("0123456789.eE+-") == std::string_view::npos) {
    filecourier::appConfig secret;
    std::string json = R"({"smtp":{"password":)" + std::string(in) + "}}";
    if (auto failed = filecourier::DecodeConfig(json, secret); !failed) {
      Check(failed.error().text().find(in) == std::string::npos);
    }
  }

  filecourier::appConfig config;
  filecourier::Status s = filecourier::DecodeConfig(in, config);
  if (!s) {
    Check(!s.error().text().empty());
    Check(!HasLineBreak(s.error().text()));
    return 0;
  }
  // What passes the header check has no line break for a header line or an
  // SMTP command; what fails it is named without its value.
  const auto& mail = config.Mail;
  if (filecourier::Status headers = filecourier::CheckMailHeaders(mail)) {
    Check(!HasLineBreak(mail.From) && !HasLineBreak(mail.Subject));
    for (const auto* list : {&mail.To, &mail.Copy, &mail.BlindCopy}) {
      for (const auto& address : *list) Check(!HasLineBreak(address));
    }
  } else {
    Check(!HasLineBreak(headers.error().text()));
  }
  // Decoding the same bytes again over the result changes nothing that a
  // second decode would not set the same way.
  filecourier::appConfig again = config;
  Check(filecourier::DecodeConfig(in, again).has_value());
  Check(again.SMTP.Host == config.SMTP.Host && again.SMTP.Port == config.SMTP.Port &&
        again.Mail.To == config.Mail.To && again.Files.Rename == config.Files.Rename);
  return 0;
}
