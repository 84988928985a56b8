/*
 * Checks that a TeeWriter over two in-memory sinks reaches both whatever fails, and which failure
 * it returns.
 */
#include "base/tee_writer.h"

#include <gtest/gtest.h>

namespace filecourier {
namespace {

// Records what it was given, or fails with `failure` without taking anything.
class Sink : public Writer {
 public:
  explicit Sink(std::string failure) : failure_(std::move(failure)) {}
  Status Write(std::string_view data) override {
    // An empty text means that the sink works.
    if (!failure_.empty()) return Fail(failure_);
    text_.append(data);
    return {};
  }
  std::string text_;

 private:
  std::string failure_;
};

// Each sink fails with its own text, so that when both fail the result shows whose failure was
// kept: the first one's.
TEST(TeeWriter, WritesEveryDestinationAndReportsTheFirstFailure) {
  struct Case {
    std::string first_fails, second_fails;  // the failure's text; "" when it works
    std::string first, second, failure;
  } cases[] = {
      {"", "", "line\n", "line\n", ""},
      {"stdout is broken", "", "", "line\n", "stdout is broken"},
      {"", "log is broken", "line\n", "", "log is broken"},
      {"stdout is broken", "log is broken", "", "", "stdout is broken"},
  };
  for (const auto& c : cases) {
    auto first = std::make_unique<Sink>(c.first_fails);
    auto second = std::make_unique<Sink>(c.second_fails);
    // The tee owns the sinks after the moves below; these pointers let the test read them while it
    // lives.
    Sink* a = first.get();
    Sink* b = second.get();
    std::vector<std::unique_ptr<Writer>> both;
    both.push_back(std::move(first));
    both.push_back(std::move(second));
    TeeWriter tee(std::move(both));

    Status s = tee.Write("line\n");
    EXPECT_EQ(s ? "" : s.error().text(), c.failure);
    EXPECT_EQ(a->text_, c.first);
    EXPECT_EQ(b->text_, c.second);
  }
}

}  // namespace
}  // namespace filecourier
