#include "app/config_decoder.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>
#include <vector>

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

// A count of octets that must be positive; 0 in the record means "no limit",
// which only the key's absence (or null) can say.
struct PositiveSize {
  uint64_t* value;
};

// A count of seconds from 0 to kMaxMinAge.
struct Seconds {
  uint32_t* value;
};

// The keys of one JSON object and the fields they set.
struct Section;
struct Field {
  std::string_view key;
  std::variant<std::string*, bool*, uint16_t*, PositiveSize, Seconds, std::vector<std::string>*,
               const Section*>
      target;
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
              // An argument may be a secret's name.
              {"password_command", &c.password_command, true},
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
               {"journal", &c.Files.journal},
               {"max_mail_size", PositiveSize{&c.Files.max_mail_size}},
               {"min_age", Seconds{&c.Files.min_age}}}},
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
  std::string described{};      // numbers and booleans as written, for messages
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
// the whole value is read before it is reported. A key that matches no field
// is skipped with its value and remembered by its path.
class Decoder {
 public:
  explicit Decoder(const Section& top) : top_(top) {}

  // Returns the failure: the syntax error, else the first wrong type.
  std::optional<std::string> failure() const { return syntax_error_ ? syntax_error_ : type_error_; }
  // Returns the path of each key that matched no field, in the file's order.
  std::vector<std::string>& unknown() { return unknown_; }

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
      // "$schema" names the JSON Schema that editors check the file with.
      if (f.field == nullptr && !(f.section == &top_ && k == "$schema")) {
        unknown_.push_back(f.path.empty() ? k : f.path + "." + k);
      }
    }
    return true;
  }

  bool parse_error(size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& e);

 private:
  // An object being decoded into `section`, or an array into `list`.
  struct Frame {
    const Section* section = nullptr;
    std::vector<std::string>* list = nullptr;
    bool secret = false;           // of `list`'s field
    std::string path{};            // as written in the file, for messages
    const Field* field = nullptr;  // the field of the last key; none skips
    std::string key{};             // the last key as written
    size_t index = 0;              // the next element of `list`
  };

  bool Put(Value v);
  void Begin(const Value& v);
  void Element(Frame& f, Value& v);
  void Member(const Field& field, const std::string& path, Value& v);

  // One overload per field type: takes `v` into `target`, or rejects it.
  // None sees null, which Member handles for all.
  void Assign(std::string* target, Value& v, const std::string& path, bool secret);
  void Assign(bool* target, Value& v, const std::string& path, bool secret);
  void Assign(uint16_t* target, Value& v, const std::string& path, bool secret);
  void Assign(PositiveSize target, Value& v, const std::string& path, bool secret);
  void Assign(Seconds target, Value& v, const std::string& path, bool secret);
  void Assign(std::vector<std::string>* target, Value& v, const std::string& path, bool secret);
  void Assign(const Section* target, Value& v, const std::string& path, bool secret);

  // Remembers the first wrong type and skips the value.
  void Reject(const Value& v, std::string_view format, const std::string& path,
              bool secret = false);
  bool End();

  const Section& top_;
  std::vector<Frame> stack_;
  size_t skip_ = 0;  // depth inside a value being skipped
  std::optional<std::string> syntax_error_, type_error_;
  std::vector<std::string> unknown_;
};

bool Decoder::parse_error(size_t position, const std::string& last_token,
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

bool Decoder::Put(Value v) {
  if (skip_ > 0) {
    if (v.container()) ++skip_;
  } else if (stack_.empty()) {
    Begin(v);
  } else if (Frame& f = stack_.back(); f.list != nullptr) {
    Element(f, v);
  } else if (f.field != nullptr) {
    Member(*f.field, f.path.empty() ? f.key : f.path + "." + f.key, v);
  } else if (v.container()) {
    ++skip_;  // an unknown key's value
  }
  return true;
}

// The document itself.
void Decoder::Begin(const Value& v) {
  if (v.kind == Value::kObject) {
    stack_.push_back({.section = &top_});
  } else if (v.kind != Value::kNull) {
    Reject(v, "the configuration must be a JSON object or null, not %s", "");
  }
}

void Decoder::Element(Frame& f, Value& v) {
  std::string path = text::Sprintf("%s[%d]", f.path, f.index++);
  if (v.kind == Value::kString) {
    f.list->push_back(std::move(*v.text));
  } else {
    Reject(v, "%q must be a string, not %s", path, f.secret);
  }
}

void Decoder::Member(const Field& field, const std::string& path, Value& v) {
  // null leaves a field or a section as it is, and empties a list.
  if (v.kind == Value::kNull) {
    if (auto* list = std::get_if<std::vector<std::string>*>(&field.target)) (*list)->clear();
    return;
  }
  std::visit([&](auto target) { Assign(target, v, path, field.secret); }, field.target);
}

void Decoder::Assign(std::string* target, Value& v, const std::string& path, bool secret) {
  if (v.kind == Value::kString) {
    *target = std::move(*v.text);
  } else {
    Reject(v, "%q must be a string, not %s", path, secret);
  }
}

void Decoder::Assign(bool* target, Value& v, const std::string& path, bool) {
  if (v.kind == Value::kBool) {
    *target = v.boolean;
  } else {
    Reject(v, "%q must be true or false, not %s", path);
  }
}

void Decoder::Assign(uint16_t* target, Value& v, const std::string& path, bool) {
  if (v.kind == Value::kUnsigned && v.number <= UINT16_MAX) {
    *target = static_cast<uint16_t>(v.number);
  } else {
    Reject(v, "%q must be a whole number from 0 to 65535, not %s", path);
  }
}

void Decoder::Assign(PositiveSize target, Value& v, const std::string& path, bool) {
  // A float is refused even when whole (1e6, 2.0): a size is counted, and
  // a float could not hold every count exactly.
  if (v.kind == Value::kUnsigned && v.number > 0) {
    *target.value = v.number;
  } else {
    Reject(v, "%q must be a whole number of octets above 0, not %s", path);
  }
}

void Decoder::Assign(Seconds target, Value& v, const std::string& path, bool) {
  if (v.kind == Value::kUnsigned && v.number <= kMaxMinAge) {
    *target.value = static_cast<uint32_t>(v.number);
  } else {
    Reject(v,
           text::Sprintf("%%q must be a whole number of seconds from 0 to %d, not %%s", kMaxMinAge),
           path);
  }
}

void Decoder::Assign(std::vector<std::string>* target, Value& v, const std::string& path,
                     bool secret) {
  if (v.kind == Value::kArray) {
    target->clear();
    stack_.push_back({.list = target, .secret = secret, .path = path});
  } else {
    Reject(v, "%q must be an array of strings, not %s", path, secret);
  }
}

void Decoder::Assign(const Section* target, Value& v, const std::string& path, bool) {
  if (v.kind == Value::kObject) {
    stack_.push_back({.section = target, .path = path});
  } else {
    Reject(v, "%q must be an object, not %s", path);
  }
}

void Decoder::Reject(const Value& v, std::string_view format, const std::string& path,
                     bool secret) {
  if (!type_error_) {
    type_error_ = path.empty() ? text::Sprintf(format, v.Describe(secret))
                               : text::Sprintf(format, path, v.Describe(secret));
  }
  if (v.container()) ++skip_;
}

bool Decoder::End() {
  if (skip_ > 0) {
    --skip_;
  } else {
    stack_.pop_back();
  }
  return true;
}

}  // namespace

Status DecodeConfig(std::string_view text, appConfig& config, std::vector<std::string>* unknown) {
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
  if (unknown != nullptr) *unknown = std::move(decoder.unknown());
  return {};
}

}  // namespace filecourier
