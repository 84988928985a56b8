// Every example configuration that the documents show (the README's JSON
// blocks, the manual page's, examples/*.json) is run as an operator would
// run it, against aiosmtpd on 127.0.0.1: only the server's name and port are
// changed, and its absolute paths are moved under a temporary folder. The
// mail must arrive with the files the filter selects, the sent files must be
// disposed of as the example says, and a second pass must send nothing
// again. The schema must accept every example too.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/certificates.h"
#include "tests/child_process.h"
#include "tests/config_schema.h"
#include "tests/mime_readback.h"
#include "tests/program_fixture.h"
#include "tests/smtp_server.h"
#include "tests/temp_folder.h"

namespace filecourier {
namespace {

using nlohmann::json;

struct Example {
  std::string where;  // the document and the example's number in it
  std::string text;   // as the document shows it
};

std::string Read(const std::string& relative) {
  auto text = fixture::ReadFile(FILECOURIER_SOURCE_DIR "/" + relative);
  EXPECT_TRUE(text) << text.error().text();
  return text.value_or("");
}

// Each ```json block of the README, each .EX block of the manual page that
// holds an object, and each configuration in examples/.
std::vector<Example> Examples() {
  std::vector<Example> out;
  const auto collect = [&](const std::string& document, const RE2& pattern,
                           const std::function<std::string(std::string)>& unescape) {
    const std::string text = Read(document);
    re2::StringPiece rest(text);
    std::string block;
    for (int n = 1; RE2::FindAndConsume(&rest, pattern, &block);) {
      out.push_back({document + " example " + std::to_string(n++), unescape(block)});
    }
  };
  collect("README.md", RE2("(?ms)^```json\n(.*?)^```"), [](std::string s) { return s; });
  collect("doc/filecourier.1", RE2(R"((?ms)^\.EX\n(\{.*?)^\.EE)"), [](std::string s) {
    RE2::GlobalReplace(&s, R"(\\e)", R"(\\)");
    RE2::GlobalReplace(&s, R"(\\-)", "-");
    return s;
  });
  for (const auto& entry : std::filesystem::directory_iterator(FILECOURIER_SOURCE_DIR "/examples")) {
    const std::string name = entry.path().filename();
    if (name.ends_with(".json") && !name.ends_with(".schema.json")) {
      out.push_back({"examples/" + name, Read("examples/" + name)});
    }
  }
  return out;
}

// The example as a whole configuration: a block that shows some sections
// ("smtp": {...}) replaces them in the README's complete example.
json Whole(const Example& example, const json& complete) {
  const size_t start = example.text.find_first_not_of(" \n");
  if (example.text[start] == '{') return json::parse(example.text);
  json whole = complete;
  const json sections = json::parse("{" + example.text + "}");
  for (const auto& [key, value] : sections.items()) whole[key] = value;
  return whole;
}

// A file's path under `root` when the example names it absolutely.
std::string Under(const std::string& root, const std::string& path) {
  return path.starts_with('/') ? root + path : path;
}

void MakeFile(const std::string& path, const std::string& content, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Every regular file under `root` by its content.
std::multimap<std::string, std::string> FilesByContent(const std::string& root) {
  std::multimap<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      out.emplace(fixture::ReadFile(entry.path()).value_or(""), entry.path().string());
    }
  }
  return out;
}

// What a pass printed, checked: status 0, no error or warning, nothing on
// standard error, no credential.
void ExpectCleanPass(const Result<fixture::ProgramRun>& run, const std::string& password) {
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->status, 0) << run->out;
  EXPECT_FALSE(run->out.contains("[error]") || run->out.contains("[warning]")) << run->out;
  EXPECT_EQ(run->err, "");
  fixture::ExpectNoCredential(json{{"smtp", {{"password", password}}}}, run->out, "the output");
}

TEST(DocExamplesTest, EveryExampleMailsAndDisposes) {
  const std::vector<Example> examples = Examples();
  // The README's complete example, two blocks there, the manual page's and
  // examples/config.json at least.
  ASSERT_GE(examples.size(), 4u);
  const json complete = json::parse(examples.front().text);
  ASSERT_TRUE(complete.contains("files")) << "README.md: the first example is not complete";

  std::vector<fixture::SchemaCase> schema_cases;
  for (const Example& example : examples) {
    schema_cases.push_back({Whole(example, complete).dump(), true});
  }
  fixture::ExpectSchemaAgrees(schema_cases);

  auto ca = fixture::TestCA::Create();
  ASSERT_TRUE(ca) << ca.error().text();
  auto cert = ca->Issue("server", {"localhost"});
  ASSERT_TRUE(cert) << cert.error().text();
  // Names that a filter for PDF files takes and leaves, the second one's
  // content not text.
  const std::map<std::string, std::string> sources = {
      {"scan 1.pdf", "%PDF-1.7 first scan\n"},
      {"scan-2.pdf", std::string("\0\xff%PDF second\r\n.", 17)},
      {"notes.txt", "not a scan\n"}};

  for (const Example& example : examples) {
    SCOPED_TRACE(example.where);
    fixture::TempFolder folder;
    const std::string& root = folder.path();
    json config = Whole(example, complete);
    json& smtp = config["smtp"];
    json& files = config["files"];

    // The credential: in the file, or in the password file or from the
    // command the example names.
    std::string password = smtp.value("password", "");
    if (password.empty()) password = fixture::kPassword;
    if (smtp.contains("password_file")) {
      smtp["password_file"] = Under(root, smtp["password_file"]);
      MakeFile(smtp["password_file"], password + "\n", 0600);
    }
    if (smtp.contains("password_command")) {
      const std::string program = smtp["password_command"][0];
      ASSERT_TRUE(program.starts_with('/')) << "a command found through PATH: " << program;
      smtp["password_command"][0] = Under(root, program);
      MakeFile(smtp["password_command"][0], "#!/bin/sh\necho '" + password + "'\n", 0700);
    }
    const std::vector<std::string> auth = smtp.value("auth", std::vector<std::string>{});
    fixture::SmtpServerOptions options{
        .username = smtp.value("username", ""),
        .password = password,
        .oauth = std::ranges::any_of(auth, [](const std::string& m) { return m == "XOAUTH2" || m == "OAUTHBEARER"; })};
    if (smtp.value("ssl", false)) {
      options.implicit_tls = *cert;
    } else if (smtp.value("tls", false)) {
      options.starttls = *cert;
    }
    auto server = fixture::SmtpServer::Start(options);
    ASSERT_TRUE(server) << server.error().text();
    smtp["host"] = "localhost";
    smtp["port"] = server->port();

    for (const char* key : {"source", "destination", "journal"}) {
      if (files.contains(key)) files[key] = Under(root, files[key]);
    }
    if (files.contains("journal")) {
      std::filesystem::create_directories(std::filesystem::path(files["journal"]).parent_path());
    }
    const std::string source = files["source"];
    const RE2 filter(files.value("source_regex", ""));
    ASSERT_TRUE(filter.ok()) << filter.error();
    std::map<std::string, std::string> selected;
    for (const auto& [name, content] : sources) {
      MakeFile(source + "/" + name, content, 0644);
      if (RE2::PartialMatch(name, filter)) selected[name] = content;
    }
    ASSERT_FALSE(selected.empty()) << "the filter takes none of the sample names";
    MakeFile(root + "/config.json", config.dump(), 0600);

    const std::vector<std::string> argv = {FILECOURIER_BINARY, "-config", "config.json"};
    const fixture::ChildOptions child{
        .env = {"TZ=UTC0", "SSL_CERT_FILE=" + ca->ca_file()}, .dir = root, .separate_errors = true};
    // With min_age the samples, written just now, wait: a first pass sends
    // nothing. Then the time they would wait is taken as passed.
    if (files.value("min_age", 0) > 0) {
      ExpectCleanPass(fixture::RunProgram(argv, child), password);
      auto waited = server->Messages();
      ASSERT_TRUE(waited) << waited.error().text();
      EXPECT_EQ(waited->size(), 0u) << server->Log();
      files["min_age"] = 0;
      MakeFile(root + "/config.json", config.dump(), 0600);
    }
    ExpectCleanPass(fixture::RunProgram(argv, child), password);

    auto messages = server->Messages();
    ASSERT_TRUE(messages) << messages.error().text();
    ASSERT_EQ(messages->size(), 1u) << server->Log();
    const fixture::ReceivedMessage& sent = messages->front();
    EXPECT_EQ(sent.mail_from, config["mail"]["from"].get<std::string>());
    std::vector<std::string> recipients;
    for (const char* list : {"to", "copy", "blind_copy"}) {
      for (const json& address : config["mail"].value(list, json::array())) {
        recipients.push_back(address);
      }
    }
    EXPECT_EQ(sent.rcpt_tos, recipients);
    EXPECT_EQ(sent.login, options.username);
    EXPECT_EQ(sent.tls.empty(), !options.starttls && !options.implicit_tls);
    auto parts = fixture::ReadBackMime(sent.data);
    ASSERT_TRUE(parts) << parts.error().text();
    std::map<std::string, std::string> attached;
    for (const fixture::MimeLine& line : *parts) {
      if (line.kind == fixture::MimeLine::Kind::kAttachment) attached[line.name] = line.value;
    }
    EXPECT_EQ(attached, selected);

    // What became of each file: a file that was not sent stays; a sent one
    // stays, is gone, or is found once elsewhere, as the example says.
    const bool deletes = files.value("delete_source_files", false);
    const bool disposes =
        deletes || files.value("move_source_files", false) || files.value("rename_source_files", false);
    const auto found = FilesByContent(root);
    for (const auto& [name, content] : sources) {
      SCOPED_TRACE(name);
      const std::string path = source + "/" + name;
      const bool stays = !selected.contains(name) || !disposes;
      EXPECT_EQ(std::filesystem::exists(path), stays);
      const auto [first, last] = found.equal_range(content);
      EXPECT_EQ(std::distance(first, last), deletes && !stays ? 0 : 1);
      if (first != last && !stays) {
        EXPECT_NE(first->second, path);
      }
    }

    // The next pass finds nothing of this one's to send again.
    if (disposes) {
      ExpectCleanPass(fixture::RunProgram(argv, child), password);
      auto again = server->Messages();
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_EQ(again->size(), 1u) << server->Log();
    }
  }
}

}  // namespace
}  // namespace filecourier
