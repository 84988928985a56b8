#include "app/password.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/command.h"
#include "tests/scoped_env.h"
#include "tests/temp_folder.h"
#include "text/format.h"

namespace filecourier {
namespace {

using std::chrono::milliseconds;

constexpr char kSecret[] = "pw-Qx9zr-41";

// Returns the password LoadPassword takes from `config`, or its failure.
std::string Loaded(appConfig config, milliseconds limit = std::chrono::seconds(10)) {
  Status s = LoadPassword(config, limit);
  return s ? "password " + config.SMTP.Password : s.error().text();
}

TEST(LoadPassword, FromAFile) {
  fixture::TempFolder dir;
  const auto file = [&](const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = dir.Write(name, content);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  };
  const std::string good = file("good", std::string(kSecret) + "\nsecond line\n", 0600);
  EXPECT_EQ(symlink(good.c_str(), dir.Join("link").c_str()), 0);
  EXPECT_EQ(mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  const std::string refused = "Could not read the SMTP password from \"smtp.password_file\" ";
  const struct {
    std::string path, want;
  } cases[] = {
      {good, std::string("password ") + kSecret},
      {file("crlf", "a b\r\n", 0400), "password a b"},
      {file("no line end", "last", 0600), "password last"},
      {file("long", std::string(kMaxPasswordLength, 't') + "\n", 0600),
       "password " + std::string(kMaxPasswordLength, 't')},
      // A link is followed: systemd and container runtimes hand secrets over
      // through links. The checks are of the file itself.
      {dir.Join("link"), std::string("password ") + kSecret},
      {dir.Join("missing"),
       refused + text::Sprintf("%q: open: No such file or directory", dir.Join("missing"))},
      {dir.path(), refused + text::Sprintf("%q: it is not a regular file", dir.path())},
      {dir.Join("fifo"), refused + text::Sprintf("%q: it is not a regular file", dir.Join("fifo"))},
      {file("group", kSecret, 0640),
       refused + text::Sprintf("%q: it is readable by its group or others (mode 0640); allow its "
                               "owner alone",
                               dir.Join("group"))},
      {file("others", kSecret, 0604),
       refused + text::Sprintf("%q: it is readable by its group or others (mode 0604); allow its "
                               "owner alone",
                               dir.Join("others"))},
      {file("empty", "", 0600),
       refused + text::Sprintf("%q: its first line is empty", dir.Join("empty"))},
      {file("blank", "\nsecond\n", 0600),
       refused + text::Sprintf("%q: its first line is empty", dir.Join("blank"))},
      {file("too long", std::string(kMaxPasswordLength + 1, 't'), 0600),
       refused +
           text::Sprintf("%q: its first line is longer than 16384 bytes", dir.Join("too long"))},
      // A NUL would forge PLAIN fields; any control character but the line
      // end is refused, and the value never shown.
      {file("nul", std::string("ab\0cd\n", 6), 0600),
       refused + text::Sprintf("%q: its first line holds a control character", dir.Join("nul"))},
      {file("cr inside", "ab\rcd\r\n", 0600),
       refused +
           text::Sprintf("%q: its first line holds a control character", dir.Join("cr inside"))},
      {file("tab", "ab\tcd", 0600),
       refused + text::Sprintf("%q: its first line holds a control character", dir.Join("tab"))},
      // Our whole environment, NUL-separated, in a file of mode 0400.
      {"/proc/self/environ",
       refused + "\"/proc/self/environ\": its first line holds a control character"},
  };
  for (const auto& c : cases) {
    appConfig config;
    config.PasswordFile = c.path;
    EXPECT_EQ(Loaded(config), c.want) << c.path;
  }
  if (geteuid() != 0) {  // root reads any file
    appConfig config;
    config.PasswordFile = file("unreadable", kSecret, 0200);
    EXPECT_EQ(Loaded(config),
              refused + text::Sprintf("%q: open: Permission denied", dir.Join("unreadable")));
  }
  // Neither key: the password of the configuration stays.
  appConfig plain;
  plain.SMTP.Password = "inline";
  EXPECT_EQ(Loaded(plain), "password inline");
}

// systemd hands the service a copy of its credential, readable by the
// service's user through an ACL, which shows as group read (mode 0440). Its
// private credentials folder makes that harmless there, and only there: not
// for a file elsewhere, nor for a link from that folder to one.
TEST(LoadPassword, GroupBitsCountOutsideTheCredentialsFolder) {
  if (std::system("setfacl --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "setfacl (Debian's acl) is not installed";
  }
  fixture::TempFolder dir;
  ASSERT_EQ(mkdir(dir.Join("credentials").c_str(), 0500 | S_IWUSR), 0);
  ASSERT_EQ(mkdir(dir.Join("elsewhere").c_str(), 0700), 0);
  for (const char* folder : {"credentials", "elsewhere"}) {
    const std::string path = dir.Write(std::string(folder) + "/smtp-password", kSecret);
    ASSERT_EQ(chmod(path.c_str(), 0400), 0);
    ASSERT_EQ(std::system(("setfacl -m u:nobody:r " + path).c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, 0440u) << path;
  }
  const std::string others = dir.Write("credentials/others", kSecret);
  ASSERT_EQ(chmod(others.c_str(), 0404), 0);
  ASSERT_EQ(symlink(dir.Join("elsewhere/smtp-password").c_str(),
                    dir.Join("credentials/link").c_str()),
            0);
  const std::string credentials = dir.Join("credentials");
  const std::string accepted = std::string("password ") + kSecret;
  const auto refused = [](const std::string& path, const char* mode) {
    return text::Sprintf(
        "Could not read the SMTP password from \"smtp.password_file\" %q: it is readable by its "
        "group or others (mode %s); allow its owner alone",
        path, mode);
  };
  const struct {
    std::string path, credentials, want;
  } cases[] = {
      {credentials + "/smtp-password", credentials, accepted},
      {credentials + "/./smtp-password", credentials + "/", accepted},
      {credentials + "/smtp-password", "", refused(credentials + "/smtp-password", "0440")},
      {dir.Join("elsewhere/smtp-password"), credentials,
       refused(dir.Join("elsewhere/smtp-password"), "0440")},
      {credentials + "/link", credentials, refused(credentials + "/link", "0440")},
      {others, credentials, refused(others, "0404")},
  };
  for (const auto& c : cases) {
    appConfig config;
    config.PasswordFile = c.path;
    Status s = LoadPassword(config, std::chrono::seconds(10), c.credentials);
    EXPECT_EQ(s ? "password " + config.SMTP.Password : s.error().text(), c.want)
        << c.path << " with " << c.credentials;
  }
}

// Each case is a shell script run as the command; "$0" is the script's own
// name in the failure texts.
TEST(LoadPassword, FromACommand) {
  const std::string failed = "Could not get the SMTP password from \"smtp.password_command\": ";
  const struct {
    std::string name, script, want;
  } cases[] = {
      {"prints", "printf '%s\\n' " + std::string(kSecret) + "; echo rest",
       std::string("password ") + kSecret},
      {"prints without a line end, and to standard error", "printf tok; echo noise >&2",
       "password tok"},
      {"fails, its standard error on one line",
       "echo " + std::string(kSecret) + "; printf 'no entry\\n\\033[31mx\\n' >&2; exit 3",
       failed + "\"/bin/sh\" ended with status 3; standard error: \"no entry\\n\\x1b[31mx\""},
      {"fails silently", "exit 1", failed + "\"/bin/sh\" ended with status 1"},
      {"killed by a signal", "kill -9 $$", failed + "\"/bin/sh\" was ended by signal 9"},
      {"prints nothing", "true",
       failed + "\"/bin/sh\" printed no password: its first line is empty"},
      {"prints an empty line", "echo; echo " + std::string(kSecret) + "; echo why >&2",
       failed +
           "\"/bin/sh\" printed no password: its first line is empty; standard error: \"why\""},
      // Far more than a pipe holds: the command never blocks on its output.
      {"prints a lot", "echo tok; head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2",
       "password tok"},
      // Standard input is /dev/null: cat ends at once.
      {"reads its input", "cat; echo tok", "password tok"},
      {"prints a NUL", "printf 'ab\\000cd\\n'",
       failed + "\"/bin/sh\" printed no password: its first line holds a control character"},
      {"prints an escape", "printf 'ab\\033cd'",
       failed + "\"/bin/sh\" printed no password: its first line holds a control character"},
  };
  for (const auto& c : cases) {
    appConfig config;
    config.PasswordCommand = {"/bin/sh", "-c", c.script};
    const std::string got = Loaded(config);
    EXPECT_EQ(got, c.want) << c.name;
  }
  appConfig missing;
  missing.PasswordCommand = {"/nonexistent/helper", "arg"};
  EXPECT_EQ(Loaded(missing), failed + "start /nonexistent/helper: No such file or directory");
  // Found through PATH, as a shell would.
  appConfig echo;
  echo.PasswordCommand = {"echo", "from-path"};
  EXPECT_EQ(Loaded(echo), "password from-path");
}

// A command that hangs is killed by its pid at the limit and reaped: no
// zombie stays behind, and the start-up waits no longer than the limit.
TEST(LoadPassword, AHangingCommandIsKilledAndReaped) {
  fixture::TempFolder dir;
  const std::string pid_file = dir.Join("pid");
  appConfig config;
  config.PasswordCommand = {"/bin/sh", "-c",
                            "echo $$ > " + pid_file + "; echo waiting >&2; exec sleep 30"};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Loaded(config, milliseconds(300)),
            "Could not get the SMTP password from \"smtp.password_command\": \"/bin/sh\" did not "
            "end within 300 ms and was killed; standard error: \"waiting\"");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  auto pid = fixture::ReadFile(pid_file);
  ASSERT_TRUE(pid) << pid.error().text();
  // Reaped: the pid names no process at all, not even a zombie.
  EXPECT_EQ(kill(std::stoi(*pid), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// What the helper starts is ended with it, by its process group, whether
// it ran out of time, failed or printed a password: nothing of it outlives
// the call. We stand in for init as the orphans' reaper, so that the test
// sees how each ended.
TEST(RunCommand, NothingTheHelperStartedOutlivesIt) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  fixture::TempFolder dir;
  const std::string pid_file = dir.Join("pid");
  const struct {
    std::string name, then;
    milliseconds limit;
    std::string want;
  } cases[] = {
      {"runs out of time", "wait", milliseconds(300), "timed out"},
      {"fails", "exit 3", std::chrono::seconds(10), "status 3"},
      {"prints a password", "echo tok", std::chrono::seconds(10), "status 0 tok\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = RunCommand({"/bin/sh", "-c", "sleep 50 & echo $! > " + pid_file + "; " + c.then},
                          c.limit);
    ASSERT_TRUE(run) << run.error().text();
    const std::string ended = run->timed_out ? "timed out"
                                             : text::Sprintf("status %d", run->status) +
                                                   (run->out.empty() ? "" : " " + run->out);
    EXPECT_EQ(ended, c.want);
    auto pid_text = fixture::ReadFile(pid_file);
    ASSERT_TRUE(pid_text) << pid_text.error().text();
    const pid_t sleeper = std::stoi(*pid_text);
    // Killed by the time we look, or a moment later: SIGKILL takes effect
    // as the process next runs.
    int status = 0;
    pid_t reaped = 0;
    for (int i = 0; i < 500 && reaped == 0; ++i) {
      reaped = waitpid(sleeper, &status, WNOHANG);
      if (reaped == 0) std::this_thread::sleep_for(milliseconds(10));
    }
    if (reaped == 0) {  // still running: ours to end now
      kill(sleeper, SIGKILL);
      waitpid(sleeper, &status, 0);
      ADD_FAILURE() << "the helper's child outlived it";
    } else {
      EXPECT_EQ(reaped, sleeper);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
  }
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

// The command gets PATH and HOME of ours and nothing else: no variable, no
// descriptor, and not the SIGPIPE that the program ignores.
TEST(RunCommand, GetsOnlyPathHomeAndTheStandardDescriptors) {
  fixture::ScopedEnv home("HOME", "/home/courier");
  fixture::ScopedEnv secret("SMTP_SECRET", kSecret);
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(leaked, 3);
  auto run = RunCommand({"/bin/sh", "-c",
                         "env | grep -v '^PWD=' | sort; test -e /proc/self/fd/" +
                             std::to_string(leaked) + " && echo descriptor leaked"},
                        std::chrono::seconds(10));
  ::close(leaked);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->out, "HOME=/home/courier\nPATH=" + std::string(getenv("PATH")) + "\n");
  EXPECT_EQ(run->err, "");
  EXPECT_EQ(run->status, 1);  // of the test that found no descriptor

  auto* const previous = std::signal(SIGPIPE, SIG_IGN);
  auto piped =
      RunCommand({"/bin/sh", "-c", "kill -PIPE $$; echo survived"}, std::chrono::seconds(10));
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(piped) << piped.error().text();
  EXPECT_EQ(piped->out, "");
  EXPECT_EQ(piped->signal, SIGPIPE);
}

}  // namespace
}  // namespace filecourier
