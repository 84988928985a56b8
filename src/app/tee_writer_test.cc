/*
 * Checks a TeeWriter over two in-memory sinks: what each received and which failure came back.
 */
#include "app/tee_writer.h"

#include <gtest/gtest.h>

namespace filecourier {
namespace {

// Records what it was given, or fails without taking anything.
class Sink : public Writer {
 public:
  explicit Sink(bool fails) : fails_(fails) {}
  Status Write(std::string_view data) override {
    if (fails_) return Fail("sink is broken");
    text_.append(data);
    return {};
  }
  std::string text_;

 private:
  bool fails_;
};

// When the first sink fails, the second gets nothing; when the second fails, the first already
// holds the line.
TEST(TeeWriter, WritesInOrderAndStopsAtFirstFailure) {
  struct Case {
    bool first_fails, second_fails;
    std::string first, second, failure;
  } cases[] = {
      {false, false, "line\n", "line\n", ""},
      {true, false, "", "", "sink is broken"},
      {false, true, "line\n", "", "sink is broken"},
  };
  for (const auto& c : cases) {
    auto first = std::make_unique<Sink>(c.first_fails);
    auto second = std::make_unique<Sink>(c.second_fails);
    // The tee takes ownership of the sinks, so these pointers are good only while it lives.
    Sink* a = first.get();
    Sink* b = second.get();
    std::vector<std::unique_ptr<Writer>> both;
    both.push_back(std::move(first));
    both.push_back(std::move(second));
    TeeWriter tee(std::move(both));

    Status s = tee.Write("line\n");
    // error() may be called only on a failed Status, hence "" for success.
    EXPECT_EQ(s ? "" : s.error().text(), c.failure);
    EXPECT_EQ(a->text_, c.first);
    EXPECT_EQ(b->text_, c.second);
  }
}

}  // namespace
}  // namespace filecourier
