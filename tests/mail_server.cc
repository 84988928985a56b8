/*
 * Runs a mail server through a helper script in a child process and reads the results from its
 * temporary folder. Start learns the ports from the helper's first line of output, then moves
 * folder, process and ports into one MailServer, whose destructor ends the run. Delivered and Log
 * take everything from files in that folder, so they depend on it outliving the process.
 */
#include "tests/mail_server.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

namespace filecourier::fixture {

Result<MailServer> MailServer::Start(const std::string& script, std::vector<std::string> args,
                                     const MailServerOptions& options, size_t ports,
                                     std::vector<std::string> logs) {
  auto folder = TempFolder::Create();
  if (!folder) return FailureOf(folder);
  std::vector<std::string> argv = {FILECOURIER_PYTHON,
                                   FILECOURIER_SOURCE_DIR "/tests/" + script,
                                   "--folder",
                                   folder->path(),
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
  argv.insert(argv.end(), args.begin(), args.end());
  for (const std::string& mailbox : options.mailboxes)
    argv.insert(argv.end(), {"--mailbox", mailbox});
  auto process = ChildProcess::Start(argv);
  if (!process) return FailureOf(process);
  auto line = process->ReadLine(options.ready_timeout);
  std::vector<uint16_t> ready;
  if (line) {
    std::istringstream words(*line);
    std::string word;
    words >> word;
    // The word is tested first, so any other line leaves `ready` empty. "ready 2525 4650" gives
    // {2525, 4650}.
    for (unsigned port; word == "ready" && words >> port;)
      ready.push_back(static_cast<uint16_t>(port));
  }
  // Made before the ports are checked, so that the failure path below can call Log() and also ends
  // through the destructor.
  MailServer server(std::move(*folder), std::move(*process), std::move(ready), std::move(logs));
  // With a nonzero `ports`, a failed read, another first word and a wrong number of ports all end
  // here.
  if (server.ports_.size() != ports) {
    // Input closes before ReadAll, since the helper ends on that and its output can then come to
    // an end.
    server.process_.CloseStdin();
    std::string why = line ? *line : line.error().text();
    if (auto rest = server.process_.ReadAll(std::chrono::seconds(30))) why += "\n" + *rest;
    server.process_.Stop();
    return Fail(script + " did not start: " + why + "\n" + server.Log());
  }
  return server;
}

MailServer::~MailServer() {
  // The helper stops the server when its input ends; give it the time that
  // takes before the folder goes.
  process_.CloseStdin();
  // The destructor has no way to report a failed wait, so the result is dropped.
  if (process_.pid() > 0) (void)process_.Wait(std::chrono::seconds(30));
}

Result<std::vector<std::string>> MailServer::Delivered(const std::string& mailbox, size_t count,
                                                       Duration timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::filesystem::path folder = folder_.Join("mail/" + mailbox + "/new");
  for (;;) {
    // By the time of delivery: names need not sort so (a Maildir name's
    // microseconds have no leading zeros), and each case waits for its
    // message before the next is sent.
    std::vector<std::pair<std::filesystem::file_time_type, std::string>> names;
    // With the error code, a folder that cannot be opened counts as empty instead of throwing, and
    // polling goes on.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      names.emplace_back(entry.last_write_time(ec), entry.path().string());
    }
    // Tested before the deadline, so even a zero timeout gets one look. All messages found are
    // returned: with `count` 2 and three files, three.
    if (names.size() >= count) {
      // Pairs compare by time first; equal times fall back to the path.
      std::sort(names.begin(), names.end());
      std::vector<std::string> messages;
      for (const auto& [time, name] : names) {
        auto data = ReadFile(name);
        if (!data) return FailureOf(data);
        messages.push_back(std::move(*data));
      }
      return messages;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(std::to_string(names.size()) + " of " + std::to_string(count) +
                  " messages delivered to " + mailbox + " within the time limit");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string MailServer::Log() const {
  std::string out;
  for (const std::string& log : logs_) {
    // A log that cannot be read adds only its heading, which keeps Log() usable after a failed
    // start.
    out += "== " + log + "\n" + ReadFile(folder_.Join(log)).value_or("");
  }
  return out;
}

}  // namespace filecourier::fixture
