// Copies through the working buffer and the close helper: the bytes arrive
// whatever the buffer's size, each way of failing is told apart, and a copy
// by position leaves the source stream where it was.
#include "copy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include "files.h"
#include "frame.h"
#include "streams.h"

namespace {

using lumtest::Contents;
using lumtest::StreamOf;

class BufferCopy : public ::testing::Test {
 protected:
  void UseBuffer(uint32_t size) {
    lum::ReleaseFrame();
    lum::buffer = static_cast<unsigned char*>(malloc(size));
    lum::bufsize = size;
  }
  void TearDown() override { lum::ReleaseFrame(); }
};

TEST_F(BufferCopy, EveryBufferSizeGivesTheSameBytes) {
  std::string data(10000, '\0');
  std::mt19937 rng(5);
  for (char& c : data) c = char(rng());
  for (uint32_t size : {409600u, 4096u, 100u, 12u}) {
    UseBuffer(size);
    // From the current position, as far as asked: the stream moves on by it.
    FILE* from = StreamOf(data);
    FILE* to = tmpfile();
    fseek(from, 100, SEEK_SET);
    EXPECT_EQ(lum::CopyThroughBuffer(from, to, 9000), lum::CopyResult::Done) << size;
    EXPECT_EQ(ftell(from), 9100) << size;
    EXPECT_EQ(Contents(to), data.substr(100, 9000)) << size;
    fclose(to);

    // By position: the source stream stays where it was.
    to = tmpfile();
    fseek(from, 7, SEEK_SET);
    EXPECT_EQ(lum::CopyAtThroughBuffer(from, 250, to, 9750), lum::CopyResult::Done) << size;
    EXPECT_EQ(ftell(from), 7) << size;
    EXPECT_EQ(Contents(to), data.substr(250)) << size;
    fclose(to);
    fclose(from);
  }
}

TEST_F(BufferCopy, FailuresAreToldApart) {
  UseBuffer(16);
  // The source ends early: a short read, after the whole chunks before it went out.
  FILE* from = StreamOf("0123456789abcdefXYZ");
  FILE* to = tmpfile();
  EXPECT_EQ(lum::CopyThroughBuffer(from, to, 20), lum::CopyResult::ReadFailed);
  EXPECT_EQ(Contents(to), "0123456789abcdef");
  fclose(to);
  to = tmpfile();
  EXPECT_EQ(lum::CopyAtThroughBuffer(from, 10, to, 10), lum::CopyResult::ReadFailed);
  fclose(to);

  // A target that takes nothing.
  FILE* readonly = fopen("/dev/null", "rb");
  ASSERT_NE(readonly, nullptr);
  rewind(from);
  EXPECT_EQ(lum::CopyThroughBuffer(from, readonly, 5), lum::CopyResult::WriteFailed);
  EXPECT_EQ(lum::CopyAtThroughBuffer(from, 0, readonly, 5), lum::CopyResult::WriteFailed);
  fclose(readonly);
  fclose(from);

  // A source that cannot be read by position.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  FILE* pipein = fdopen(fds[0], "rb");
  to = tmpfile();
  EXPECT_EQ(lum::CopyAtThroughBuffer(pipein, 0, to, 3), lum::CopyResult::SeekFailed);
  // Read forward, the same pipe copies.
  EXPECT_EQ(lum::CopyThroughBuffer(pipein, to, 3), lum::CopyResult::Done);
  EXPECT_EQ(Contents(to), "abc");
  fclose(to);
  fclose(pipein);
  close(fds[1]);

  // Nothing to copy never touches either stream.
  EXPECT_EQ(lum::CopyThroughBuffer(nullptr, nullptr, 0), lum::CopyResult::Done);
}

TEST(CloseFile, ClosesOnceAndReportsWhatCouldNotBeWritten) {
  FILE* none = nullptr;
  EXPECT_TRUE(lum::CloseFile(none));

  FILE* f = tmpfile();
  EXPECT_TRUE(lum::CloseFile(f));
  EXPECT_EQ(f, nullptr);
  EXPECT_TRUE(lum::CloseFile(f)) << "a second call finds nothing to close";

  // Buffered bytes that the device refuses make the close fail; the stream is
  // gone all the same.
  FILE* full = fopen("/dev/full", "wb");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  fputs("data", full);
  EXPECT_FALSE(lum::CloseFile(full));
  EXPECT_EQ(full, nullptr);
}

}  // namespace
