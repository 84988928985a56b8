// A mail session without a server, for the fake clients of the pass's
// tests: a function plays the server's part for each mail.
#ifndef FILECOURIER_TESTS_FAKE_SESSION_H_
#define FILECOURIER_TESTS_FAKE_SESSION_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "smtp/client.h"

namespace filecourier::fixture {

// Plays the server for one mail: gets what MailSession::Send gets and
// returns its result, calling `accepted` (when given) itself when it
// accepts.
using FakeSend =
    std::function<Status(const mime::Mail& mail, std::span<File> files,
                         const mime::SendOptions& options, const std::function<void()>& accepted)>;

// Hands each mail to `send`, names `size_limit` as the server's SIZE, and
// calls `closed` (when given) at each Close. A mail after a failed one is a
// test failure: the session would refuse it.
class FakeSession final : public smtp::MailSession {
 public:
  explicit FakeSession(FakeSend send, uint64_t size_limit = 0, std::function<void()> closed = {})
      : send_(std::move(send)), size_limit_(size_limit), closed_(std::move(closed)) {}

  uint64_t size_limit() const override { return size_limit_; }
  Status Send(const mime::Mail& mail, std::span<File> files, const mime::SendOptions& options,
              const std::function<void()>& accepted) override {
    if (failed_) {
      ADD_FAILURE() << "a mail sent on a session after a failed one";
      return Fail("no more mail on a session after a failed one");
    }
    Status s = send_(mail, files, options, accepted);
    failed_ = !s;
    return s;
  }
  Status Close() override {
    if (closed_) closed_();
    return {};
  }

 private:
  FakeSend send_;
  uint64_t size_limit_;
  std::function<void()> closed_;
  bool failed_ = false;
};

}  // namespace filecourier::fixture

#endif  // FILECOURIER_TESTS_FAKE_SESSION_H_
