#include "tests/postfix_server.h"

namespace filecourier::fixture {

Result<PostfixServer> PostfixServer::Start(const PostfixOptions& options) {
  std::vector<std::string> argv = {FILECOURIER_PYTHON,
                                   FILECOURIER_SOURCE_DIR "/tests/postfix_server.py",
                                   "--cert",
                                   options.cert.cert,
                                   "--key",
                                   options.cert.key,
                                   "--user",
                                   options.username,
                                   "--password",
                                   options.password,
                                   "--message-size-limit",
                                   std::to_string(options.message_size_limit)};
  for (const std::string& mailbox : options.mailboxes)
    argv.insert(argv.end(), {"--mailbox", mailbox});
  auto server = MailServer::Start(argv, 4, options.ready_timeout, {"maillog"});
  if (!server) return FailureOf(server);
  return PostfixServer(std::move(*server));
}

}  // namespace filecourier::fixture
