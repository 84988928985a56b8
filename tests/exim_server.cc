/*
 * Runs Exim as a test mail server: Start hands the script and log names to MailServer and wraps
 * the result, and Complaints later filters the logs in that server's folder.
 */
#include "tests/exim_server.h"

#include <sstream>

namespace filecourier::fixture {

Result<EximServer> EximServer::Start(const MailServerOptions& options) {
  // The 4 matches the four EximService values, which port() casts to indexes.
  auto server = MailServer::Start("exim_server.py", {"--exim", FILECOURIER_EXIM}, options, 4,
                                  {"log/mainlog", "log/rejectlog", "log/paniclog"});
  if (!server) return FailureOf(server);
  return EximServer(std::move(*server));
}

std::string EximServer::Complaints() const {
  static constexpr std::string_view kComplaints[] = {
      "synchronization error",    "syntax error",  "protocol error", "TLS error", "lost", "dropped",
      "unexpected disconnection", "header syntax", "line length",    "too many"};
  // Panic log text goes in whole and first; a log that can't be read counts as empty.
  std::string out = ReadFile(folder().Join("log/paniclog")).value_or("");
  std::istringstream lines(ReadFile(folder().Join("log/mainlog")).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    for (std::string_view complaint : kComplaints) {
      // Matches case-sensitively, anywhere in the line.
      if (line.contains(complaint)) {
        out += line + "\n";
        // Keeps a line with two phrases, say "TLS error" and "lost", from being added twice.
        break;
      }
    }
  }
  return out;
}

}  // namespace filecourier::fixture
