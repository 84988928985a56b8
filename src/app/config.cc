#include "app/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>
#include <vector>

#include "base/file.h"
#include "base/path.h"
#include "smtp/auth_config.h"
#include "text/format.h"
#include "text/utf8.h"

namespace filecourier {
namespace {

// Whether `key` equals `name` under Unicode simple case folding, code point by
// code point (so "ß" never matches "ss"). Both are valid UTF-8.
bool EqualFold(std::string_view key, std::string_view name) {
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  const auto* n = reinterpret_cast<const uint8_t*>(name.data());
  size_t i = 0, j = 0;
  while (i < key.size() && j < name.size()) {
    UChar32 a, b;
    U8_NEXT(k, i, key.size(), a);
    U8_NEXT(n, j, name.size(), b);
    if (u_foldCase(a, U_FOLD_CASE_DEFAULT) != u_foldCase(b, U_FOLD_CASE_DEFAULT)) return false;
  }
  return i == key.size() && j == name.size();
}

// The keys of one JSON object and the fields they set.
struct Section;
struct Field {
  std::string_view key;
  std::variant<std::string*, bool*, uint16_t*, std::vector<std::string>*, const Section*> target;
  bool secret = false;  // a failure names the value's type, never the value
};
struct Section {
  std::vector<Field> fields;

  // Returns the field for `key`: an exact match first, then one ignoring case.
  const Field* Find(std::string_view key) const {
    for (const Field& f : fields) {
      if (f.key == key) return &f;
    }
    for (const Field& f : fields) {
      if (EqualFold(key, f.key)) return &f;
    }
    return nullptr;
  }
};

// The key tables of one appConfig.
struct Schema {
  explicit Schema(appConfig& c)
      : smtp{{{"host", &c.SMTP.Host},
              {"port", &c.SMTP.Port},
              {"ssl", &c.SMTP.SSL},
              {"tls", &c.SMTP.TLS},
              {"insecure_skip_verify", &c.SMTP.InsecureSkipVerify},
              {"username", &c.SMTP.Username, true},
              {"password", &c.SMTP.Password, true},
              {"password_file", &c.password_file},
              {"password_command", &c.password_command},
              {"auth", &c.SMTP.auth}}},
        mail{{{"from", &c.Mail.From},
              {"to", &c.Mail.To},
              {"copy", &c.Mail.Copy},
              {"blind_copy", &c.Mail.BlindCopy},
              {"subject", &c.Mail.Subject},
              {"body", &c.Mail.Body},
              {"body_is_html", &c.Mail.BodyIsHTML}}},
        files{{{"source", &c.Files.Source},
               {"source_regex", &c.Files.SourceRegex},
               {"delete_source_files", &c.Files.DeleteSourceFiles},
               {"move_source_files", &c.Files.MoveSourceFiles},
               {"rename_source_files", &c.Files.RenameSourceFiles},
               {"destination", &c.Files.Destination},
               {"rename", &c.Files.Rename},
               {"journal", &c.Files.journal}}},
        top{{{"smtp", &smtp},
             {"mail", &mail},
             {"files", &files},
             {"send_without_files", &c.SendWithoutFiles},
             {"exit_status", &c.exit_status}}} {}

  Section smtp, mail, files, top;
};

using Json = nlohmann::json;

// One JSON value as the SAX parser reports it.
struct Value {
  enum Kind { kNull, kBool, kSigned, kUnsigned, kFloat, kString, kObject, kArray };
  Kind kind;
  bool boolean = false;
  uint64_t number = 0;          // kUnsigned
  std::string described;        // numbers and booleans as written, for messages
  std::string* text = nullptr;  // kString

  bool container() const { return kind == kObject || kind == kArray; }
  // The value as a failure message names it; never a string's content,
  // nor anything of a `secret` value but its type.
  std::string Describe(bool secret) const {
    switch (kind) {
      case kNull: return "null";
      case kString: return "a string";
      case kObject: return "an object";
      case kArray: return "an array";
      case kBool: return secret ? "a boolean" : described;
      default: return secret ? "a number" : described;
    }
  }
};

// Decodes SAX events into the fields of a Schema. A syntax error stops the
// parse; a wrong type is remembered (the first one) and its value skipped, so
// the whole value is read before it is reported.
class Decoder {
 public:
  explicit Decoder(const Section& top) : top_(top) {}

  // Returns the failure: the syntax error, else the first wrong type.
  std::optional<std::string> failure() const { return syntax_error_ ? syntax_error_ : type_error_; }

  bool null() { return Put({.kind = Value::kNull}); }
  bool boolean(bool b) {
    return Put({.kind = Value::kBool, .boolean = b, .described = b ? "true" : "false"});
  }
  bool number_integer(Json::number_integer_t n) {
    // Only numbers written with a minus sign arrive here, -0 among them.
    return Put({.kind = Value::kSigned, .described = n == 0 ? "-0" : std::to_string(n)});
  }
  bool number_unsigned(Json::number_unsigned_t n) {
    return Put({.kind = Value::kUnsigned, .number = n, .described = std::to_string(n)});
  }
  bool number_float(Json::number_float_t, const std::string& written) {
    return Put({.kind = Value::kFloat, .described = written});
  }
  bool string(std::string& s) { return Put({.kind = Value::kString, .text = &s}); }
  bool binary(Json::binary_t&) { return true; }  // not produced by JSON input
  bool start_object(size_t) { return Put({.kind = Value::kObject}); }
  bool start_array(size_t) { return Put({.kind = Value::kArray}); }
  bool end_object() { return End(); }
  bool end_array() { return End(); }

  bool key(std::string& k) {
    if (skip_ == 0) {
      Frame& f = stack_.back();
      f.field = f.section->Find(k);
      f.key = k;
    }
    return true;
  }

  bool parse_error(size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& e) {
    std::string message = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (size_t tag = message.find("] "); message.starts_with('[') && tag != std::string::npos) {
      message.erase(0, tag + 2);
    }
    // The offending token may be part of a password; never print it. A
    // number too large names it as "parsing '...'" and no place: give the
    // place instead.
    std::string token = "; last read: '" + last_token + "'";
    if (size_t at = message.find(token); at != std::string::npos) message.erase(at, token.size());
    std::string parsing = " parsing '" + last_token + "'";
    if (size_t at = message.find(parsing); at != std::string::npos) {
      message.replace(at, parsing.size(), text::Sprintf(" near byte %d", position));
    }
    syntax_error_ = message;
    return false;
  }

 private:
  // An object being decoded into `section`, or an array into `list`.
  struct Frame {
    const Section* section = nullptr;
    std::vector<std::string>* list = nullptr;
    std::string path;              // as written in the file, for messages
    const Field* field = nullptr;  // the field of the last key; none skips
    std::string key;               // the last key as written
    size_t index = 0;              // the next element of `list`
  };

  bool Put(Value v) {
    if (skip_ > 0) {
      if (v.container()) ++skip_;
      return true;
    }
    if (stack_.empty()) {
      if (v.kind == Value::kObject) {
        stack_.push_back({.section = &top_});
      } else if (v.kind != Value::kNull) {
        Reject(v, "the configuration must be a JSON object or null, not %s", "");
      }
      return true;
    }
    Frame& f = stack_.back();
    if (f.list != nullptr) {
      std::string path = text::Sprintf("%s[%d]", f.path, f.index++);
      if (v.kind == Value::kString) {
        f.list->push_back(std::move(*v.text));
      } else {
        Reject(v, "%q must be a string, not %s", path);
      }
      return true;
    }
    if (f.field == nullptr) {
      if (v.container()) ++skip_;
      return true;
    }
    std::string path = f.path.empty() ? f.key : f.path + "." + f.key;
    const bool secret = f.field->secret;
    // null leaves a field or a section as it is, and empties a list.
    std::visit(
        [&](auto* target) {
          using T = std::remove_cvref_t<decltype(*target)>;
          if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            if (v.kind == Value::kArray) {
              target->clear();
              stack_.push_back({.list = target, .path = path});
            } else if (v.kind == Value::kNull) {
              target->clear();
            } else {
              Reject(v, "%q must be an array of strings, not %s", path, secret);
            }
          } else if (v.kind == Value::kNull) {
            // left as it is
          } else if constexpr (std::is_same_v<T, std::string>) {
            if (v.kind == Value::kString) {
              *target = std::move(*v.text);
            } else {
              Reject(v, "%q must be a string, not %s", path, secret);
            }
          } else if constexpr (std::is_same_v<T, bool>) {
            if (v.kind == Value::kBool) {
              *target = v.boolean;
            } else {
              Reject(v, "%q must be true or false, not %s", path);
            }
          } else if constexpr (std::is_same_v<T, uint16_t>) {
            if (v.kind == Value::kUnsigned && v.number <= UINT16_MAX) {
              *target = static_cast<uint16_t>(v.number);
            } else {
              Reject(v, "%q must be a whole number from 0 to 65535, not %s", path);
            }
          } else {
            if (v.kind == Value::kObject) {
              stack_.push_back({.section = target, .path = path});
            } else {
              Reject(v, "%q must be an object, not %s", path);
            }
          }
        },
        f.field->target);
    return true;
  }

  // Remembers the first wrong type and skips the value.
  void Reject(const Value& v, std::string_view format, const std::string& path,
              bool secret = false) {
    if (!type_error_) {
      type_error_ = path.empty() ? text::Sprintf(format, v.Describe(secret))
                                 : text::Sprintf(format, path, v.Describe(secret));
    }
    if (v.container()) ++skip_;
  }

  bool End() {
    if (skip_ > 0) {
      --skip_;
    } else {
      stack_.pop_back();
    }
    return true;
  }

  const Section& top_;
  std::vector<Frame> stack_;
  size_t skip_ = 0;  // depth inside a value being skipped
  std::optional<std::string> syntax_error_, type_error_;
};

// Whether `s` (valid UTF-8) holds a control character other than tab: C0,
// DEL or C1.
bool HasControl(std::string_view s) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  for (size_t i = 0; i < s.size();) {
    UChar32 cp;
    U8_NEXT(bytes, i, s.size(), cp);
    if ((cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

// A new name stays in the folder it is made for: a "/" in the template would
// lead files elsewhere. Only a template in use is refused.
Status CheckRenameTemplate(const Files& files) {
  if (!files.RenameSourceFiles || files.DeleteSourceFiles) return {};
  if (files.Rename.find('/') == std::string::npos) return {};
  return Fail(R"("files.rename" must be one name, without "/")");
}

// Only the two values; anything else would leave the status in doubt.
Status CheckExitStatus(const appConfig& config) {
  if (config.exit_status == kAlwaysZero || config.exit_status == kOnFailure) return {};
  return text::Errorf("%q must be %q or %q, not %q", "exit_status", kAlwaysZero, kOnFailure,
                      config.exit_status);
}

}  // namespace

int FailureExitStatus(const appConfig& config) {
  return config.exit_status == kOnFailure ? kFailedPassStatus : 0;
}

Status CheckCredentialKeys(const appConfig& config) {
  const auto conflict = [](std::string_view a, std::string_view b) {
    return text::Errorf("%q and %q cannot be used together", a, b);
  };
  const bool file = !config.password_file.empty(), command = !config.password_command.empty();
  if (file && !config.SMTP.Password.empty()) return conflict("smtp.password_file", "smtp.password");
  if (command && !config.SMTP.Password.empty()) {
    return conflict("smtp.password_command", "smtp.password");
  }
  if (command && file) return conflict("smtp.password_command", "smtp.password_file");
  if (command && config.password_command.front().empty()) {
    return text::Errorf("%q must name a program", "smtp.password_command[0]");
  }
  const std::vector<std::string>& auth = config.SMTP.auth;
  for (size_t i = 0; i < auth.size(); ++i) {
    if (!smtp::IsMechanismName(auth[i])) {
      return text::Errorf("%q must be one of PLAIN, LOGIN, XOAUTH2 and OAUTHBEARER, not %q",
                          text::Sprintf("smtp.auth[%d]", i), auth[i]);
    }
  }
  return {};
}

Status CheckMailHeaders(const smtp::Mail& mail) {
  const auto refuse = [](std::string_view key) {
    return text::Errorf("%q must not hold a control character other than tab", key);
  };
  if (HasControl(mail.From)) return refuse("mail.from");
  // The From line cannot be folded, and servers refuse a line over 998
  // octets (RFC 5322 section 2.1.1).
  constexpr size_t kMaxFrom = 998 - std::string_view("From: ").size();
  if (mail.From.size() > kMaxFrom) {
    return text::Errorf("%q is longer than a header line allows (at most %d bytes)", "mail.from",
                        kMaxFrom);
  }
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
      {"mail.to", &mail.To}, {"mail.copy", &mail.Copy}, {"mail.blind_copy", &mail.BlindCopy}};
  for (const auto& [key, list] : lists) {
    for (size_t i = 0; i < list->size(); ++i) {
      if (HasControl((*list)[i])) return refuse(text::Sprintf("%s[%d]", key, i));
    }
  }
  if (HasControl(mail.Subject)) return refuse("mail.subject");
  return {};
}

// Returns the whole content of `file`, or a failure once it passes
// kMaxConfigSize: a runaway file (a log written to the wrong path, a device)
// must not fill the memory before the decoder refuses it.
Status DecodeConfig(std::string_view text, appConfig& config) {
  std::string valid = text::ReplaceInvalidUTF8(text);
  // Decoded into a copy, so that a failure leaves `config` untouched.
  appConfig decoded = config;
  Schema schema(decoded);
  Decoder decoder(schema.top);
  // strict=false: stop after the first value; what follows is not read.
  Json::sax_parse(valid.begin(), valid.end(), &decoder, Json::input_format_t::json, false);
  if (auto failure = decoder.failure()) {
    if (decoded.exit_status == kOnFailure) config.exit_status = decoded.exit_status;
    return Fail(*failure);
  }
  config = std::move(decoded);
  return {};
}

Result<std::unique_ptr<const RE2>> getFilesSourceRegex(const Files& files) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<const RE2>(files.SourceRegex, options);
  if (!re->ok()) return Fail(re->error());
  return re;
}

Status CheckJournal(const Files& files, const std::string& config_path,
                    const std::string& log_path) {
  if (files.journal.empty()) return {};
  const std::string& path = files.journal;
  const std::string folder = FolderOf(path);
  struct stat journal_folder, source_folder, entry;
  if (::stat(folder.c_str(), &journal_folder) != 0) {
    return text::Errorf("Could not use journal %q: stat %s: %v", path, folder, ErrnoText(errno));
  }
  if (::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
    return text::Errorf("Could not use journal %q: it is a symbolic link", path);
  }
  // A source folder that cannot be inspected now fails the pass later.
  if (::stat(files.Source.c_str(), &source_folder) == 0 &&
      journal_folder.st_dev == source_folder.st_dev &&
      journal_folder.st_ino == source_folder.st_ino) {
    return text::Errorf(
        "Could not use journal %q: it lies in the source folder %q, where the filter could select "
        "it",
        path, files.Source);
  }
  // A typo that names another file of ours: taken for a journal, it would
  // be refused at each pass, or (empty) overwritten.
  const std::pair<std::string_view, const std::string&> ours[] = {
      {"configuration file", config_path}, {"log file", log_path}};
  for (const auto& [what, other] : ours) {
    struct stat file, journal;
    if (!other.empty() && ::stat(other.c_str(), &file) == 0 &&
        ::stat(path.c_str(), &journal) == 0 && file.st_dev == journal.st_dev &&
        file.st_ino == journal.st_ino) {
      return text::Errorf("Could not use journal %q: it is the %s %q", path, what, other);
    }
  }
  return {};
}

Status LoadConfig(const std::string& path, appConfig& config) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    int err = errno;
    return text::Errorf("Could not open configuration file for reading: %v",
                        text::Sprintf("open %s: %v", path, ErrnoText(err)));
  }
  File file(std::move(fd), path);
  Result<std::string> content = ReadAll(file, kMaxConfigSize);
  if (!content) return text::Errorf("Could not decode configuration: %v", content.error());
  if (Status s = DecodeConfig(*content, config); !s) {
    return text::Errorf("Could not decode configuration: %v", s.error());
  }
  for (const Status& check : {CheckRenameTemplate(config.Files), CheckMailHeaders(config.Mail),
                              CheckCredentialKeys(config), CheckExitStatus(config)}) {
    if (!check) return text::Errorf("Invalid configuration: %v", check.error());
  }
  return {};
}

}  // namespace filecourier
