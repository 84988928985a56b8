// The configuration file's decoder: JSON read as events straight into the
// records, keys matched without regard to case, failures that name the key
// and never a credential.
#ifndef FILECOURIER_APP_CONFIG_DECODER_H_
#define FILECOURIER_APP_CONFIG_DECODER_H_

#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "base/error.h"

namespace filecourier {

// Decodes the first JSON value of `text` into `config` by the configuration
// rules; returns the decoder's failure text. On failure `config` is left as
// it was, except that a valid "exit_status" read before the failure is kept:
// a file broken in another place still ends the process with the status it
// asks for. On success `unknown` (when given) receives the path of each key
// that matched no setting and was skipped ("files.delete_source_file",
// "smpt"), in the file's order; "$schema" at the top level is no such key.
Status DecodeConfig(std::string_view text, appConfig& config,
                    std::vector<std::string>* unknown = nullptr);

}  // namespace filecourier

#endif  // FILECOURIER_APP_CONFIG_DECODER_H_
