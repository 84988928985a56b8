// The table from file-name extension to media type: built-in entries, then
// the system's media-type files, later entries replacing earlier ones.
#ifndef FILECOURIER_MIME_MIMETYPES_H_
#define FILECOURIER_MIME_MIMETYPES_H_

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace filecourier::mime {

// The system files read for the process-wide table, in this order.
inline constexpr std::string_view kMediaTypeFiles[] = {"/etc/mime.types", "/etc/apache2/mime.types",
                                                       "/etc/apache/mime.types"};

class MediaTypes {
 public:
  // Returns the built-in entries followed by the entries of every file of
  // `paths` that can be read; files that cannot be opened, and lines that do
  // not fit the format, are passed over without a message.
  static MediaTypes Load(std::span<const std::string_view> paths);

  // Returns the media type of `extension` (leading dot included): an exact
  // match first, then the lower-cased extension among lower-cased keys; empty
  // when neither finds one.
  std::string_view Lookup(std::string_view extension) const;

 private:
  void Add(std::string_view extension, const std::string& type);
  void AddLine(std::string_view line);

  std::unordered_map<std::string, std::string> exact_;
  std::unordered_map<std::string, std::string> lower_;
};

// Looks `extension` up in the process-wide table, which is loaded from
// kMediaTypeFiles on the first call and never changes afterwards.
std::string_view MediaTypeByExtension(std::string_view extension);

}  // namespace filecourier::mime

#endif  // FILECOURIER_MIME_MIMETYPES_H_
