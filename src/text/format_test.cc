/*
 * Compares whole Sprintf results with the expected strings, first for verbs that fit their
 * arguments, then for the notes printed when verbs and arguments do not match. Flags, with its own
 * AppendValue, shows a record type reaching Arg through ADL.
 */
#include "text/format.h"

#include <gtest/gtest.h>

namespace filecourier::text {
namespace {

struct Flags {
  bool debug;
  std::string path;
};

void AppendValue(std::string& out, const Flags& f, Verb verb) {
  out += verb.plus ? Sprintf("{debug:%v path:%v}", f.debug, f.path)
                   : Sprintf("{%v %v}", f.debug, f.path);
}

TEST(Format, Verbs) {
  EXPECT_EQ(Sprintf("plain"), "plain");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%v|%s|%q", "a b", std::string("c"), std::string_view("d\"e")),
            R"(a b|c|"d\"e")");
  EXPECT_EQ(Sprintf("%d %v %d", 42, -7, uint16_t{65535}), "42 -7 65535");
  EXPECT_EQ(Sprintf("%v %v", true, false), "true false");
  // The length 3 keeps the leading NUL, which would otherwise end the string at once.
  EXPECT_EQ(Sprintf("%x|%x", std::string("\x00\xff\x10", 3), 255), "00ff10|ff");
  EXPECT_EQ(Sprintf("%03d %s", 5, "text"), "005 text");
  EXPECT_EQ(Sprintf("%03d", 550), "550");
  EXPECT_EQ(Sprintf("wrapped: %v", Error("inner")), "wrapped: inner");
  EXPECT_EQ(Sprintf("%+v", Flags{true, ""}), "{debug:true path:}");
  EXPECT_EQ(Sprintf("%v", Flags{false, "x"}), "{false x}");
}

TEST(Format, Mistakes) {
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%v %v", 1), "1 %!v(MISSING)");
  // The verb takes 1, and the argument left over is printed after EXTRA with the default verb.
  EXPECT_EQ(Sprintf("%v", 1, "two"), "1%!(EXTRA two)");
  EXPECT_EQ(Sprintf("end %"), "end %!(NOVERB)");
  EXPECT_EQ(Sprintf("%s|%q", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr)),
            "<nil>|\"<nil>\"");
}

}  // namespace
}  // namespace filecourier::text
