#include "version.h"

#include <gtest/gtest.h>

#include <string>

#include "frame.h"

namespace {

const unsigned char* U(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

TEST(FindVersionInImage, EdgeCases) {
  struct Case {
    std::string image;
    long offset;  // of the text, -1 for none
  };
  const Case cases[] = {
      {"", -1},
      {"$VER: ", -1},           // marker alone
      {"$VER: x", 6},           // marker and one byte
      {"ab$VER: tool 1.0", 8},  // text to the end of the image
      {"ab$VER:tool", -1},      // no blank
      {"$ver: x", -1},          // case matters
      {"$VER$VER: 2", 10},
  };
  for (const Case& c : cases) {
    const unsigned char* found = lum::FindVersion(U(c.image), int32_t(c.image.size()));
    long offset = found ? long(found - U(c.image)) : -1;
    EXPECT_EQ(offset, c.offset) << c.image;
  }
  EXPECT_EQ(lum::FindVersion(nullptr, 10), nullptr);
}

class FindVersionInFile : public ::testing::Test {
 protected:
  void TearDown() override { lum::ReleaseFrame(); }

  // Runs the finder with a working buffer of `size` bytes.
  static std::string Find(const std::string& content, uint32_t size, bool* found) {
    lum::buffer = static_cast<unsigned char*>(malloc(size));
    lum::bufsize = size;
    FILE* f = tmpfile();
    fwrite(content.data(), 1, content.size(), f);
    rewind(f);
    const char* text = reinterpret_cast<const char*>(1);
    EXPECT_TRUE(lum::FindVersion(f, &text));
    fclose(f);
    *found = text != nullptr;
    std::string result = text ? text : "";
    lum::ReleaseFrame();
    return result;
  }
};

TEST_F(FindVersionInFile, PieceBoundaries) {
  const std::string text = "tool 2.0 (1.1.99)\nrest";
  struct Case {
    std::string content;
    uint32_t bufsize;
    bool found;
    std::string text;
  };
  const Case cases[] = {
      {"$VER: x", 64, false, ""},               // 7 bytes: too short to search
      {"$VER: xy", 64, false, ""},              // 8 bytes: never searched
      {"$VER: xyz", 64, true, "xyz"},           // text runs to the end of the file
      {"$VER: " + text, 64, true, "tool 2.0 (1.1.99)"},
      // Marker starting 3 bytes before the end of the first 20-byte piece.
      {std::string(17, '.') + "$VER: " + text, 20, true, "tool 2.0 (1.1.99)"},
      // Marker exactly at the start of the second piece (after the overlap).
      {std::string(14, '.') + "$VER: abc\n", 20, true, "abc"},
      // Text longer than the buffer is cut at bufsize - 1 bytes.
      {"$VER: " + std::string(40, 'v'), 16, true, std::string(15, 'v')},
  };
  for (const Case& c : cases) {
    bool found;
    std::string got = Find(c.content, c.bufsize, &found);
    EXPECT_EQ(found, c.found) << c.content;
    EXPECT_EQ(got, c.text) << c.content;
  }
}

}  // namespace
