// lumfix's message table as a whole: what each text must be for the cleanup
// to print it as it stands.
#include "fixmessages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "failure.h"

namespace {

TEST(MessageTable, EveryTextEndsItsLineAndTakesAtMostOneName) {
  std::set<std::string> seen;
  for (const lum::Message* m : lumfix::message::All) {
    const std::string text = m->text;
    ASSERT_FALSE(text.empty());
    // The cleanup prints "File ... deleted." behind the failure, on a line of its own.
    EXPECT_EQ(text.back(), '\n') << text;
    // lum::Fail fills in "%s" and nothing else: any other '%' would be printed as it stands.
    size_t names = 0;
    for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 1)) {
      EXPECT_EQ(text.compare(at, 2, "%s"), 0) << text;
      names++;
    }
    EXPECT_LE(names, 1u) << text;
    // lumfix fails with one status only.
    EXPECT_EQ(m->status, lum::Status::Failed) << text;
    EXPECT_TRUE(seen.insert(text).second) << "two messages with one text: " << text;
  }
}

TEST(MessageTable, NamesGoInAsTheyAre) {
  // A file name is put in whole, with a '%' of its own, and only the first
  // failure of a run is kept.
  lum::Failure failure;
  lum::Fail(failure, lumfix::message::OpenFailed, "100%s.bin");
  lum::Fail(failure, lumfix::message::NoMatchingEntry);
  EXPECT_EQ(failure.printed, "Error while opening 100%s.bin.\n\n");
  EXPECT_EQ(failure.status, lum::Status::Failed);
}

}  // namespace
