#include "app/config.h"
#include "app/config_decoder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "tests/config_schema.h"
#include "tests/temp_folder.h"
#include "text/format.h"

namespace filecourier {
namespace {

using fixture::ExpectSchemaAgrees;
using fixture::kSchemaSeesNoSpelling;
using fixture::kSchemaSeesNoSystem;
using fixture::SchemaCase;

std::string List(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ",") + s;
  return "[" + out + "]";
}

// The fields that differ from their empty value, as "key=value" words
// (a true boolean as its bare key), in the order of the key table.
std::string Dump(const appConfig& c) {
  std::vector<std::string> words;
  const auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) words.push_back(std::string(key) + "=" + v);
  };
  const auto flag = [&](const char* key, bool v) {
    if (v) words.push_back(key);
  };
  const auto list = [&](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) words.push_back(std::string(key) + "=" + List(v));
  };
  text("host", c.SMTP.Host);
  if (c.SMTP.Port != 0) words.push_back(text::Sprintf("port=%d", c.SMTP.Port));
  flag("ssl", c.SMTP.SSL);
  flag("tls", c.SMTP.TLS);
  flag("insecure_skip_verify", c.SMTP.InsecureSkipVerify);
  text("username", c.SMTP.Username);
  text("password", c.SMTP.Password);
  text("password_file", c.PasswordFile);
  list("password_command", c.PasswordCommand);
  list("auth", c.SMTP.auth);
  text("from", c.Mail.From);
  list("to", c.Mail.To);
  list("copy", c.Mail.Copy);
  list("blind_copy", c.Mail.BlindCopy);
  text("subject", c.Mail.Subject);
  text("body", c.Mail.Body);
  flag("body_is_html", c.Mail.BodyIsHTML);
  text("source", c.Files.Source);
  text("source_regex", c.Files.SourceRegex);
  flag("delete_source_files", c.Files.DeleteSourceFiles);
  flag("move_source_files", c.Files.MoveSourceFiles);
  flag("rename_source_files", c.Files.RenameSourceFiles);
  text("destination", c.Files.Destination);
  text("rename", c.Files.Rename);
  text("journal", c.Files.JournalPath);
  if (c.Files.MaxMailSize != 0) {
    words.push_back(text::Sprintf("max_mail_size=%d", c.Files.MaxMailSize));
  }
  if (c.Files.MinAge != 0) words.push_back(text::Sprintf("min_age=%d", c.Files.MinAge));
  flag("send_without_files", c.SendWithoutFiles);
  if (c.ExitStatus != kAlwaysZero) text("exit_status", c.ExitStatus);
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

struct DecodeCase {
  std::string json;
  std::string want;            // Dump of the result, or the failure text
  const char* blind = nullptr;  // why the schema cannot refuse it too
};

// Feeds the refused documents of `cases` to the schema as well.
template <typename Cases>
void ExpectSchemaRefuses(const Cases& cases) {
  std::vector<SchemaCase> refused;
  for (const DecodeCase& c : cases) refused.push_back({c.json, false, c.blind});
  ExpectSchemaAgrees(refused);
}

TEST(DecodeConfig, Decodes) {
  const DecodeCase cases[] = {
      {"null", ""},
      {" {} ", ""},
      {R"({"smtp":{"host":"mx","port":587,"ssl":true,"tls":true,"insecure_skip_verify":true,
           "username":"u","password":"p"},
          "mail":{"from":"f@x","to":["a","b"],"copy":["c"],"blind_copy":["d"],"subject":"s",
           "body":"b","body_is_html":true},
          "files":{"source":"in","source_regex":"\\.pdf$","delete_source_files":true,
           "move_source_files":true,"rename_source_files":true,"destination":"out","rename":"r",
           "journal":"j"},
          "send_without_files":true})",
       "host=mx port=587 ssl tls insecure_skip_verify username=u password=p from=f@x to=[a,b] "
       "copy=[c] blind_copy=[d] subject=s body=b body_is_html source=in source_regex=\\.pdf$ "
       "delete_source_files move_source_files rename_source_files destination=out rename=r journal=j "
       "send_without_files"},
      {R"({"smtp":{"password_file":"/run/pw","password_command":["pass","show","mail"],
           "auth":["XOAUTH2","OAUTHBEARER"]},"exit_status":"on_failure"})",
       "password_file=/run/pw password_command=[pass,show,mail] auth=[XOAUTH2,OAUTHBEARER] "
       "exit_status=on_failure"},
      {R"({"smtp":{"auth":["PLAIN"],"password_command":["x"]},"smtp":{"auth":null,
           "password_command":null},"exit_status":"always_zero","exit_status":null})",
       ""},
      // Only the first value is read.
      {R"({"smtp":{"host":"a"}} {"smtp":{"host":"b"}})", "host=a"},
      {"{} trailing, {not json", ""},
      {"null garbage", ""},
      // Keys that match no field are skipped with their values.
      {R"({"mail":{"cc":["x"],"x":{"a":[1,{"b":[null]}]}},"smtp":{"hostport":"h:1"},"y":[]})", ""},
      // A key given twice is applied twice; sections merge key by key.
      {R"({"mail":{"to":["a","b"],"to":["c"]}})", "to=[c]"},
      {R"({"smtp":{"host":"a","port":1},"smtp":{"port":2}})", "host=a port=2"},
      // null leaves fields and sections alone and empties lists.
      {R"({"smtp":{"host":"a","port":5,"ssl":true},"smtp":{"host":null,"port":null,"ssl":null},
          "mail":{"to":["a"],"copy":["b"],"from":"f"},"mail":{"to":null},"mail":null,
          "files":null,"send_without_files":null})",
       "host=a port=5 ssl from=f copy=[b]"},
      {R"({"smtp":{"port":0}})", ""},
      {R"({"smtp":{"port":65535}})", "port=65535"},
      {R"({"files":{"max_mail_size":1}})", "max_mail_size=1"},
      {R"({"files":{"max_mail_size":18446744073709551615}})", "max_mail_size=18446744073709551615"},
      {R"({"files":{"max_mail_size":26214400},"files":{"max_mail_size":null}})",
       "max_mail_size=26214400"},
      {R"({"files":{"min_age":0}})", ""},
      {R"({"files":{"MIN_AGE":86400}})", "min_age=86400"},
      {R"({"files":{"min_age":60},"files":{"min_age":null}})", "min_age=60"},
      // Escapes, surrogate pairs, and invalid UTF-8 replaced by U+FFFD.
      {R"({"mail":{"subject":"\u00e9\ud83d\ude00\"\\\n"}})", "subject=\u00e9\U0001F600\"\\\n"},
      {"{\"mail\":{\"subject\":\"a\xFF"
       "b\xE2\x82\xC0\x80\"}}",
       "subject=a\uFFFDb\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    appConfig config;
    Status s = DecodeConfig(c.json, config);
    EXPECT_TRUE(s) << c.json << "\n" << s.error().text();
    EXPECT_EQ(Dump(config), c.want) << c.json;
  }
}

TEST(DecodeConfig, KeysIgnoreCaseBySimpleFolding) {
  const DecodeCase cases[] = {
      {R"({"SMTP":{"Port":587,"HOST":"h","Ssl":true}})", "host=h port=587 ssl"},
      {"{\"smtp\":{\"insecure_s\u212Aip_verify\":true}}", "insecure_skip_verify"},  // Kelvin sign
      {"{\"smtp\":{\"\u017Fsl\":true}}", "ssl"},                                    // long s
      {"{\"Files\":{\"\u017Fource\":\"in\"}}", "source=in"},
      // Keys that differ in case are one key: the last one wins, an exact
      // match included.
      {R"({"smtp":{"Host":"a","host":"b","HOST":"c"}})", "host=c"},
      // Folding maps one code point to one: these match nothing.
      {"{\"smtp\":{\"\u00DFl\":true}}", ""},
      {"{\"\uFB01les\":{\"source\":\"in\"}}", ""},
      {"{\"f\u0130les\":{\"source\":\"in\"}}", ""},
      {"{\"f\u0131les\":{\"source\":\"in\"}}", ""},
  };
  for (const auto& c : cases) {
    appConfig config;
    EXPECT_TRUE(DecodeConfig(c.json, config)) << c.json;
    EXPECT_EQ(Dump(config), c.want) << c.json;
  }
}

TEST(DecodeConfig, Failures) {
  const DecodeCase cases[] = {
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
      {" \n\t",
       "parse error at line 2, column 2: syntax error while parsing value - unexpected "
       "end of input; expected '[', '{', or a literal"},
      {R"({"smtp":{"host":"a",}})",
       "parse error at line 1, column 21: syntax error while parsing "
       "object key - unexpected '}'; expected string literal"},
      {R"({/* c */})",
       "parse error at line 1, column 2: syntax error while parsing object key - "
       "invalid literal; expected string literal"},
      // A line break inside a string is a syntax error that must not show the
      // string (here a password).
      {"{\"smtp\":{\"password\":\"hunter2\n\"}}",
       "parse error at line 2, column 0: syntax error while parsing value - invalid string: "
       "control character U+000A (LF) must be escaped to \\u000A or \\n"},
      {"[]", "the configuration must be a JSON object or null, not an array"},
      {R"("x")", "the configuration must be a JSON object or null, not a string"},
      {"1", "the configuration must be a JSON object or null, not 1"},
      {R"({"smtp":{"port":65536}})",
       R"("smtp.port" must be a whole number from 0 to 65535, not 65536)"},
      {R"({"smtp":{"port":-1}})", R"("smtp.port" must be a whole number from 0 to 65535, not -1)"},
      {R"({"smtp":{"port":-0}})", R"("smtp.port" must be a whole number from 0 to 65535, not -0)",
       kSchemaSeesNoSpelling},
      {R"({"smtp":{"port":587.0}})",
       R"("smtp.port" must be a whole number from 0 to 65535, not 587.0)",
       kSchemaSeesNoSpelling},
      {R"({"smtp":{"port":5.87e2}})",
       R"("smtp.port" must be a whole number from 0 to 65535, not 5.87e2)",
       kSchemaSeesNoSpelling},
      {R"({"smtp":{"port":"587"}})",
       R"("smtp.port" must be a whole number from 0 to 65535, not a string)"},
      {R"({"smtp":{"PORT":true}})",
       R"("smtp.PORT" must be a whole number from 0 to 65535, not true)"},
      {R"({"smtp":{"host":25}})", R"("smtp.host" must be a string, not 25)"},
      {R"({"smtp":{"ssl":"true"}})", R"("smtp.ssl" must be true or false, not a string)"},
      {R"({"smtp":[]})", R"("smtp" must be an object, not an array)"},
      {R"({"send_without_files":1})", R"("send_without_files" must be true or false, not 1)"},
      {R"({"mail":{"to":"a@x"}})", R"("mail.to" must be an array of strings, not a string)"},
      {R"({"mail":{"to":["a",{"b":1}]}})", R"("mail.to[1]" must be a string, not an object)"},
      {R"({"mail":{"copy":["a","b",null]}})", R"("mail.copy[2]" must be a string, not null)"},
      {R"({"smtp":{"password_command":"pass show mail"}})",
       R"("smtp.password_command" must be an array of strings, not a string)"},
      {R"({"smtp":{"auth":"XOAUTH2"}})",
       R"("smtp.auth" must be an array of strings, not a string)"},
      {R"({"smtp":{"password_file":["a"]}})",
       R"("smtp.password_file" must be a string, not an array)"},
      {R"({"exit_status":3})", R"("exit_status" must be a string, not 3)"},
      {R"({"files":{"max_mail_size":0}})",
       R"("files.max_mail_size" must be a whole number of octets above 0, not 0)"},
      {R"({"files":{"max_mail_size":-5}})",
       R"("files.max_mail_size" must be a whole number of octets above 0, not -5)"},
      {R"({"files":{"max_mail_size":-0}})",
       R"("files.max_mail_size" must be a whole number of octets above 0, not -0)"},
      {R"({"files":{"max_mail_size":1048576.0}})",
       R"("files.max_mail_size" must be a whole number of octets above 0, not 1048576.0)",
       kSchemaSeesNoSpelling},
      {R"({"files":{"max_mail_size":1e6}})",
       R"("files.max_mail_size" must be a whole number of octets above 0, not 1e6)",
       kSchemaSeesNoSpelling},
      {R"({"files":{"max_mail_size":"25MB"}})",
       R"("files.max_mail_size" must be a whole number of octets above 0, not a string)"},
      {R"({"files":{"Max_Mail_Size":false}})",
       R"("files.Max_Mail_Size" must be a whole number of octets above 0, not false)"},
      {R"({"files":{"max_mail_size":18446744073709551616}})",
       R"("files.max_mail_size" must be a whole number of octets above 0, not 18446744073709551616)"},
      // Seconds: a whole number up to a day, so that no typo holds every
      // file back for days; past 32 bits too, where a cast would wrap.
      {R"({"files":{"min_age":-1}})",
       R"("files.min_age" must be a whole number of seconds from 0 to 86400, not -1)"},
      {R"({"files":{"min_age":1.5}})",
       R"("files.min_age" must be a whole number of seconds from 0 to 86400, not 1.5)"},
      {R"({"files":{"min_age":"60"}})",
       R"("files.min_age" must be a whole number of seconds from 0 to 86400, not a string)"},
      {R"({"files":{"min_age":true}})",
       R"("files.min_age" must be a whole number of seconds from 0 to 86400, not true)"},
      {R"({"files":{"min_age":86401}})",
       R"("files.min_age" must be a whole number of seconds from 0 to 86400, not 86401)"},
      {R"({"files":{"min_age":4294967356}})",
       R"("files.min_age" must be a whole number of seconds from 0 to 86400, not 4294967356)"},
      // The whole value is read, then the first wrong type is reported...
      {R"({"mail":{"to":[[1],"a",2]},"smtp":{"port":"x","host":2}})",
       R"("mail.to[0]" must be a string, not an array)"},
      // ...unless a syntax error comes later in it.
      {R"({"smtp":{"port":"x"},"mail":})",
       "parse error at line 1, column 29: syntax error while "
       "parsing value - unexpected '}'; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    appConfig config;
    config.SMTP.Host = "kept";
    Status s = DecodeConfig(c.json, config);
    ASSERT_FALSE(s) << c.json;
    EXPECT_EQ(s.error().text(), c.want) << c.json;
    EXPECT_EQ(Dump(config), "host=kept") << "a failed decode changed the configuration: " << c.json;
  }
  ExpectSchemaRefuses(cases);
}

// Every key that matches no setting is named by its path, as written, at
// whatever depth; its value, which may hold a secret, is never looked into.
// "$schema" is the editors' key for the schema, at the top level only.
TEST(DecodeConfig, NamesUnknownKeys) {
  const struct {
    std::string json;
    std::vector<std::string> unknown;
  } cases[] = {
      {R"({"$schema":"config.schema.json","smtp":{"host":"mx"}})", {}},
      {R"({"smpt":{"host":"mx","password":"pw"},"send_without_file":true})",
       {"smpt", "send_without_file"}},
      {R"({"files":{"delete_source_file":true},"Mail":{"cc":["a"],"x":{"y":[{"z":1}]}}})",
       {"files.delete_source_file", "Mail.cc", "Mail.x"}},
      {R"({"smtp":{"HOST":"mx","hostport":"mx:25","$schema":"x"},"smtp":{"hostport":1}})",
       {"smtp.hostport", "smtp.$schema", "smtp.hostport"}},
      {R"({"files":{"a\nb":1}})", {"files.a\nb"}},
      {R"({"\u017fmtp":{"\u017fsl":true},"\u00dfmtp":{}})", {"\xc3\x9fmtp"}},
  };
  for (const auto& c : cases) {
    appConfig config;
    std::vector<std::string> unknown;
    ASSERT_TRUE(DecodeConfig(c.json, config, &unknown)) << c.json;
    EXPECT_EQ(unknown, c.unknown) << c.json;
  }
  // A file that does not decode names none: its failure says enough.
  appConfig config;
  std::vector<std::string> unknown = {"earlier"};
  EXPECT_FALSE(DecodeConfig(R"({"smpt":{},"smtp":{"port":"25"}})", config, &unknown));
  EXPECT_EQ(unknown, std::vector<std::string>{"earlier"});
}

// The username, the password and the password command's arguments may be
// typed as numbers or booleans by mistake; the failure then names the JSON
// type, never the value.
TEST(DecodeConfig, TypeErrorsNeverShowCredentials) {
  const DecodeCase cases[] = {
      {R"({"smtp":{"password":987654321}})", R"("smtp.password" must be a string, not a number)"},
      {R"({"smtp":{"password":-987654321}})", R"("smtp.password" must be a string, not a number)"},
      {R"({"smtp":{"password":9876.54321}})", R"("smtp.password" must be a string, not a number)"},
      // Too large even for a double: the parser's own message must not show it.
      {R"({"smtp":{"password":98765e4321}})", "number overflow near byte 30"},
      {R"({"smtp":{"password":-0}})", R"("smtp.password" must be a string, not a number)"},
      {R"({"smtp":{"password":123456789012345678901234567890}})",
       R"("smtp.password" must be a string, not a number)"},
      {R"({"smtp":{"password":true}})", R"("smtp.password" must be a string, not a boolean)"},
      {R"({"smtp":{"Password":[987654321]}})", R"("smtp.Password" must be a string, not an array)"},
      {R"({"smtp":{"username":4711}})", R"("smtp.username" must be a string, not a number)"},
      {R"({"smtp":{"USERNAME":false}})", R"("smtp.USERNAME" must be a string, not a boolean)"},
      {R"({"smtp":{"username":{"a":4711}}})", R"("smtp.username" must be a string, not an object)"},
      // An argument of the command may name a secret, or be one.
      {R"({"smtp":{"password_command":["helper","--pin",987654321]}})",
       R"("smtp.password_command[2]" must be a string, not a number)"},
      {R"({"smtp":{"password_command":["helper",true]}})",
       R"("smtp.password_command[1]" must be a string, not a boolean)"},
      {R"({"smtp":{"password_command":4711}})",
       R"("smtp.password_command" must be an array of strings, not a number)"},
  };
  for (const auto& c : cases) {
    appConfig config;
    Status s = DecodeConfig(c.json, config);
    ASSERT_FALSE(s) << c.json;
    EXPECT_EQ(s.error().text(), c.want) << c.json;
    for (const char* secret :
         {"4711", "987654321", "9876", "54321", "4321", "true", "false", "12345"}) {
      EXPECT_EQ(s.error().text().find(secret), std::string::npos) << c.json;
    }
  }
  ExpectSchemaRefuses(cases);
}

// initConfig compiles the filter once, for the pass; a bad one stops the
// start-up and leaves the pass none.
TEST(SourceRegex, CompiledOnceForThePass) {
  Files files;
  files.SourceRegex = "(";
  auto bad = getFilesSourceRegex(files);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "missing ): (");

  fixture::TempFolder dir;
  const std::string path = dir.path() + "/config.json";
  appState app;
  app.flags.configPath = path;
  std::ofstream(path) << R"({"files":{"source_regex":"("}})";
  EXPECT_EQ(app.initConfig().error().text(), "Could not parse source filter regex: missing ): (");
  EXPECT_EQ(app.sourceRegex, nullptr);
  std::ofstream(path) << R"({"files":{"source_regex":"^\\d+\\.(?i:PDF)$"}})";
  ASSERT_TRUE(app.initConfig());
  ASSERT_NE(app.sourceRegex, nullptr);
  EXPECT_TRUE(RE2::PartialMatch("2024.pdf", *app.sourceRegex));
  app.config.Files.SourceRegex = "(";  // read once, at start-up
  EXPECT_TRUE(RE2::PartialMatch("2024.PDF", *app.sourceRegex));
}

TEST(SourceRegex, Syntax) {
  struct Case {
    std::string regex, name;
    bool match;
  } cases[] = {
      {"", "anything", true},
      {"pdf", "a.pdf.txt", true},  // a search, not a whole-name match
      {R"(^\d+\.pdf$)", "2024.pdf", true},
      {R"(^\d+\.pdf$)", "x2024.pdf", false},
      {"(?i)^REPORT", "report.csv", true},
      {"^REPORT", "report.csv", false},
      {R"(\pL\s\w)", "é x", true},
      {"^a.b$", "a\nb", false},
      {"^a[^x]b$", "a\nb", true},
      {"^b$", "a\nb", false},
  };
  for (const auto& c : cases) {
    Files files;
    files.SourceRegex = c.regex;
    auto re = getFilesSourceRegex(files);
    ASSERT_TRUE(re) << c.regex;
    EXPECT_EQ(RE2::PartialMatch(c.name, **re), c.match) << c.regex << " on " << c.name;
  }
  for (std::string bad : {R"((a)\1)", "a(?=b)", "a(?!b)", "(?<=a)b"}) {
    Files files;
    files.SourceRegex = bad;
    EXPECT_FALSE(getFilesSourceRegex(files)) << bad;
  }
}

TEST(InitConfig, FailureTexts) {
  fixture::TempFolder folder;
  const std::string& dir = folder.path();
  struct Case {
    std::optional<std::string> content;  // none: no file at all
    std::string want;                    // the failure text; empty for success
    const char* blind = nullptr;         // why the schema cannot give the same verdict
  } cases[] = {
      {std::nullopt, "Could not open configuration file for reading: open " + dir +
                         "/config.json: No such file or directory"},
      {"",
       "Could not decode configuration: parse error at line 1, column 1: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {R"({"files":{"source_regex":"("}})", "Could not parse source filter regex: missing ): (",
       kSchemaSeesNoSystem},
      {R"({"smtp":{"host":"mx"},"files":{"source_regex":"x"}})", ""},
      {R"({"files":{"source":")" + dir + R"(","journal":")" + dir + R"(/j"}})",
       "Could not use journal \"" + dir + "/j\": it lies in the source folder \"" + dir +
           "\", where the filter could select it",
       kSchemaSeesNoSystem},
      {R"({"files":{"rename_source_files":true,"move_source_files":true,"destination":"out",)"
       R"("rename":"../{orig_filename}"}})",
       R"(Invalid configuration: "files.rename" must be one name, without "/")"},
      {R"({"files":{"rename_source_files":true,"rename":"/"}})",
       R"(Invalid configuration: "files.rename" must be one name, without "/")"},
      // A disposal that cannot work is refused before anything is sent; one
      // that deleting overrides is not.
      {R"({"files":{"move_source_files":true}})",
       R"(Invalid configuration: "files.move_source_files" is on, but "files.destination" is empty)"},
      {R"({"files":{"move_source_files":true,"rename_source_files":true,"destination":"",)"
       R"("rename":"{orig_filename}"}})",
       R"(Invalid configuration: "files.move_source_files" is on, but "files.destination" is empty)"},
      {R"({"files":{"rename_source_files":true,"rename":""}})",
       R"(Invalid configuration: "files.rename_source_files" is on, but "files.rename" is empty)"},
      {R"({"files":{"move_source_files":true,"rename_source_files":true,"destination":"out"}})",
       R"(Invalid configuration: "files.rename_source_files" is on, but "files.rename" is empty)"},
      {R"({"smtp":{"host":"mx"},"files":{"delete_source_files":true,"move_source_files":true,)"
       R"("rename_source_files":true}})",
       ""},
      // A line break in a header value would end the header block or inject
      // an SMTP command; the key is named, the value never shown.
      {R"({"mail":{"from":"a@x\r\nRCPT TO:<evil@x>"}})",
       R"(Invalid configuration: "mail.from" must not hold a control character other than tab)"},
      {R"({"mail":{"to":["a@x","b@x\n"]}})",
       R"(Invalid configuration: "mail.to[1]" must not hold a control character other than tab)"},
      {R"({"mail":{"copy":["\u0000c@x"]}})",
       R"(Invalid configuration: "mail.copy[0]" must not hold a control character other than tab)"},
      {R"({"mail":{"blind_copy":["d@x\u007f"]}})",
       R"(Invalid configuration: "mail.blind_copy[0]" must not hold a control character other than tab)"},
      {R"({"mail":{"Subject":"Scans\rBcc: evil@x"}})",
       R"(Invalid configuration: "mail.subject" must not hold a control character other than tab)"},
      {R"({"mail":{"subject":"next\u0085line"}})",
       R"(Invalid configuration: "mail.subject" must not hold a control character other than tab)"},
      {R"({"mail":{"subject":"\u001b[31m"}})",
       R"(Invalid configuration: "mail.subject" must not hold a control character other than tab)"},
      // A From line over 998 octets: the key is named, not the value.
      {R"({"smtp":{"host":"mx"},"mail":{"from":")" + std::string(992 - 10, 'f') +
           R"(@x.example"}})",
       ""},
      {R"({"mail":{"from":")" + std::string(993 - 10, 'f') + R"(@x.example"}})",
       R"(Invalid configuration: "mail.from" is longer than a header line allows (at most 992 bytes))"},
      // The first key in header order is named.
      {R"({"mail":{"subject":"\n","to":["\n"],"from":"\n"}})",
       R"(Invalid configuration: "mail.from" must not hold a control character other than tab)"},
      // A tab and any text pass; so does every control character in the body.
      {R"({"smtp":{"host":"mx"},"mail":{"subject":"Scan\t\u00e9\u2028","body":"1\r\n2\u0007"}})",
       ""},
      // The password has one source; conflicting keys are named, never their
      // values.
      {R"({"smtp":{"password":"hunter2","password_file":"/run/pw"}})",
       R"(Invalid configuration: "smtp.password_file" and "smtp.password" cannot be used together)"},
      {R"({"smtp":{"password":"hunter2","password_command":["pass"]}})",
       R"(Invalid configuration: "smtp.password_command" and "smtp.password" cannot be used together)"},
      {R"({"smtp":{"password_file":"/run/pw","password_command":["pass"]}})",
       R"(Invalid configuration: "smtp.password_command" and "smtp.password_file" cannot be used together)"},
      {R"({"smtp":{"password_command":["","x"]}})",
       R"(Invalid configuration: "smtp.password_command[0]" must name a program)"},
      // A NUL would forge PLAIN fields, a ^A OAuth ones: any control
      // character in a credential is refused, the value never shown.
      {R"({"smtp":{"password":"ab\u0000cd"}})",
       R"(Invalid configuration: "smtp.password" must not hold a control character)"},
      {R"({"smtp":{"password":"tab\there"}})",
       R"(Invalid configuration: "smtp.password" must not hold a control character)"},
      {R"({"smtp":{"password":"c1\u0085x"}})",
       R"(Invalid configuration: "smtp.password" must not hold a control character)"},
      {R"({"smtp":{"Username":"me\u0001auth=Bearer x"}})",
       R"(Invalid configuration: "smtp.username" must not hold a control character)"},
      {R"({"smtp":{"username":"me@x\r\n","password":"\u007f"}})",
       R"(Invalid configuration: "smtp.username" must not hold a control character)"},
      {R"({"smtp":{"host":"mx","username":"m\u00e9 x@\u00e4.example","password":"p\u00e4ss w\u20ac\u2028"}})",
       ""},
      {R"({"smtp":{"auth":["PLAIN","xoauth2"]}})",
       R"(Invalid configuration: "smtp.auth[1]" must be one of PLAIN, LOGIN, XOAUTH2 and OAUTHBEARER, not "xoauth2")"},
      {R"({"smtp":{"auth":["CRAM-MD5"]}})",
       R"(Invalid configuration: "smtp.auth[0]" must be one of PLAIN, LOGIN, XOAUTH2 and OAUTHBEARER, not "CRAM-MD5")"},
      {R"({"exit_status":"On_Failure"})",
       R"(Invalid configuration: "exit_status" must be "always_zero" or "on_failure", not "On_Failure")"},
      {R"({"exit_status":""})",
       R"(Invalid configuration: "exit_status" must be "always_zero" or "on_failure", not "")"},
      // An empty password beside a file is no conflict; each key alone passes.
      {R"({"smtp":{"host":"mx","password":""},"exit_status":"on_failure"})", ""},
      {R"({"smtp":{"host":"mx","auth":["OAUTHBEARER","LOGIN"]},"exit_status":"always_zero"})", ""},
      // A template that is never used harms nothing.
      {R"({"smtp":{"host":"mx"},"files":{"rename":"sent/{orig_filename}"}})", ""},
      {R"({"smtp":{"host":"mx"},"files":{"delete_source_files":true,"rename_source_files":true,)"
       R"("rename":"sent/{orig_filename}"}})",
       ""},
  };
  for (const auto& c : cases) {
    std::string path = dir + "/config.json";
    std::filesystem::remove(path);
    if (c.content) std::ofstream(path) << *c.content;
    appState app;
    app.flags.configPath = path;
    Status s = app.initConfig();
    EXPECT_EQ(s ? "" : s.error().text(), c.want);
    if (s) {
      EXPECT_EQ(app.config.SMTP.Host, "mx");
      EXPECT_NE(app.sourceRegex, nullptr);
    }
  }
  std::vector<SchemaCase> verdicts;
  for (const auto& c : cases) {
    if (c.content) verdicts.push_back({*c.content, c.want.empty(), c.blind});
  }
  ExpectSchemaAgrees(verdicts);
  // Hostile files end in a clear failure or a normal decode, never a crash
  // or a hang: nesting 100,000 deep, and a file of 50 MB.
  const std::string deep(100000, '[');
  const struct {
    std::string content, want;
    const char* blind = nullptr;  // why the schema cannot give the same verdict
  } hostile[] = {
      {deep,
       "Could not decode configuration: parse error at line 1, column 100001: syntax error "
       "while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {deep + std::string(100000, ']'),
       "Could not decode configuration: the configuration must be a JSON object or null, not an array"},
      {R"({"mail":{"x":)" + deep + std::string(100000, ']') + R"(}, "smtp":{"host":"mx"}})", "",
       "nested deeper than Python's JSON reader follows"},
      {R"({"smtp":{"host":)" + deep + "1" + std::string(100000, ']') + "}}",
       R"(Could not decode configuration: "smtp.host" must be a string, not an array)"},
      // Exactly at the limit, and past it.
      {std::string(kMaxConfigSize - 22, ' ') + R"({"smtp":{"host":"mx"}})", ""},
      {std::string(50 << 20, ' ') + "{}",
       "Could not decode configuration: " + dir + "/config.json is larger than 1048576 bytes"},
  };
  for (const auto& c : hostile) {
    std::string path = dir + "/config.json";
    std::ofstream(path, std::ios::trunc) << c.content;
    appState app;
    app.flags.configPath = path;
    Status s = app.initConfig();
    EXPECT_EQ(s ? "" : s.error().text(), c.want) << c.content.substr(0, 40);
    if (s) {
      EXPECT_EQ(app.config.SMTP.Host, "mx");
    }
  }
  // A file over the limit is refused for its size, which no schema sees;
  // the schema's reader is spared its 50 MB.
  std::vector<SchemaCase> hostile_verdicts;
  for (const auto& c : hostile) {
    if (c.content.size() <= kMaxConfigSize) {
      hostile_verdicts.push_back({c.content, c.want.empty(), c.blind});
    }
  }
  ExpectSchemaAgrees(hostile_verdicts);

  // A folder opens but cannot be read.
  appState app;
  app.flags.configPath = dir;
  Status s = app.initConfig();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "Could not decode configuration: read " + dir + ": Is a directory");
}

// A configuration that fails still ends the process with the status it
// asks for, once that key was read: a wrong type elsewhere, a syntax error
// after it, a later check. Before it, or with any other value, the status
// stays 0.
TEST(InitConfig, FailureStatusOfABrokenFile) {
  fixture::TempFolder folder;
  const struct {
    std::string content;
    int status;
    const char* blind = nullptr;  // why the schema cannot refuse it too
  } cases[] = {
      {R"({"exit_status":"on_failure","smtp":{"port":"x"}})", kFailedPassStatus},
      {R"({"smtp":{"port":"x"},"exit_status":"on_failure"})", kFailedPassStatus},
      {R"({"exit_status":"on_failure","smtp":{"host":}})", kFailedPassStatus},
      {R"({"exit_status":"on_failure","files":{"source_regex":"("}})", kFailedPassStatus,
       kSchemaSeesNoSystem},
      {R"({"exit_status":"on_failure","smtp":{"password_file":"/nonexistent/pw"}})",
       kFailedPassStatus, kSchemaSeesNoSystem},
      {R"({"smtp":{"host":},"exit_status":"on_failure"})", 0},
      {R"({"exit_status":"on_failure","exit_status":"always_zero","smtp":{"port":"x"}})", 0},
      {R"({"exit_status":"always_zero","files":{"source_regex":"("}})", 0, kSchemaSeesNoSystem},
      {R"({"exit_status":"sometimes"})", 0},
      {R"({"files":{"source_regex":"("}})", 0, kSchemaSeesNoSystem},
  };
  std::vector<SchemaCase> refused;
  for (const auto& c : cases) {
    appState app;
    app.flags.configPath = folder.Write("config.json", c.content);
    ASSERT_FALSE(app.initConfig()) << c.content;
    EXPECT_EQ(FailureExitStatus(app.config), c.status) << c.content;
    refused.push_back({c.content, false, c.blind});
  }
  ExpectSchemaAgrees(refused);
}

// The journal may lie anywhere but in the source folder itself, however the
// two are spelt; the check compares the folders as files.
TEST(CheckJournal, RefusesTheSourceFolder) {
  fixture::TempFolder folder;
  const std::string& dir = folder.path();
  std::filesystem::create_directory(dir + "/src");
  std::filesystem::create_directory(dir + "/src/sub");
  std::filesystem::create_directory(dir + "/state");
  std::filesystem::create_directory_symlink("src", dir + "/via");
  std::filesystem::create_symlink("../src/j", dir + "/state/link");
  const std::string src = dir + "/src";
  const std::string inside =
      "Could not use journal %q: it lies in the source folder %q, where the "
      "filter could select it";
  const struct {
    std::string source, journal, want;  // want: "" for accepted
  } cases[] = {
      {src, "", ""},
      {src, dir + "/state/journal", ""},
      {src, src + "/sub/journal", ""},
      {dir + "/missing", dir + "/missing/journal",
       text::Sprintf("Could not use journal %q: stat %s: No such file or directory",
                     dir + "/missing/journal", dir + "/missing")},
      {dir + "/gone", dir + "/state/journal", ""},
      {src, src + "/journal", text::Sprintf(inside, src + "/journal", src)},
      {src, src + "/sub/../journal", text::Sprintf(inside, src + "/sub/../journal", src)},
      {src, dir + "/via/journal", text::Sprintf(inside, dir + "/via/journal", src)},
      {dir + "/via/", src + "/journal", text::Sprintf(inside, src + "/journal", dir + "/via/")},
      {src, dir + "/state/link",
       text::Sprintf("Could not use journal %q: it is a symbolic link", dir + "/state/link")},
      // A typo that names the configuration or the log file.
      {src, dir + "/state/config.json",
       text::Sprintf("Could not use journal %q: it is the configuration file %q",
                     dir + "/state/config.json", dir + "/state/config.json")},
      {src, dir + "/state/../state/run.log",
       text::Sprintf("Could not use journal %q: it is the log file %q",
                     dir + "/state/../state/run.log", dir + "/state/run.log")},
  };
  std::ofstream(dir + "/state/config.json") << "{}";
  std::ofstream(dir + "/state/run.log") << "";
  for (const auto& c : cases) {
    Files files;
    files.Source = c.source;
    files.JournalPath = c.journal;
    Status s = CheckJournal(files, dir + "/state/config.json", dir + "/state/run.log");
    EXPECT_EQ(s ? "" : s.error().text(), c.want) << c.source << " " << c.journal;
  }
}

}  // namespace
}  // namespace filecourier
