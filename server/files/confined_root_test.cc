// The confined root: names inside the folder open, names that lead outside
// (through "..", absolute names or links) are refused, with the kernel's
// look-up and with the element-by-element walk alike.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "files/confined_root.h"
#include "files/files.h"
#include "support/testing.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace kovira::files {
namespace {

namespace fs = std::filesystem;
using kovira::testing::TempDir;
using kovira::testing::writeFile;

constexpr char kSecret[] = "the secret outside the root";

// Reads to the end in small pieces. A read error ends the loop like end of file, so it shows up as
// a content mismatch in the calling test.
std::string readThrough(File& f) {
  std::string out;
  char buffer[256];
  for (;;) {
    auto n = f.read(buffer, sizeof buffer);
    if (!n || *n == 0) break;
    out.append(buffer, *n);
  }
  return out;
}

// Fixture: <tmp>/root with files, folders and links; <tmp>/secret.txt and a
// sibling <tmp>/rootling whose name begins with the root's name.
class ConfinedRootTest : public ::testing::TestWithParam<ConfinedLookup> {
 protected:
  void SetUp() override {
#if defined(_WIN32)
    GTEST_SKIP() << "the fixture's links need privileges on Windows";
#endif
    // Without this skip the Kernel run would quietly fall back to the walk and report a pass for a
    // look-up that never ran.
    if (GetParam() == ConfinedLookup::Kernel && !kernelLookupAvailable())
      GTEST_SKIP() << "the kernel has no guarded look-up";
    // The choice is global to the process, so the earlier one is kept for TearDown to put back.
    previous_ = setConfinedLookup(GetParam());
    root_ = temp_.file("root");
    fs::create_directories(root_ + "/sub/deeper");
    fs::create_directories(temp_.file("rootling"));
    writeFile(root_ + "/a.txt", "top file");
    writeFile(root_ + "/sub/b.txt", "nested file");
    writeFile(root_ + "/sub/deeper/c.txt", "deeper file");
    writeFile(temp_.file("secret.txt"), kSecret);
    // Catches a check that compares path beginnings without asking for a separator after the
    // root's name.
    writeFile(temp_.file("rootling/x.txt"), kSecret);
    link("sub/b.txt", "inside");             // stays inside
    link("sub", "insidedir");                // a folder inside
    // Read from the link's own folder: ".." leaves sub for the root, where a.txt lies.
    link("../a.txt", "sub/back");            // climbs, but not above the root
    link("deeper/../b.txt", "sub/round");    // ".." inside a link target
    link("../secret.txt", "up");             // escapes
    link("..", "updir");                     // escapes, even when it would come back
    link("../rootling/x.txt", "sibling");    // the sibling whose name begins like the root's
    link("../../secret.txt", "sub/escape");  // escapes from a folder below
    link(fs::absolute(root_ + "/a.txt").string(), "absolute");  // absolute links are refused
    // A link to itself: the walk gives up with ELOOP once it has followed more than 40 links.
    link("loop", "loop");
    link("missing.txt", "dangling");
  }
  void TearDown() override { setConfinedLookup(previous_); }

  // Stores the target as written, without requiring that it exists; a relative one is later
  // resolved from the folder that holds the link, not from the root.
  void link(const std::string& target, const std::string& name) {
    fs::create_symlink(target, root_ + "/" + name);
  }

  TempDir temp_;
  std::string root_;
  // GoogleTest runs TearDown even after a skip in SetUp, so this initial value is what a skipped
  // test sets; it matches the look-up's own default.
  ConfinedLookup previous_ = ConfinedLookup::Kernel;
};

TEST_P(ConfinedRootTest, NamesInsideOpen) {
  auto root = ConfinedRoot::open(root_);
  ASSERT_TRUE(root) << root.error().message;
  // Each name is paired with the content of the file it must reach, so opening the wrong file
  // inside the root fails too.
  const std::pair<const char*, const char*> cases[] = {
      {"a.txt", "top file"},
      {"sub/b.txt", "nested file"},
      {"sub/deeper/c.txt", "deeper file"},
      {"./a.txt", "top file"},
      {"sub//b.txt", "nested file"},
      {"sub/../a.txt", "top file"},
      {"sub/deeper/../../a.txt", "top file"},
      {"inside", "nested file"},
      {"insidedir/b.txt", "nested file"},
      {"insidedir/../a.txt", "top file"},  // ".." after a link goes to the target's parent
      {"sub/back", "top file"},
      {"sub/round", "nested file"},
  };
  for (const auto& [name, content] : cases) {
    auto f = root->openRead(name);
    ASSERT_TRUE(f) << name << ": " << f.error().message;
    EXPECT_EQ(readThrough(*f), content) << name;
    // stat resolves the name afresh with other open flags, so it is checked on the same names as
    // openRead.
    auto info = root->stat(name);
    ASSERT_TRUE(info) << name;
    EXPECT_TRUE(info->regular) << name;
    EXPECT_EQ(info->size, std::string(content).size()) << name;
  }
  // "." leaves the walk no elements, so it opens the root folder itself.
  auto top = root->stat(".");
  ASSERT_TRUE(top);
  EXPECT_TRUE(top->directory);
  // The link at the end of a name is followed: the answer describes sub, not the link.
  auto folder = root->stat("insidedir");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->directory);
  EXPECT_FALSE(folder->regular);
}

TEST_P(ConfinedRootTest, NamesLeadingOutsideAreRefused) {
  auto root = ConfinedRoot::open(root_);
  ASSERT_TRUE(root);
  // Made absolute so that the name begins at the file system's root even if the temporary folder's
  // path is relative.
  const std::string absoluteSecret = fs::absolute(temp_.file("secret.txt")).string();
  const std::string escapes[] = {
      "..",
      "../secret.txt",
      "sub/../../secret.txt",
      "up",
      "updir/secret.txt",
      "updir/root/a.txt",
      "sibling",
      "../rootling/x.txt",
      "sub/escape",
      "absolute",
      absoluteSecret,
      "/etc/passwd",
  };
  // The climb itself is what is refused: updir/root/a.txt would end inside the root again, yet
  // fails as soon as updir leads above it.
  for (const auto& name : escapes) {
    auto f = root->openRead(name);
    ASSERT_FALSE(f) << name << " opened";
    // The exact code matters: a name that failed merely because nothing was found would give
    // ENOENT and prove nothing about confinement.
    EXPECT_EQ(f.error().code, EXDEV) << name << ": " << f.error().message;
    // The message repeats the name as the caller gave it, not the target of a link met on the way.
    EXPECT_EQ(f.error().message, "openat " + name + ": path escapes from parent");
    EXPECT_FALSE(root->stat(name)) << name;
  }
}

TEST_P(ConfinedRootTest, OtherRefusals) {
  auto root = ConfinedRoot::open(root_);
  ASSERT_TRUE(root);
  struct Case {
    // A std::string with an explicit length can carry a NUL: 5 characters of a.txt, the NUL and 4
    // of .png make 10.
    std::string name;
    int code;
  };
  // These names fail without leading outside. A trailing slash demands a folder, so a.txt/ is
  // refused, and so is inside/, whose link ends at a regular file.
  const Case cases[] = {
      {"missing.txt", ENOENT},
      {"dangling", ENOENT},
      {"sub/missing/b.txt", ENOENT},
      {"loop", ELOOP},
      {"a.txt/", ENOTDIR},
      {"a.txt/x", ENOTDIR},
      {"inside/", ENOTDIR},
      {"", ENOENT},
      {std::string("a.txt\0.png", 10), EINVAL},  // never cut at the NUL
  };
  for (const auto& c : cases) {
    auto f = root->openRead(c.name);
    ASSERT_FALSE(f) << c.name;
    EXPECT_EQ(f.error().code, c.code) << c.name << ": " << f.error().message;
  }
}

#if !defined(_WIN32)
TEST_P(ConfinedRootTest, SpecialFilesOpenWithoutBlocking) {
  ASSERT_EQ(::mkfifo((root_ + "/pipe.png").c_str(), 0600), 0);
  auto root = ConfinedRoot::open(root_);
  ASSERT_TRUE(root);
  auto f = root->openRead("pipe.png");  // no writer: a blocking open would hang here
  ASSERT_TRUE(f) << f.error().message;
  // The open succeeds on a pipe, so a caller that wants ordinary files has to look at the info of
  // the opened file.
  auto info = f->info();
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->regular);
  EXPECT_FALSE(info->directory);
}
#endif

// A regular file is refused as root, a missing folder reports ENOENT, and a ConfinedRoot that was
// never opened refuses names instead of resolving them against some other folder.
TEST_P(ConfinedRootTest, RootItselfMustBeAFolder) {
  EXPECT_FALSE(ConfinedRoot::open(root_ + "/a.txt"));
  auto missing = ConfinedRoot::open(temp_.file("nowhere"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  ConfinedRoot closed;
  EXPECT_FALSE(closed.openRead("a.txt"));
}

// Runs each TEST_P above once per look-up, so both must give the same results; the last argument
// ends the test names in Kernel or Walk.
INSTANTIATE_TEST_SUITE_P(Lookups, ConfinedRootTest,
                         ::testing::Values(ConfinedLookup::Kernel, ConfinedLookup::Walk),
                         [](const auto& info) { return info.param == ConfinedLookup::Kernel ? "Kernel" : "Walk"; });

}  // namespace
}  // namespace kovira::files
