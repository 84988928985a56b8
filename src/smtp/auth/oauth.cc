#include "smtp/auth/oauth.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "text/format.h"
#include "text/utf8.h"

namespace filecourier::smtp {
namespace {

// Longest status from a server's error shown in a failure; the rest is cut.
constexpr size_t kMaxStatusShown = 100;

// Returns what a failure says of the server's JSON error `challenge`: its
// status, or why there is none. Nothing else of it is shown, and it never
// holds what the client sent.
std::string ErrorStatus(std::string_view challenge) {
  const auto error = nlohmann::json::parse(challenge, nullptr, false);
  if (error.is_discarded() || !error.is_object()) return "an error that is not JSON";
  const auto status = error.find("status");
  if (status == error.end()) return "an error without a status";
  std::string shown = status->is_string() ? status->get<std::string>() : status->dump();
  if (shown.size() > kMaxStatusShown) shown.resize(kMaxStatusShown);
  return text::Sprintf("status %q", shown);
}

// A user name as a SASL authorization identity in the GS2 header: "," and
// "=" would end or break the field (RFC 5801, section 4).
std::string SaslName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == ',') {
      out += "=2C";
    } else if (c == '=') {
      out += "=3D";
    } else {
      out += c;
    }
  }
  return out;
}

// Separates the fields of both mechanisms' messages (^A); a control character
// in a user name or a token would forge or cut one.
constexpr std::string_view kSep = "\x01";

class BearerMech final : public Auth {
 public:
  enum Kind { kXOAuth2, kOAuthBearer };

  BearerMech(Kind kind, std::string username, std::string token, std::string host, uint16_t port)
      : kind_(kind),
        username_(std::move(username)),
        token_(std::move(token)),
        host_(std::move(host)),
        port_(port) {}

  Result<AuthStart> Start(const ServerInfo& server) override {
    if (Status ok = CheckConnection(server, host_); !ok) return FailureOf(ok);
    if (text::HoldsControl(username_) || text::HoldsControl(token_)) {
      return Fail("the user name or the access token holds a control character");
    }
    const std::string bearer = text::Sprintf("auth=Bearer %s%s%s", token_, kSep, kSep);
    if (kind_ == kXOAuth2) {
      return AuthStart{"XOAUTH2", text::Sprintf("user=%s%s%s", username_, kSep, bearer)};
    }
    const std::string identity = username_.empty() ? "" : "a=" + SaslName(username_);
    return AuthStart{"OAUTHBEARER", text::Sprintf("n,%s,%shost=%s%sport=%d%s%s", identity, kSep,
                                                  host_, kSep, port_, kSep, bearer)};
  }

  Result<AuthResponse> Next(std::string_view challenge, bool more) override {
    if (!more) return std::nullopt;
    // The only challenge is the error; once it is answered the server owes
    // its final reply.
    if (error_status_) return Fail("unexpected server challenge");
    error_status_ = ErrorStatus(challenge);
    return std::string(kind_ == kXOAuth2 ? "" : kSep);
  }

  Error Refused(Error refusal) override {
    if (!error_status_) return refusal;
    return Error(
        text::Sprintf("%v (the server refused the access token with %s)", refusal, *error_status_));
  }

 private:
  const Kind kind_;
  const std::string username_;
  const std::string token_;
  const std::string host_;
  const uint16_t port_;
  std::optional<std::string> error_status_;  // set by the error challenge
};

}  // namespace

std::unique_ptr<Auth> XOAuth2Auth(std::string username, std::string token, std::string host) {
  return std::make_unique<BearerMech>(BearerMech::kXOAuth2, std::move(username), std::move(token),
                                      std::move(host), 0);
}

std::unique_ptr<Auth> OAuthBearerAuth(std::string username, std::string token, std::string host,
                                      uint16_t port) {
  return std::make_unique<BearerMech>(BearerMech::kOAuthBearer, std::move(username),
                                      std::move(token), std::move(host), port);
}

}  // namespace filecourier::smtp
