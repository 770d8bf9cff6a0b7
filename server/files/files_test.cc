// File and folder helpers: opening, reading and writing, folder creation and
// removal, lexical path helpers and the user's folders.
#include "files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "files/paths.h"
#include "support/testing.h"

namespace kovira::files {
namespace {

using kovira::testing::TempDir;

// Takes one file through its life: created, refused a second time, reopened with its content kept,
// read at an offset and in order, described and finally emptied.
TEST(File, CreatesReadsAndDescribes) {
  TempDir dir;
  const std::string path = dir.file("a.bin");
  {
    // The inner scope closes the file before its mode and content are checked through the path.
    auto f = File::create(path, 0600, true);
    ASSERT_TRUE(f);
    // F_GETFD returns the descriptor's flags; with FD_CLOEXEC set, a program started by exec does
    // not inherit it.
    EXPECT_TRUE(::fcntl(static_cast<int>(f->native()), F_GETFD) & FD_CLOEXEC);
    ASSERT_TRUE(f->writeAll("hello world"));
    ASSERT_TRUE(f->sync());
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exclusive creation refuses an existing file; without truncation the content stays.
  auto again = File::create(path, 0600, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, EEXIST);
  // Nothing is written here and the temporary File closes at once; the reads below show that
  // opening without truncation kept "hello world".
  ASSERT_TRUE(File::create(path, 0600, false, false));
  auto f = File::openRead(path);
  ASSERT_TRUE(f);
  EXPECT_TRUE(::fcntl(static_cast<int>(f->native()), F_GETFD) & FD_CLOEXEC);
  char buffer[5];
  // Offset 6 skips "hello ", so five bytes give "world". The buffer has no terminator, hence the
  // strings built from the returned count.
  auto n = f->readAt(buffer, sizeof buffer, 6);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer, *n), "world");
  // Still starts at byte 0, which shows that readAt did not move the file position.
  n = f->read(buffer, sizeof buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer, *n), "hello");
  auto info = f->info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 11u);
  EXPECT_TRUE(info->regular);
  EXPECT_FALSE(info->directory);
  // A floor far above 0 catches a time that was left unset or converted in the wrong unit.
  EXPECT_GT(info->modifiedSeconds, 1600000000);
  // Truncation empties it.
  ASSERT_TRUE(File::create(path));
  EXPECT_EQ(*readAll(path), "");
}

TEST(File, DescribesFoldersAndOtherKinds) {
  TempDir dir;
  // openRead accepts a folder too; telling folders from files is left to info().
  auto folder = File::openRead(dir.path());
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->info()->directory);
  EXPECT_FALSE(folder->info()->regular);
  // A device is neither a regular file nor a folder, so both flags must be false.
  auto device = File::openRead("/dev/null");
  ASSERT_TRUE(device);
  EXPECT_FALSE(device->info()->regular);
  EXPECT_FALSE(device->info()->directory);
}

TEST(File, ErrorsCarryThePlatformTextAndNumber) {
  auto missing = File::openRead("/nonexistent-kovira/y");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open /nonexistent-kovira/y: no such file or directory");
  EXPECT_EQ(missing.error().code, ENOENT);
  // /dev/null exists but is no folder, so looking up a name beneath it fails with ENOTDIR instead
  // of ENOENT.
  auto notDir = File::openRead("/dev/null/x");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().code, ENOTDIR);
  // A NUL inside a name never reaches the system as a shorter name.
  TempDir dir;
  testing::writeFile(dir.file("a"), "x");
  // The explicit length of 5 keeps the leading NUL, which would otherwise end the literal. The
  // file "a" exists, so a name cut at the NUL would open and the test would fail.
  auto nul = File::openRead(dir.file("a") + std::string("\0.png", 5));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().code, EINVAL);
  EXPECT_FALSE(exists(dir.file("a") + std::string("\0", 1)));
}

TEST(WholeFiles, WriteAndReadBack) {
  TempDir dir;
  const std::string path = dir.file("w.json");
  ASSERT_TRUE(writeAll(path, "{\"a\":1}"));
  EXPECT_EQ(*readAll(path), "{\"a\":1}");
  // The second text is shorter on purpose: without truncation the six remaining bytes of the first
  // would follow the "x".
  ASSERT_TRUE(writeAll(path, "x"));
  EXPECT_EQ(*readAll(path), "x");
  auto info = stat(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, 1u);
  EXPECT_TRUE(exists(path));
  EXPECT_FALSE(exists(dir.file("none")));
  // Missing parent folders are not created by writeAll.
  auto failed = writeAll(dir.file("no/such/folder"), "x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ENOENT);
  auto unread = readAll(dir.file("none"));
  ASSERT_FALSE(unread);
  // readAll passes on the text of the failed open, path included.
  EXPECT_EQ(unread.error().message, "open " + dir.file("none") + ": no such file or directory");
}

TEST(Folders, MakeDirsCreatesParentsAndAcceptsExisting) {
  TempDir dir;
  // The trailing slash checks that it is not taken for an empty last element.
  const std::string deep = dir.file("a/b/c/");
  ASSERT_TRUE(makeDirs(deep, 0700));
  struct stat st;
  // "a/b" is never named in the call, so its mode shows that parents get `mode` as well.
  ASSERT_EQ(::stat(dir.file("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(makeDirs(deep));
  testing::writeFile(dir.file("file"), "x");
  // The recursion reaches "file", finds something that is no folder and hands its ENOTDIR back up.
  auto blocked = makeDirs(dir.file("file/sub"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().code, ENOTDIR);
  auto onFile = makeDirs(dir.file("file"));
  ASSERT_FALSE(onFile);
  EXPECT_EQ(onFile.error().message, "mkdir " + dir.file("file") + ": not a directory");
}

TEST(Folders, TempDirsAreUniqueAndPrivate) {
  TempDir dir;
  std::set<std::string> names;
  for (int i = 0; i < 5; ++i) {
    auto made = makeTempDir(dir.path(), "render-");
    ASSERT_TRUE(made);
    EXPECT_EQ(dirName(*made), dir.path());
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(baseName(*made).rfind("render-", 0), 0u);
    struct stat st;
    ASSERT_EQ(::stat(made->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    names.insert(*made);
  }
  // A repeated name would collapse in the set and leave fewer than five.
  EXPECT_EQ(names.size(), 5u);
  // The parent has to exist already, unlike with makeDirs.
  EXPECT_FALSE(makeTempDir(dir.file("missing"), "tts-"));
}

TEST(Folders, RemoveAllRemovesLinksButNotWhatTheyPointAt) {
  TempDir outside, dir;
  testing::writeFile(outside.file("keep"), "secret");
  const std::string tree = dir.file("tree");
  ASSERT_TRUE(makeDirs(tree + "/sub/deeper"));
  testing::writeFile(tree + "/sub/deeper/f", "x");
  // One link leads to a folder and the next to a file. Following the first while deleting would
  // take "keep" with it, which the check after removeAll would show.
  ASSERT_EQ(::symlink(outside.path().c_str(), (tree + "/sub/link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.file("keep").c_str(), (tree + "/filelink").c_str()), 0);
  removeAll(tree);
  EXPECT_FALSE(testing::pathExists(tree));
  EXPECT_EQ(testing::readFile(outside.file("keep")), "secret");
  removeAll(tree);  // missing is fine
  testing::writeFile(dir.file("single"), "x");
  // A plain file takes the branch that never starts a tree walk.
  removeAll(dir.file("single"));
  EXPECT_FALSE(testing::pathExists(dir.file("single")));
}

TEST(Folders, SubfolderNamesListsFoldersOnly) {
  TempDir outside, dir;
  // One name has non-ASCII UTF-8 bytes, which must come back unchanged.
  for (const char* name : {"b", "\xc3\xa9t\xc3\xa9", "a"}) ASSERT_TRUE(makeDirs(dir.file(name)));
  testing::writeFile(dir.file("file"), "x");
  // The link's target is a folder, so following links would add a fourth name.
  ASSERT_EQ(::symlink(outside.path().c_str(), dir.file("link").c_str()), 0);
  auto names = subfolderNames(dir.path());
  // Compared as sets because the order of a listing is not fixed; the size check after it catches
  // duplicates, which a set would hide.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"a", "b", "\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(names.size(), 3u);
  EXPECT_TRUE(subfolderNames(dir.file("missing")).empty());
  EXPECT_TRUE(subfolderNames(dir.file("file")).empty());
}

TEST(Folders, RenameReplacesAndSyncDirFlushes) {
  TempDir dir;
  testing::writeFile(dir.file("a.tmp"), "new");
  testing::writeFile(dir.file("a"), "old");
  // The target exists already, so this checks that it is replaced and not refused.
  ASSERT_TRUE(rename(dir.file("a.tmp"), dir.file("a")));
  EXPECT_EQ(testing::readFile(dir.file("a")), "new");
  EXPECT_TRUE(syncDir(dir.path()));
  auto missing = rename(dir.file("none"), dir.file("b"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_FALSE(syncDir(dir.file("none")));
}

TEST(Paths, LexicalHelpers) {
  // ".." cancels the element before it: in "a/../../b" the first removes "a" and the second has
  // nothing left to remove and stays, giving "../b". At the root it is dropped, so "/../x" gives
  // "/x".
  const std::pair<const char*, const char*> clean[] = {
      {"", "."},        {"a/b/../c", "a/c"}, {"/../x", "/x"},  {"../../a", "../../a"}, {"a//b/./c/", "a/b/c"},
      {"/", "/"},       {"a/..", "."},       {"./a", "a"},     {"a/../../b", "../b"},    {"//x", "/x"},
  };
  for (const auto& [in, out] : clean) EXPECT_EQ(cleanPath(in), out) << in;
  EXPECT_EQ(join("data", "Kovira"), "data/Kovira");
  EXPECT_EQ(join(join("/home/u/.config", "Kovira"), "4.1"), "/home/u/.config/Kovira/4.1");
  EXPECT_EQ(join("a/", "/b"), "a/b");
  EXPECT_EQ(join("", "b"), "b");
  // Two empty parts stay empty, whereas cleanPath turns an empty path into ".".
  EXPECT_EQ(join("", ""), "");
  EXPECT_TRUE(isAbsolute("/x"));
  EXPECT_FALSE(isAbsolute("x/y"));
  EXPECT_FALSE(isAbsolute(""));
  // With a trailing slash the last element is empty, so "a/b/" gives "a/b" and not "a".
  const std::pair<const char*, const char*> dirs[] = {
      {"/a/b/c", "/a/b"}, {"a/b", "a"}, {"a", "."}, {"/a", "/"}, {"", "."}, {"a/b/", "a/b"}};
  for (const auto& [in, out] : dirs) EXPECT_EQ(dirName(in), out) << in;
  // The backslash separates here too, so a Windows client's path yields its file name on any
  // platform.
  const std::pair<const char*, const char*> bases[] = {
      {"/a/b/c.mp4", "c.mp4"}, {"C:\\Users\\me\\clip.mov", "clip.mov"}, {"a/b\\c", "c"},
      {"name", "name"},        {"dir/", "dir"},                           {"", "."},
      {"///", "/"}};
  for (const auto& [in, out] : bases) EXPECT_EQ(baseName(in), out) << in;
}

TEST(Paths, MakeAbsoluteUsesTheWorkingFolder) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // "x" need not exist, as ".." is resolved in the text alone.
  EXPECT_EQ(*makeAbsolute("x/../y"), std::string(cwd) + "/y");
  EXPECT_EQ(*makeAbsolute("."), std::string(cwd));
  EXPECT_EQ(*makeAbsolute("/a/./b/"), "/a/b");
}

TEST(Paths, ExecutablePathNamesThisProgram) {
  auto path = executablePath();
  ASSERT_TRUE(path);
  EXPECT_TRUE(isAbsolute(*path));
  // Tied to the name of the test program; renaming that build target means changing this line.
  EXPECT_EQ(baseName(*path), "kovira_files_tests");
}

// Sets or clears an environment variable for the life of the object.
class EnvVar {
 public:
  // Keeps the pointer `name` without copying the text, so it must outlive the object; the literals
  // used below do. The old value is copied, since setenv may invalidate what getenv returned.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    // Null removes the variable, while "" sets it to empty; the cases below need both.
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    // An empty optional means the variable was not set before, which differs from set to empty.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Paths, UserConfigDirFollowsTheEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    bool ok;
    std::string text;  // the folder, or the error
  };
  const Case cases[] = {
      {"/x/config", "/home/u", true, "/x/config"},
      {"", "/home/u", true, "/home/u/.config"},
      {nullptr, "/home/u", true, "/home/u/.config"},
      {"relative/dir", "/home/u", false, "path in $XDG_CONFIG_HOME is relative"},
      {nullptr, nullptr, false, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {"", "", false, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  for (const auto& k : cases) {
    // Both objects last until the end of the loop body, so each case starts from the real
    // environment again.
    EnvVar xdg("XDG_CONFIG_HOME", k.xdg);
    EnvVar home("HOME", k.home);
    auto dir = userConfigDir();
    // Stops the test on a mismatch, so the next line never takes a value from a failed result or
    // an error from a good one.
    ASSERT_EQ(static_cast<bool>(dir), k.ok) << k.text;
    EXPECT_EQ(k.ok ? *dir : dir.error().message, k.text);
  }
}

}  // namespace
}  // namespace kovira::files
