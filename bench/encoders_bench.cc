// Throughput of the attachment and body encoders, in MiB/s of input.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "mime/base64.h"
#include "mime/qp.h"

namespace filecourier::mime {
namespace {

// Each benchmark prepares its input before the timed loop, builds a fresh encoder over this sink
// in each streaming iteration, and leaves the rate to SetRate. DoNotOptimize makes the output
// pointer count as used, which keeps the compiler from dropping work whose result is thrown away.
class DiscardWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    benchmark::DoNotOptimize(data.data());
    return {};
  }
};

constexpr size_t kInput = 8 << 20;
// One pass over kInput makes 8 MiB / 256 KiB = 32 writes.
constexpr size_t kBlock = 256 * 1024;  // the composition's read size

std::string RandomBytes(size_t n) {
  // The fixed seed gives the same bytes on every run, so results stay comparable.
  std::mt19937_64 random(1);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

// Prose: ASCII words, some UTF-8 letters, line ends every 60 to 80 bytes.
std::string Prose(size_t n) {
  std::mt19937 random(2);
  static const char* kWords[] = {
      "the", "file",      "courier",    "sent",    "report", "gr\u00fc\u00dfe",
      "a=b", "caf\u00e9", "delivered,", "tonight."};
  std::string s;
  size_t line = 0;
  while (s.size() < n) {
    const char* word = kWords[random() % std::size(kWords)];
    s += word;
    line += std::char_traits<char>::length(word) + 1;
    // The limit is drawn anew after each word, from 60 to 79, so a line counted at 80 or more
    // always breaks.
    if (line > 60 + random() % 20) {
      s += "\r\n";
      line = 0;
    } else {
      s += ' ';
    }
  }
  // The last word or line end can overshoot n; the cut may fall inside a UTF-8 letter or a CR LF.
  s.resize(n);
  return s;
}

void SetRate(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  // kIsRate divides by the elapsed time: 10 iterations of 8 MiB in 0.5 s show as 160.
  state.counters["MiB/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * bytes) / (1 << 20), benchmark::Counter::kIsRate);
}

// Argument: the kernel, 0 for the portable one, 1 for AVX2.
void BM_Base64Attachment(benchmark::State& state) {
  const auto kernel = static_cast<LineKernel>(state.range(0));
  if (!KernelSupported(kernel)) {
    state.SkipWithError("this processor cannot run the kernel");
    return;
  }
  const std::string data = RandomBytes(kInput);
  DiscardWriter sink;
  for (auto _ : state) {
    Base64LineWriter encoder(sink, kernel);
    for (size_t i = 0; i < data.size(); i += kBlock) {
      (void)encoder.Write(std::string_view(data).substr(i, kBlock));
    }
    (void)encoder.Close();
  }
  SetRate(state, data.size());
}
BENCHMARK(BM_Base64Attachment)
    ->Arg(static_cast<int>(LineKernel::kScalar))
    ->Arg(static_cast<int>(LineKernel::kAVX2));

void BM_EncodeBase64(benchmark::State& state) {
  // 4096 is 3 * 1365 + 1, so the padded final group is exercised too.
  const std::string data = RandomBytes(4096);
  for (auto _ : state) benchmark::DoNotOptimize(EncodeBase64(data));
  SetRate(state, data.size());
}
BENCHMARK(BM_EncodeBase64);

void QuotedPrintable(benchmark::State& state, const std::string& body) {
  DiscardWriter sink;
  for (auto _ : state) {
    // The body goes in as a single write, and Close is timed along with it.
    QuotedPrintableWriter encoder(sink);
    (void)encoder.Write(body);
    (void)encoder.Close();
  }
  SetRate(state, body.size());
}

void BM_QuotedPrintableProse(benchmark::State& state) { QuotedPrintable(state, Prose(kInput)); }
BENCHMARK(BM_QuotedPrintableProse);

void BM_QuotedPrintableBinary(benchmark::State& state) {
  // Most random byte values are not printable ASCII, so escapes dominate here, unlike in prose.
  QuotedPrintable(state, RandomBytes(kInput));
}
BENCHMARK(BM_QuotedPrintableBinary);

}  // namespace
}  // namespace filecourier::mime

BENCHMARK_MAIN();
