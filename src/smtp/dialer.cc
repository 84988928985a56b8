#include "smtp/dialer.h"

namespace filecourier::smtp {
namespace {

class NetDialer final : public Dialer {
 public:
  Result<std::unique_ptr<Conn>> Dial(const std::string& hostport, Duration timeout) override {
    return smtp::Dial(hostport, timeout);
  }
  Result<std::unique_ptr<Conn>> DialTLS(const std::string& hostport, const TLSClientConfig& config,
                                        Duration connect_timeout,
                                        Duration handshake_timeout) override {
    return smtp::DialTLS(hostport, config, connect_timeout, handshake_timeout);
  }
};

}  // namespace

std::unique_ptr<Dialer> NewNetDialer() { return std::make_unique<NetDialer>(); }

}  // namespace filecourier::smtp
