#ifndef FILECOURIER_BASE_TEE_WRITER_H_
#define FILECOURIER_BASE_TEE_WRITER_H_

#include <memory>
#include <string_view>
#include <vector>

#include "base/writer.h"

namespace filecourier {

// Passes every write to each destination in turn, whether or not an earlier
// one failed (a closed standard output must not silence the log file), and
// returns the first failure.
class TeeWriter : public Writer {
 public:
  explicit TeeWriter(std::vector<std::unique_ptr<Writer>> destinations)
      : destinations_(std::move(destinations)) {}
  Status Write(std::string_view data) override;

 private:
  std::vector<std::unique_ptr<Writer>> destinations_;
};

}  // namespace filecourier

#endif  // FILECOURIER_BASE_TEE_WRITER_H_
