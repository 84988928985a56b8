// The cost of splitting a pass into several mails: 200 files of 1 MiB sent
// to bench/smtp_sink on 127.0.0.1 as one mail, as mails of at most 25 MB
// over one session, and as the same mails each over a connection of its
// own. Prints the median time of each row and the cost of each mail beyond
// the first.
//
// Usage: mail_split_bench [--sink PATH] [--runs N] [--files N]
//   --sink PATH  the sink program (default: smtp_sink beside this program)
//   --runs N     runs of each row, the median is printed (default 3)
//   --files N    files of 1 MiB (default 200)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "mime/mail_groups.h"
#include "smtp/client.h"

namespace {

using namespace filecourier;

constexpr uint64_t kFileSize = 1 << 20;
constexpr uint64_t kLimit = 25'000'000;

// The sink, started with its output on a pipe; ended by its pid.
struct Sink {
  pid_t pid = -1;
  FILE* out = nullptr;
  uint16_t port = 0;

  ~Sink() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (out != nullptr) std::fclose(out);
  }
};

bool StartSink(const std::string& path, Sink& sink) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  sink.pid = ::fork();
  if (sink.pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(fds[1]);
  sink.out = ::fdopen(fds[0], "r");
  int port = 0;
  if (sink.pid < 0 || sink.out == nullptr || std::fscanf(sink.out, "port %d", &port) != 1) {
    return false;
  }
  sink.port = static_cast<uint16_t>(port);
  return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string sink_path = (std::filesystem::path(argv[0]).parent_path() / "smtp_sink").string();
  int runs = 3;
  size_t count = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--sink") {
      sink_path = argv[i + 1];
    } else if (arg == "--runs") {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else if (arg == "--files") {
      count = static_cast<size_t>(std::max(1, std::atoi(argv[i + 1])));
    } else {
      std::fprintf(stderr, "usage: mail_split_bench [--sink PATH] [--runs N] [--files N]\n");
      return 2;
    }
  }

  Sink sink;
  if (!StartSink(sink_path, sink)) {
    std::fprintf(stderr, "could not start %s\n", sink_path.c_str());
    return 1;
  }
  // The sink's lines are not read: a pipe holds far more than a run writes.
  char folder_template[] = "/tmp/mail_split_bench.XXXXXX";
  if (::mkdtemp(folder_template) == nullptr) return 1;
  const std::filesystem::path folder = folder_template;

  std::vector<std::string> paths;
  std::vector<mime::GroupFile> sized;
  std::mt19937_64 random(1);
  std::string content(kFileSize, '\0');
  for (size_t i = 0; i < count; ++i) {
    for (char& c : content) c = static_cast<char>(random());
    paths.push_back((folder / ("scan" + std::to_string(i) + ".pdf")).string());
    FILE* f = std::fopen(paths.back().c_str(), "wb");
    if (f == nullptr || std::fwrite(content.data(), 1, content.size(), f) != content.size()) {
      return 1;
    }
    std::fclose(f);
  }
  for (const std::string& path : paths) sized.push_back({path, kFileSize});

  smtp::Config config;
  config.Host = "127.0.0.1";
  config.Port = sink.port;
  config.Username = "bench";
  config.Password = "bench";
  mime::Mail mail;
  mail.From = "courier@example.org";
  mail.To = {"ops@example.org"};
  mail.Subject = "Scans";
  mail.Body = "Today's scans.";
  auto client = smtp::NewClient(config, nullptr);

  auto groups = mime::GroupMail(mail, sized, kLimit);
  if (!groups || !groups->too_big.empty()) return 1;
  const size_t mails = groups->mails.size();

  // Opens every file afresh, as a pass does, and sends the mails of
  // `which` (each a list of file indexes) over one session or one each.
  auto send = [&](const std::vector<std::vector<size_t>>& which,
                  const std::vector<std::string>& subjects, bool one_session) -> double {
    const auto start = SteadyClock::now();
    std::unique_ptr<smtp::MailSession> session;
    if (one_session) {
      auto opened = client->Open();
      if (!opened) {
        std::fprintf(stderr, "%s\n", opened.error().text().c_str());
        std::exit(1);
      }
      session = std::move(*opened);
    }
    for (size_t k = 0; k < which.size(); ++k) {
      std::vector<File> files;
      for (size_t i : which[k]) {
        files.emplace_back(UniqueFd(::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC)), paths[i]);
      }
      mime::Mail numbered = mail;
      numbered.Subject = subjects[k];
      Status s =
          one_session ? session->Send(numbered, files) : smtp::SendMail(*client, numbered, files);
      if (!s) {
        std::fprintf(stderr, "%s\n", s.error().text().c_str());
        std::exit(1);
      }
    }
    if (session) (void)session->Close();
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
  };

  std::vector<size_t> all(count);
  for (size_t i = 0; i < count; ++i) all[i] = i;
  std::vector<std::vector<size_t>> split;
  std::vector<std::string> subjects;
  for (const mime::MailGroup& group : groups->mails) {
    split.push_back(group.files);
    subjects.push_back(group.subject);
  }

  struct Row {
    const char* name;
    std::function<double()> run;
    double median = 0;
  } rows[] = {
      {"one mail", [&] { return send({all}, {mail.Subject}, true); }},
      {"split, one session", [&] { return send(split, subjects, true); }},
      {"split, a session each", [&] { return send(split, subjects, false); }},
  };
  for (Row& row : rows) {
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) times.push_back(row.run());
    row.median = Median(times);
  }
  std::filesystem::remove_all(folder);

  std::printf(
      "%zu files of 1 MiB, limit %llu octets: %zu mails (largest %llu octets)\n", count,
      static_cast<unsigned long long>(kLimit), mails,
      static_cast<unsigned long long>(
          std::max_element(groups->mails.begin(), groups->mails.end(), [](auto& a, auto& b) {
            return a.size < b.size;
          })->size));
  for (const Row& row : rows) std::printf("%-24s %8.3f s\n", row.name, row.median);
  if (mails > 1) {
    for (size_t i = 1; i < 3; ++i) {
      std::printf("per extra mail (%s): %.2f ms\n", rows[i].name,
                  (rows[i].median - rows[0].median) * 1000 / static_cast<double>(mails - 1));
    }
  }
  return 0;
}
