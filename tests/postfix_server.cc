/*
 * Starts a MailServer with the Postfix script and moves it into a PostfixServer, or passes on the
 * failure.
 */
#include "tests/postfix_server.h"

namespace filecourier::fixture {

Result<PostfixServer> PostfixServer::Start(const MailServerOptions& options) {
  auto server = MailServer::Start("postfix_server.py", {}, options, 5, {"maillog"});
  if (!server) return FailureOf(server);
  return PostfixServer(std::move(*server));
}

}  // namespace filecourier::fixture
