/*
 * Pins what the mechanisms answer at each step by calling them directly with made-up servers and
 * challenges; no connection is opened. The state and token tests turn results into text and join
 * them into one transcript, so a failure shows the whole exchange and where it departs. An
 * exchange runs Start, then Next for each challenge, then Refused if the server says no.
 * Mechanisms may keep state between these calls, so each case works on its own.
 */
#include "smtp/auth/auth.h"

#include <gtest/gtest.h>

#include <string>

#include "smtp/auth/login.h"
#include "smtp/auth/multi.h"
#include "smtp/auth/oauth.h"
#include "smtp/auth/plain.h"

namespace filecourier::smtp {
namespace {

// Keeps an absent response ("none") apart from an empty one ("[]"), since the first ends the
// exchange and the second sends an empty line. The `if constexpr` is needed because only AuthStart
// has a name and an initial response; another T is read as an optional string.
template <class T>
std::string Show(const Result<T>& r) {
  if (!r) return "fail: " + r.error().text();
  if constexpr (std::is_same_v<T, AuthStart>) {
    return r->name + (r->initial ? " [" + *r->initial + "]" : " none");
  } else {
    return *r ? "[" + **r + "]" : "none";
  }
}

// The last row breaks both rules and expects the encryption error, which fixes the order of the
// two checks.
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
  // Generic because CheckConnection returns a Status and Start a Result<AuthStart>.
  const auto text = [](const auto& r) { return r ? std::string("ok") : r.error().text(); };
  for (const auto& c : cases) {
    // Every mechanism refuses on the same grounds, with the same text: a
    // token is a credential like a password.
    std::string want = c.want, got = text(CheckConnection(c.server, c.host));
    // An initializer list has only const elements, so a unique_ptr could not be moved out of it;
    // raw pointers go through the list and are owned again in the body. With four mechanisms,
    // `want` ends up as c.want five times, joined by " / ".
    for (auto* mech :
         {PlainAuth("", "u", "p", c.host).release(), LoginAuth("u", "p", c.host).release(),
          XOAuth2Auth("u", "t", c.host).release(),
          OAuthBearerAuth("u", "t", c.host, 587).release()}) {
      want += " / " + c.want;
      got += " / " + text(std::unique_ptr<Auth>(mech)->Start(c.server));
    }
    EXPECT_EQ(want, got) << c.server.name << " " << c.host;
  }
}

// A refused call must leave the state alone: after the second Start and after each Next without a
// challenge, the following valid call goes on as if nothing had happened. Once the password is
// out, `more` no longer matters and both answers are "none".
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
  // The length is given because a C string would end at the first NUL: 7 for "PLAIN [", 1 + 4 + 1
  // + 6 for the NULs, "user" and "secret", and 2 for "]" and the newline make 21.
  EXPECT_EQ(std::string("PLAIN [\0user\0secret]\n", 21) +
                "fail: unexpected server challenge\n"
                "none\n",
            got);
}

// The initial responses, byte for byte (^A is \x01), and the answer to the
// error challenge that each mechanism owes before the server's final reply.
TEST(AuthTest, BearerTokens) {
  const ServerInfo server{"mx", true, {}};
  const std::string error = R"({"status":"invalid_token","scope":"mail","schemes":"bearer"})";
  const struct {
    std::string name;
    std::unique_ptr<Auth> mech;
    std::string want;
  } cases[] = {
      {"XOAUTH2", XOAuth2Auth("user@example.com", "ya29.tok", "mx"),
       "XOAUTH2 [user=user@example.com\\x01auth=Bearer ya29.tok\\x01\\x01]\n"
       "[]\n"
       "fail: unexpected server challenge\n"},
      {"OAUTHBEARER", OAuthBearerAuth("user@example.com", "ya29.tok", "mx", 587),
       "OAUTHBEARER [n,a=user@example.com,\\x01host=mx\\x01port=587\\x01auth=Bearer "
       "ya29.tok\\x01\\x01]\n"
       "[\\x01]\n"
       "fail: unexpected server challenge\n"},
      // "," and "=" would end or break the identity of the GS2 header.
      {"OAUTHBEARER, a user name with , and =", OAuthBearerAuth("a,b=c", "t", "mx", 465),
       "OAUTHBEARER [n,a=a=2Cb=3Dc,\\x01host=mx\\x01port=465\\x01auth=Bearer t\\x01\\x01]\n"
       "[\\x01]\n"
       "fail: unexpected server challenge\n"},
      {"OAUTHBEARER without a user name", OAuthBearerAuth("", "t", "mx", 465),
       "OAUTHBEARER [n,,\\x01host=mx\\x01port=465\\x01auth=Bearer t\\x01\\x01]\n"
       "[\\x01]\n"
       "fail: unexpected server challenge\n"},
      // A ^A in either would forge a field.
      {"XOAUTH2, a control character in the token",
       XOAuth2Auth("u",
                   std::string("t\x01"
                               "auth=x"),
                   "mx"),
       "fail: the user name or the access token holds a control character\n[]\n"
       "fail: unexpected server challenge\n"},
      {"OAUTHBEARER, a control character in the user name", OAuthBearerAuth("u\n", "t", "mx", 1),
       "fail: the user name or the access token holds a control character\n[\\x01]\n"
       "fail: unexpected server challenge\n"},
  };
  // Spells ^A out as the four characters \x01, so that a failure message stays readable.
  const auto visible = [](std::string s) {
    std::string out;
    for (char ch : s) out += ch == '\x01' ? std::string("\\x01") : std::string(1, ch);
    return out;
  };
  for (const auto& c : cases) {
    // Next is called even where Start failed: it does not depend on Start, so the first error
    // challenge still gets its answer and the second is refused.
    std::string got = visible(Show(c.mech->Start(server))) + "\n";
    got += visible(Show(c.mech->Next(error, true))) + "\n";
    got += Show(c.mech->Next(error, true)) + "\n";
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The server's final refusal carries the status of its JSON error, and
// nothing else of it; without an error challenge it stays as it is.
TEST(AuthTest, RefusalShowsTheErrorStatus) {
  // A string status is decoded and then quoted, so the JSON escape \n becomes a newline and is
  // shown as \n again; a number is shown by its JSON text. "[1]" is valid JSON but no object, and
  // is reported like text that does not parse.
  const struct {
    std::string challenge, want;
  } cases[] = {
      {R"({"status":"401","schemes":"Bearer","scope":"https://mail.google.com/"})",
       "535 no (the server refused the access token with status \"401\")"},
      {R"({"status":400})", "535 no (the server refused the access token with status \"400\")"},
      {R"({"status":"bad\nline"})",
       "535 no (the server refused the access token with status \"bad\\nline\")"},
      {R"({"status":")" + std::string(200, 's') + R"("})",
       "535 no (the server refused the access token with status \"" + std::string(100, 's') +
           "\")"},
      {R"({"scope":"x"})",
       "535 no (the server refused the access token with an error without a "
       "status)"},
      {"not json", "535 no (the server refused the access token with an error that is not JSON)"},
      {"[1]", "535 no (the server refused the access token with an error that is not JSON)"},
  };
  for (const auto& c : cases) {
    for (auto* raw : {XOAuth2Auth("u", "tok", "mx").release(),
                      OAuthBearerAuth("u", "tok", "mx", 1).release()}) {
      std::unique_ptr<Auth> mech(raw);
      ASSERT_TRUE(mech->Start({"mx", true, {}}));
      ASSERT_TRUE(mech->Next(c.challenge, true));
      EXPECT_EQ(mech->Refused(Error("535 no")).text(), c.want) << c.challenge;
    }
  }
  auto untouched = XOAuth2Auth("u", "tok", "mx");
  ASSERT_TRUE(untouched->Start({"mx", true, {}}));
  EXPECT_EQ(untouched->Refused(Error("535 no")).text(), "535 no");
  // The chooser passes the refusal to the mechanism it chose.
  AuthMechs mechs;
  mechs["XOAUTH2"] = XOAuth2Auth("u", "tok", "mx");
  auto chooser = MultiAuth(std::move(mechs), nullptr);
  // Nothing is chosen before Start, so the refusal comes back unchanged.
  EXPECT_EQ(chooser->Refused(Error("535 no")).text(), "535 no");
  // PLAIN is advertised first but is not in the map, so the chooser skips it and starts XOAUTH2.
  ASSERT_TRUE(chooser->Start({"mx", true, {"PLAIN", "XOAUTH2"}}));
  ASSERT_TRUE(chooser->Next(R"({"status":"x"})", true));
  EXPECT_EQ(chooser->Refused(Error("535 no")).text(),
            "535 no (the server refused the access token with status \"x\")");
}

}  // namespace
}  // namespace filecourier::smtp
