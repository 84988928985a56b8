/*
 * Checks the connection gate and the LOGIN and PLAIN mechanisms by calling them directly, without
 * a network. Results are turned into text, so a whole exchange is compared in one step and a
 * failure shows where it departs. Each case makes new mechanisms, since LOGIN is expected to
 * refuse a second Start.
 */
#include "smtp/auth.h"

#include <gtest/gtest.h>

#include <string>

#include "smtp/auth_login.h"
#include "smtp/auth_plain.h"

namespace filecourier::smtp {
namespace {

// "none" stands for no response and "[]" for an empty one. The branch is chosen at compile time
// because the members read for AuthStart do not exist on an optional string.
template <class T>
std::string Show(const Result<T>& r) {
  if (!r) return "fail: " + r.error().text();
  if constexpr (std::is_same_v<T, AuthStart>) {
    return r->name + (r->initial ? " [" + *r->initial + "]" : " none");
  } else {
    return *r ? "[" + **r + "]" : "none";
  }
}

// The last row is both unencrypted and wrongly named, and expects the encryption error: that check
// must come first.
TEST(AuthTest, ConnectionCheckComesBeforeAnyCredential) {
  const struct {
    ServerInfo server;
    std::string host, want;
  } cases[] = {
      {{"mx.example.com", true, {}}, "mx.example.com", "ok"},
      {{"mx.example.com", false, {}}, "mx.example.com", "unencrypted connection"},
      {{"localhost", false, {}}, "localhost", "ok"},
      {{"127.0.0.1", false, {}}, "127.0.0.1", "ok"},
      {{"::1", false, {}}, "::1", "ok"},
      {{"::1", false, {}}, "[::1]", "wrong host name"},
      {{"LOCALHOST", false, {}}, "LOCALHOST", "unencrypted connection"},
      {{"127.0.0.2", false, {}}, "127.0.0.2", "unencrypted connection"},
      {{"mx.example.com", true, {}}, "MX.example.com", "wrong host name"},
      {{"mx.example.com", false, {}}, "other.example.com", "unencrypted connection"},
  };
  const auto text = [](const auto& r) { return r ? std::string("ok") : r.error().text(); };
  for (const auto& c : cases) {
    // Both mechanisms refuse on the same grounds, with the same text.
    auto plain = PlainAuth("", "u", "p", c.host)->Start(c.server);
    auto login = LoginAuth("u", "p", c.host)->Start(c.server);
    EXPECT_EQ(c.want + " / " + c.want + " / " + c.want,
              text(CheckConnection(c.server, c.host)) + " / " + text(plain) + " / " + text(login))
        << c.server.name << " " << c.host;
  }
}

// Refused calls are mixed in between valid ones to show that they do not advance the exchange:
// "Username:" still draws the user name after two failures.
TEST(AuthTest, LoginStates) {
  const ServerInfo server{"mx", true, {"LOGIN"}};
  auto login = LoginAuth("user", "secret", "mx");
  std::string got;
  got += Show(login->Next("x", true)) + "\n";  // before Start
  got += Show(login->Start(server)) + "\n";
  got += Show(login->Start(server)) + "\n";
  got += Show(login->Next("ignored", false)) + "\n";
  got += Show(login->Next("Username:", true)) + "\n";
  got += Show(login->Next("Password:", false)) + "\n";
  got += Show(login->Next("Password:", true)) + "\n";
  got += Show(login->Next("more?", true)) + "\n";
  got += Show(login->Next("done", false)) + "\n";
  EXPECT_EQ(
      "fail: unexpected state\n"
      "LOGIN none\n"
      "fail: unexpected state\n"
      "fail: unexpected lack of server challenge\n"
      "[user]\n"
      "fail: unexpected lack of server challenge\n"
      "[secret]\n"
      "none\n"
      "none\n",
      got);
}

TEST(AuthTest, PlainSaysEverythingAtOnce) {
  auto plain = PlainAuth("", "user", "secret", "mx");
  std::string got = Show(plain->Start({"mx", true, {}})) + "\n";
  got += Show(plain->Next("", true)) + "\n";
  got += Show(plain->Next("2.7.0 ok", false)) + "\n";
  // Without the explicit length of 21 the expected text would stop at its first NUL, right after
  // "PLAIN [".
  EXPECT_EQ(std::string("PLAIN [\0user\0secret]\n", 21) +
                "fail: unexpected server challenge\n"
                "none\n",
            got);
}

}  // namespace
}  // namespace filecourier::smtp
