// The shared JSON parsing test suite, read in place: files named y_* must be
// accepted, n_* refused, i_* may go either way but must not crash; whatever is
// accepted must write and read back to the same text.
#include <gtest/gtest.h>

#include "json/json.h"
#include "support/testing.h"

namespace kovira::json {
namespace {

TEST(JsonSuite, AcceptsAndRefusesAsTheSuiteExpects) {
  const std::string dir = kovira::testing::sharedDir() + "/testdata/JSONTestSuite/test_parsing/";
  if (!kovira::testing::pathExists(dir)) GTEST_SKIP() << "no test suite at " << dir;
  const auto names = kovira::testing::listDir(dir);
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    if (name.size() < 2 || name[1] != '_') continue;
    const std::string text = kovira::testing::readFile(dir + name);
    auto v = parse(text);
    if (name[0] == 'y') {
      EXPECT_TRUE(v) << name << ": " << v.error().message;
    } else if (name[0] == 'n') {
      EXPECT_FALSE(v) << name << " was accepted";
    }
    if (v) {
      auto once = write(*v);
      ASSERT_TRUE(once) << name << ": " << once.error().message;
      auto again = parse(*once);
      ASSERT_TRUE(again) << name << ": " << again.error().message;
      EXPECT_EQ(*write(*again), *once) << name;
    } else {
      EXPECT_FALSE(v.error().message.empty()) << name;
    }
  }
}

}  // namespace
}  // namespace kovira::json
