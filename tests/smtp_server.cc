/*
 * Runs a Python SMTP server as a child process and reads back what it received through files in a
 * temporary folder. Start turns the options into command-line arguments, then waits for the
 * child's ready line to learn the port. Messages and Log read the folder afresh on each call, so a
 * message that arrives later shows up in the next call.
 */
#include "tests/smtp_server.h"

#include <iterator>
#include <nlohmann/json.hpp>

namespace filecourier::fixture {
Result<SmtpServer> SmtpServer::Start(const SmtpServerOptions& options) {
  auto folder = TempFolder::Create();
  if (!folder) return FailureOf(folder);
  std::vector<std::string> argv = {
      FILECOURIER_PYTHON, FILECOURIER_SOURCE_DIR "/tests/smtp_server.py",
      "--folder",         folder->path(),
      "--host",           options.host,
      "--user",           options.username,
      "--password",       options.password};
  if (options.starttls) {
    argv.insert(argv.end(), {"--starttls-cert", options.starttls->cert, "--starttls-key",
                             options.starttls->key});
  }
  if (options.implicit_tls) {
    argv.insert(argv.end(),
                {"--tls-cert", options.implicit_tls->cert, "--tls-key", options.implicit_tls->key});
  }
  if (options.oauth) argv.push_back("--oauth");
  for (const std::string& mechanism : options.exclude_mechanisms) {
    argv.insert(argv.end(), {"--exclude-mechanism", mechanism});
  }
  auto process = ChildProcess::Start(argv);
  if (!process) return FailureOf(process);
  const std::string ready = "listening on " + options.host + ":";
  auto line = process->ReadLine(options.ready_timeout);
  // The log has to be read before returning, since the local folder is removed on the way out.
  if (!line || !line->starts_with(ready)) {
    process->Stop();
    std::string why = line ? *line : line.error().text();
    if (auto log = ReadFile(folder->Join("server.log"))) why += "\n" + *log;
    return Fail("smtp_server.py did not start: " + why);
  }
  const int port = std::stoi(line->substr(ready.size()));
  // The ready line carries an IPv6 host bare, but hostport needs brackets to set the port apart:
  // "::1" becomes "[::1]:40125".
  const std::string host =
      options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
  return SmtpServer(std::move(*folder), std::move(*process), static_cast<uint16_t>(port),
                    host + ":" + std::to_string(port));
}

Result<std::vector<ReceivedMessage>> SmtpServer::Messages() const {
  std::vector<ReceivedMessage> messages;
  // Numbers start at 1 and the first missing envelope ends the list: with 1.json and 2.json
  // present, i = 3 returns two messages.
  for (int i = 1;; ++i) {
    // N.json is written last, so its presence means N.eml is whole.
    auto envelope = ReadFile(folder_.Join(std::to_string(i) + ".json"));
    if (!envelope) return messages;
    auto data = ReadFile(folder_.Join(std::to_string(i) + ".eml"));
    if (!data) return FailureOf(data);
    // With exceptions off, malformed JSON yields a discarded value; value() below would throw on a
    // non-object.
    const auto json = nlohmann::json::parse(*envelope, nullptr, false);
    if (json.is_discarded() || !json.is_object())
      return Fail("bad envelope file " + std::to_string(i) + ".json");
    ReceivedMessage m;
    m.mail_from = json.value("mail_from", "");
    m.mail_options = json.value("mail_options", std::vector<std::string>{});
    m.rcpt_tos = json.value("rcpt_tos", std::vector<std::string>{});
    m.login = json.value("login", "");
    m.mechanism = json.value("mechanism", "");
    m.tls = json.value("tls", "");
    m.data = std::move(*data);
    messages.push_back(std::move(m));
  }
}

std::string SmtpServer::Log() const { return ReadFile(folder_.Join("server.log")).value_or(""); }

}  // namespace filecourier::fixture
