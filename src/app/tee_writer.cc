/*
 * Hands data to the destinations in order, stopping at the first failure.
 */
#include "app/tee_writer.h"

namespace filecourier {

Status TeeWriter::Write(std::string_view data) {
  for (const auto& d : destinations_) {
    if (Status s = d->Write(data); !s) return s;
  }
  return {};
}

}  // namespace filecourier
