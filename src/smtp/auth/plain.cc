/*
 * Sends the whole PLAIN credential in the initial response once the connection check has passed;
 * no progress is recorded, so Next judges by `more` alone.
 */
#include "smtp/auth/plain.h"

namespace filecourier::smtp {
namespace {

class PlainMech final : public Auth {
 public:
  PlainMech(std::string identity, std::string username, std::string password, std::string host)
      : identity_(std::move(identity)),
        username_(std::move(username)),
        password_(std::move(password)),
        host_(std::move(host)) {}

  Result<AuthStart> Start(const ServerInfo& server) override {
    if (Status ok = CheckConnection(server, host_); !ok) return FailureOf(ok);
    std::string response = identity_;
    // Appended as a char because a "\0" literal would be taken as an empty C string and add
    // nothing. With an empty identity, "user" and "secret", the response is 1 + 4 + 1 + 6 = 12
    // bytes.
    response += '\0';
    response += username_;
    response += '\0';
    response += password_;
    return AuthStart{"PLAIN", std::move(response)};
  }

  Result<AuthResponse> Next(std::string_view, bool more) override {
    // The initial response says everything; any further challenge is wrong.
    if (more) return Fail("unexpected server challenge");
    return std::nullopt;
  }

 private:
  std::string identity_;
  std::string username_;
  std::string password_;
  std::string host_;
};

}  // namespace

std::unique_ptr<Auth> PlainAuth(std::string identity, std::string username, std::string password,
                                std::string host) {
  return std::make_unique<PlainMech>(std::move(identity), std::move(username), std::move(password),
                                     std::move(host));
}

}  // namespace filecourier::smtp
