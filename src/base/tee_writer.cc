/*
 * Tries every destination; `first` starts as success and takes only the earliest failure.
 */
#include "base/tee_writer.h"

namespace filecourier {

Status TeeWriter::Write(std::string_view data) {
  Status first;
  for (const auto& d : destinations_) {
    if (Status s = d->Write(data); !s && first) first = std::move(s);
  }
  return first;
}

}  // namespace filecourier
