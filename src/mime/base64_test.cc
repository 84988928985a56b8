#include "mime/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace filecourier::mime {
namespace {

TEST(Base64Test, EncodeAndDecodeKnownTexts) {
  // RFC 4648 section 10, plus bytes that use "+", "/" and NUL.
  const struct {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\0", 2), "AAA="},
      {"\xfb\xff\xbf", "+/+/"},
      {std::string("\0user\0secret", 12), "AHVzZXIAc2VjcmV0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeBase64(c.plain), c.encoded);
    auto decoded = DecodeBase64(c.encoded);
    ASSERT_TRUE(decoded.has_value()) << c.encoded << ": " << decoded.error().text();
    EXPECT_EQ(*decoded, c.plain) << c.encoded;
  }
}

TEST(Base64Test, DecodeRejectsMalformedText) {
  const struct {
    const char* text;
    const char* failure;
  } cases[] = {
      {"Zg=", "invalid base64 text: length 3 is not a multiple of 4"},
      {"Zm9v\r\n", "invalid base64 text: length 6 is not a multiple of 4"},
      {"Zm9 ", "invalid base64 text at offset 3"},
      {"Zm-v", "invalid base64 text at offset 2"},
      {"Zg==Zm9v", "invalid base64 text at offset 2"},  // padding before the end
      {"Z===", "invalid base64 text at offset 1"},
      {"Zm=v", "invalid base64 text at offset 2"},
      {"Zh==", "invalid base64 text at offset 1"},  // unused bits set
      {"Zm9=", "invalid base64 text at offset 2"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeBase64(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.text;
    EXPECT_EQ(decoded.error().text(), c.failure) << c.text;
  }
}

// Writes `data` through a line writer in pieces of `piece` bytes.
std::string EncodeLines(const std::string& data, size_t piece,
                        LineKernel kernel = FastestKernel()) {
  StringWriter sink;
  Base64LineWriter encoder(sink, kernel);
  for (size_t i = 0; i < data.size(); i += piece) {
    EXPECT_TRUE(encoder.Write(std::string_view(data).substr(i, piece)).has_value());
  }
  EXPECT_TRUE(encoder.Close().has_value());
  return sink.text();
}

TEST(Base64Test, LineWriterCutsLinesOf76) {
  const std::string line76 = std::string(76, 'A') + "\r\n";
  const struct {
    size_t size;
    std::string expected;
  } cases[] = {
      {0, ""},
      {1, "AA==\r\n"},
      {2, "AAA=\r\n"},
      {3, "AAAA\r\n"},
      {57, line76},
      {58, line76 + "AA==\r\n"},
      {114, line76 + line76},
      {115, line76 + line76 + "AA==\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeLines(std::string(c.size, '\0'), 1 << 15), c.expected) << c.size;
  }
}

TEST(Base64Test, LineWriterCutDoesNotDependOnPieces) {
  std::string data;
  for (int i = 0; i < 200000; ++i) data.push_back(static_cast<char>(i * 7919 >> 3));
  std::string whole = EncodeBase64(data);
  std::string expected;
  for (size_t i = 0; i < whole.size(); i += 76) expected += whole.substr(i, 76) + "\r\n";
  // Pieces that straddle line ends and the writer's own output chunks.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{56}, size_t{58}, size_t{1000}, size_t{32768},
                       size_t{47881}, data.size()}) {
    EXPECT_EQ(EncodeLines(data, piece), expected) << piece;
  }
}

// The one-piece form gives the line writer's text, and its size is known
// beforehand.
TEST(Base64Test, AppendedLinesAreTheLineWritersText) {
  for (size_t size : {0, 1, 2, 3, 56, 57, 58, 113, 114, 115, 1024, 65536, 65537}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 >> 2);
    const std::string expected = EncodeLines(data, 1 << 15);
    std::string out = "head\r\n";
    AppendBase64Lines(out, data);
    EXPECT_EQ(out, "head\r\n" + expected) << size;
    EXPECT_EQ(Base64LinesSize(size), expected.size()) << size;
  }
}

// Records each piece handed on, and whether it came as whole lines.
class PieceWriter : public WholeLinesWriter {
 public:
  Status Write(std::string_view data) override {
    pieces.push_back({std::string(data), false});
    return {};
  }
  Status WriteLines(std::string_view lines) override {
    pieces.push_back({std::string(lines), true});
    return {};
  }
  std::vector<std::pair<std::string, bool>> pieces;
};

// Every kernel against the plain one-shot encoding cut into lines, on random
// bytes: every size to 200 bytes, and both sides of each line end, of the
// writer's chunk and of the reads in which attachments come.
TEST(Base64Test, KernelsMatchTheSimpleEncoding) {
  std::vector<size_t> sizes;
  for (size_t n = 0; n <= 200; ++n) sizes.push_back(n);
  constexpr size_t kChunk = Base64LineWriter::kChunkLines * Base64LineWriter::kLineInput;
  for (size_t edge : {kChunk, 2 * kChunk, size_t{256 * 1024}, size_t{512 * 1024}}) {
    for (size_t n : {edge - 58, edge - 57, edge - 1, edge, edge + 1, edge + 57}) sizes.push_back(n);
  }
  std::mt19937 random(9);
  std::vector<LineKernel> kernels;
  for (LineKernel kernel : {LineKernel::kScalar, LineKernel::kAVX2}) {
    if (KernelSupported(kernel)) kernels.push_back(kernel);
  }
  for (size_t size : sizes) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(random());
    const std::string whole = EncodeBase64(data);
    std::string expected;
    for (size_t i = 0; i < whole.size(); i += 76) expected += whole.substr(i, 76) + "\r\n";
    for (LineKernel kernel : kernels) {
      for (size_t piece : {size_t{1}, size_t{56}, size_t{58}, size_t{256 * 1024}}) {
        if (piece == 1 && size > 200) continue;  // slow, and no more boundaries
        PieceWriter sink;
        Base64LineWriter encoder(sink, kernel);
        for (size_t i = 0; i < size; i += piece) {
          ASSERT_TRUE(encoder.Write(std::string_view(data).substr(i, piece)).has_value());
        }
        ASSERT_TRUE(encoder.Close().has_value());
        std::string text;
        for (const auto& [bytes, lines] : sink.pieces) {
          // The data stream passes such pieces on unexamined: they must be
          // whole lines.
          EXPECT_TRUE(lines && bytes.ends_with("\r\n")) << size << " in pieces of " << piece;
          text += bytes;
        }
        ASSERT_EQ(text, expected) << "size " << size << ", pieces of " << piece << ", kernel "
                                  << static_cast<int>(kernel);
      }
    }
  }
}

}  // namespace
}  // namespace filecourier::mime
