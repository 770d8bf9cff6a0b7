// The team directory: reading the file and the body, the legacy clean-up,
// the stored form, and the route's answers and file effects.
#include "main/directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "main/routes.h"
#include "main/server.h"
#include "support/recording_writer.h"
#include "support/testing.h"

namespace kovira {
namespace {

using testing::RecordingWriter;
using testing::StringReader;

// Checks the team directory from the inside out. The early tests call readDirectory,
// removeLegacyContacts and encodeDirectory directly and compare contacts as JSON text, which
// texts() copies out of the list. The DirectoryRoute tests then send requests straight to
// routes::teamDirectory, on a server whose data folder is temporary, and compare the answer with
// the bytes left in the directory file. Several of them depend on order: a first POST or a
// hand-written file sets the state that the next call must keep or rewrite.
std::vector<std::string> texts(const ContactList& list) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list.size(); ++i) out.emplace_back(list[i]);
  return out;
}

// A contact is dropped when it decodes as a record, its role folds to "ase" or "csm", and its
// directorySchema is not 2. A missing or null schema counts as not 2. A member of the wrong type
// makes the decoding fail, and a contact that does not decode is kept: 3 drops the contact, but
// 2.5, "2" and 9223372036854775808, one more than a signed 64-bit integer holds, keep it.
TEST(DirectoryCleanUp, WhichContactsAreLegacy) {
  struct Case {
    const char* contact;
    bool dropped;
  };
  const Case cases[] = {
      {R"({"role":"ase"})", true},
      {R"({"role":"csm","name":"x"})", true},
      {R"({"role":"CSM"})", true},
      {R"({"ROLE":"Ase"})", true},                       // member names in any case
      {R"({"role":"a\u017fe"})", true},                  // U+017F folds to 's'
      {"{\"role\":\"c\xc5\xbfm\"}", true},
      {R"({"role":"\u0061se"})", true},
      {R"({"role":"ase","directorySchema":2})", false},
      {R"({"role":"ase","directorySchema":3})", true},
      {R"({"role":"ase","directorySchema":-0})", true},
      {R"({"role":"ase","directorySchema":null})", true},
      {R"({"role":"ase","directorySchema":2,"directorySchema":1})", true},  // the last one counts
      {R"({"role":"ase","DirectorySchema":2})", false},
      {R"({"role":"ase","directory\u017fchema":2})", false},
      {R"({"role":"ase","role":null})", true},           // null leaves the earlier value
      {R"({"role":"ase","role":"lead"})", false},
      {R"("ase")", false},                               // not records
      {"7", false},
      {"null", false},
      {R"(["ase"])", false},
      {R"({"role":5})", false},
      {R"({"role":{"x":"ase"}})", false},
      {R"({"role":5,"role":"ase"})", false},             // one wrong member spoils the decoding
      {R"({"role":"ase","directorySchema":2.5})", false},
      {R"({"role":"ase","directorySchema":"2"})", false},
      {R"({"role":"ase","directorySchema":1e0})", false},
      {R"({"role":"ase","directorySchema":9223372036854775808})", false},
      {R"({"role":"ase","directorySchema":true})", false},
      {R"({"role":"ase","directorySchema":1e400})", false},
      {R"({"role":"ase","size":1e400})", true},          // an ignored member may hold any number
      {R"({"role":"ase "})", false},
      {R"({"role":"as"})", false},
      {R"({"role":"asea"})", false},
      {"{\"role\":\"\xef\xbc\xa1SE\"}", false},          // full-width A folds to no ASCII letter
      {R"({"directorySchema":1})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    successTeamDirectory d;
    // The neighbours "1" and "2" show that only the middle contact goes and that the order of the
    // others holds.
    d.Contacts = {"1", c.contact, "2"};
    EXPECT_EQ(d.removeLegacyContacts(), c.dropped) << c.contact;
    const std::vector<std::string> expected =
        c.dropped ? std::vector<std::string>{"1", "2"} : std::vector<std::string>{"1", c.contact, "2"};
    EXPECT_EQ(texts(d.Contacts), expected) << c.contact;
  }
}

// Legacy contacts stand first, last and side by side, so a removal that skips the element after a
// dropped one would leave one behind. Six entries shrink to two.
TEST(DirectoryCleanUp, DropsInPlaceKeepingTheRestInOrder) {
  const char* legacy = R"({"role":"ase"})";
  successTeamDirectory d;
  d.Contacts = {legacy, "1", legacy, legacy, R"({"n":"two"})", legacy};
  EXPECT_TRUE(d.removeLegacyContacts());
  EXPECT_EQ(texts(d.Contacts), (std::vector<std::string>{"1", R"({"n":"two"})"}));
  // A second pass finds nothing and returns false, so the result reports a change and not merely a
  // finished run.
  EXPECT_FALSE(d.removeLegacyContacts());
  d.Contacts = {legacy, legacy};
  EXPECT_TRUE(d.removeLegacyContacts());
  EXPECT_TRUE(d.Contacts.empty());
  // A list emptied by the clean-up is still written as an array, not as null.
  EXPECT_EQ(*encodeDirectory(d), R"({"contacts":[]})");
}

TEST(DirectoryRead, File) {
  struct Case {
    std::string text;
    std::vector<std::string> contacts;
  };
  // Contacts keep their source text: blanks around a contact go, but those inside {"a" : 2} stay.
  // A repeated contacts member replaces the earlier list as a whole, so [1] then [2,3] gives 2 and
  // 3, and a later null empties it, unlike a null role, which leaves the earlier value.
  const Case good[] = {
      {"{}", {}},
      {"null", {}},
      {" \n{\"contacts\":null}\t", {}},
      {R"({"contacts":[ 1 , {"a" : 2}, "x\"y" ]})", {"1", R"({"a" : 2})", R"("x\"y")"}},
      {R"({"Contacts":[1]})", {"1"}},
      {R"({"contacts":[1],"CONTACTS":[2,3]})", {"2", "3"}},
      {R"({"contacts":[1],"contacts":null})", {}},
      {R"({"contact\u017f":[4]})", {"4"}},
      {R"({"other":5,"contacts":[null],"more":{"x":[]}})", {"null"}},
      // Commas, brackets and quotes inside strings and nested values stay within their contact.
      {"{\"contacts\":[\t\"a,]\\\\\" ,\n[[1,2],{\"b\":\"}\\\"\"}],{},[],\r\"\"]}",
       {R"("a,]\\")", R"([[1,2],{"b":"}\""}])", "{}", "[]", R"("")"}},
      {R"({"contacts":[ ]})", {}},
  };
  for (const auto& c : good) {
    auto d = readDirectory(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().message;
    EXPECT_EQ(texts(d->Contacts), c.contacts) << c.text;
  }
  // Text after the closing brace is an error here, because this overload is given the complete
  // text of a file. The overload that reads a request body ignores such text.
  const char* bad[] = {
      "", "[]", "5", "\"x\"", R"({"contacts":5})", R"({"contacts":{}})", R"({"contacts":[1],"contacts":"x"})",
      R"({"contacts":[1]} x)", R"({"contacts":[1]}{})", R"({"contacts":[1)",
  };
  for (const char* text : bad) {
    auto d = readDirectory(text);
    EXPECT_FALSE(d) << text;
    // EXPECT_FALSE does not end the test, so error() is asked for only when there is one.
    if (!d) {
      EXPECT_FALSE(d.error().message.empty());
    }
  }
  // The message names the kind of value that was found, both for the document and for its contacts
  // member.
  EXPECT_EQ(readDirectory("[]").error().message, "The team directory must be a JSON object, not an array.");
  EXPECT_EQ(readDirectory(R"({"contacts":"x"})").error().message,
            "The contacts of the team directory must be a JSON array, not a string.");
}

// A body that fails when read beyond `allowed` bytes.
class GuardedBody : public Reader {
 public:
  GuardedBody(std::string data, std::size_t allowed) : data_(std::move(data)), allowed_(allowed) {}
  Result<std::size_t> read(char* out, std::size_t size) override {
    // The size asked for counts, not the bytes left: with 100 allowed and 60 already read, a
    // request for 41 fails even if the data has ended. A reader must therefore shrink its last
    // request to fit the limit.
    if (pos_ + size > allowed_) return failure("read beyond the limit");
    const std::size_t n = std::min(size, data_.size() - pos_);
    data_.copy(out, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t allowed_;
  std::size_t pos_ = 0;
};

// The document is 25 bytes long. A limit of 100 leaves room for it, while a limit of 10 ends the
// input inside the name of its first member.
TEST(DirectoryRead, BodyUpToTheLimit) {
  const std::string doc = R"({"contacts":[{"n":1}, 2]})";
  {
    StringReader body(doc + "trailing bytes that are never examined", 3);
    auto d = readDirectory(body, 1 << 20);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(texts(d->Contacts), (std::vector<std::string>{R"({"n":1})", "2"}));
  }
  {
    // The document ends within the limit; what follows beyond it is never read.
    GuardedBody body(doc + std::string(1000, 'x'), 100);
    auto d = readDirectory(body, 100);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->Contacts.size(), 2u);
  }
  {
    // Cut off by the limit: an incomplete document.
    GuardedBody body(doc, 10);
    auto d = readDirectory(body, 10);
    ASSERT_FALSE(d);
    // The error has to come from the incomplete document. The guard's own message would mean that
    // the limit had been overrun.
    EXPECT_NE(d.error().message, "read beyond the limit");
  }
  {
    StringReader empty("");
    // An empty body is an error, although "{}" and "null" both read as an empty directory.
    EXPECT_FALSE(readDirectory(empty, 100));
  }
}

TEST(DirectoryEncode, CompactWithTheClassicEscapes) {
  successTeamDirectory d;
  EXPECT_EQ(*encodeDirectory(d), R"({"contacts":[]})");
  d.Contacts = {"{ \"a\" : \"<b> & c\" ,\n \"n\": [1, 2.50] }", "null", "\"x\""};
  EXPECT_EQ(*encodeDirectory(d), R"({"contacts":[{"a":"\u003cb\u003e \u0026 c","n":[1,2.50]},null,"x"]})");
  // Contacts are opaque: a number beyond a double's range is kept as written.
  auto read = readDirectory(R"({"contacts":[{"n":1e400}]})");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*encodeDirectory(*read), R"({"contacts":[{"n":1e400}]})");
}

class DirectoryRoute : public ::testing::Test {
 protected:
  DirectoryRoute() {
    server_ = std::make_unique<Server>(ServerSettings{.data = temp_.path()});
    file_ = temp_.file(std::string(kDirectoryFile));
  }

  // Calls the route without the dispatcher, so neither the request guard nor the common headers
  // take part. The request only points to the reader, which therefore has to live until the route
  // returns.
  RecordingWriter call(const std::string& method, const std::string& body = {}) {
    http::Request r;
    r.method = method;
    r.path = "/__kovira/success-team-directory";
    StringReader reader(body);
    r.body = &reader;
    RecordingWriter w;
    routes::teamDirectory(*server_, r, w);
    return w;
  }

  // Declared before the server, so the folder is created first and removed only after the server
  // is gone.
  testing::TempDir temp_;
  std::unique_ptr<Server> server_;
  std::string file_;
};

TEST_F(DirectoryRoute, GetBeforeAnyPost) {
  auto w = call("GET");
  EXPECT_EQ(w.status(), 200);
  // The initialized member appears only while no directory has been stored; the answers after a
  // POST do not carry it.
  EXPECT_EQ(w.body, "{\"contacts\":[],\"initialized\":false}\n");
  EXPECT_EQ(w.headerValue("Content-Type"), "application/json");
  EXPECT_FALSE(testing::pathExists(file_));
}

// The cases share one server and one file, so each POST also has to replace what the case before
// it stored.
TEST_F(DirectoryRoute, PostStoresTheCleanedDocument) {
  struct Case {
    std::string body;
    std::string stored;
  };
  const Case cases[] = {
      {"{}", R"({"contacts":[]})"},
      {"null", R"({"contacts":[]})"},
      {R"({"contacts":[{"n":1}, {"role":"CSM"}, {"n":3}]})", R"({"contacts":[{"n":1},{"n":3}]})"},
      {R"({"contacts":[{"role":"ase","directorySchema":2},{"role":"ase","directorySchema":3}]})",
       R"({"contacts":[{"role":"ase","directorySchema":2}]})"},
      {R"({"contacts":["ase",7,null]})", R"({"contacts":["ase",7,null]})"},
      {R"({"extra":true,"contacts":[1],"more":[2]})", R"({"contacts":[1]})"},
      {R"({"contacts":[1]} stray bytes)", R"({"contacts":[1]})"},
  };
  for (const auto& c : cases) {
    auto w = call("POST", c.body);
    EXPECT_EQ(w.status(), 200) << c.body << ": " << w.body;
    // The answer ends in a newline that the stored file does not have.
    EXPECT_EQ(w.body, c.stored + "\n") << c.body;
    EXPECT_EQ(testing::readFile(file_), c.stored) << c.body;
    auto again = call("GET");
    EXPECT_EQ(again.body, c.stored + "\n") << c.body;
  }
  struct stat st;
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The mask keeps the permission bits alone: reading and writing for the owner, nothing for group
  // or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DirectoryRoute, RefusedPostLeavesTheFile) {
  // Gives the file known contents, so that a refused body which emptied or replaced it would show.
  ASSERT_EQ(call("POST", R"({"contacts":[1]})").status(), 200);
  for (const char* body : {"", "nope", "[]", R"({"contacts":5})", R"({"contacts":[1)"}) {
    auto w = call("POST", body);
    EXPECT_EQ(w.status(), 400) << body;
    EXPECT_EQ(w.headerValue("Content-Type"), "text/plain; charset=utf-8") << body;
    EXPECT_EQ(testing::readFile(file_), R"({"contacts":[1]})") << body;
  }
}

TEST_F(DirectoryRoute, BodyBeyondTheLimitIsCutOff) {
  // A document longer than the limit fails as incomplete, though it would end later.
  const std::string body = R"({"contacts":[")" + std::string(kDirectoryBodyLimit, 'x') + R"("]})";
  // The text around the string takes 17 bytes, 14 of them in front, so the limit falls inside the
  // string, 14 bytes before its closing quote.
  auto w = call("POST", body);
  EXPECT_EQ(w.status(), 400);
  EXPECT_FALSE(testing::pathExists(file_));
  // One that ends just within it is accepted whatever follows.
  const std::string fits = R"({"contacts":[")" + std::string(kDirectoryBodyLimit - 20, 'y') + R"("]})";
  // Here the document is the limit less 20, plus 17: it ends 3 bytes inside the limit, and the
  // exclamation marks run across it.
  auto ok = call("POST", fits + std::string(100, '!'));
  EXPECT_EQ(ok.status(), 200);
}

TEST_F(DirectoryRoute, GetRewritesOnlyWhenSomethingWasDropped) {
  const std::string handEdited = "{ \"contacts\" : [ {\"role\":\"ase\"}, {\"name\":\"Kim\"} ], \"note\": 1 }\n";
  testing::writeFile(file_, handEdited);
  auto w = call("GET");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body, "{\"contacts\":[{\"name\":\"Kim\"}]}\n");
  // The rewrite stores the encoded form, so the note member, the blanks and the final newline go
  // together with the legacy contact.
  EXPECT_EQ(testing::readFile(file_), R"({"contacts":[{"name":"Kim"}]})");

  const std::string spaced = "{ \"contacts\" : [ {\"name\" : \"Kim\"} ] }";
  testing::writeFile(file_, spaced);
  auto unchanged = call("GET");
  EXPECT_EQ(unchanged.body, "{\"contacts\":[{\"name\":\"Kim\"}]}\n");
  // The answer is compact, but the file keeps its blanks, since nothing was dropped.
  EXPECT_EQ(testing::readFile(file_), spaced);
}

TEST_F(DirectoryRoute, GetOfABrokenFile) {
  testing::writeFile(file_, "{\"contacts\": [1,");
  auto w = call("GET");
  EXPECT_EQ(w.status(), 400);
  // A broken file is reported and left as it is, neither taken for an empty directory nor
  // overwritten.
  EXPECT_EQ(testing::readFile(file_), "{\"contacts\": [1,");
  // The file has to go first, because a folder cannot be created under a name that is in use.
  std::filesystem::remove(file_);
  std::filesystem::create_directory(file_);  // unreadable as a file
  auto folder = call("GET");
  EXPECT_EQ(folder.status(), 400);
  EXPECT_FALSE(folder.body.empty());
}

TEST_F(DirectoryRoute, FailedWriteAnswersTheErrorAndKeepsTheFile) {
  // The new server's data folder does not exist, so the write has nowhere to go. The error must
  // name the path, and the folder must not be created on the way.
  server_ = std::make_unique<Server>(ServerSettings{.data = temp_.file("missing-folder")});
  auto w = call("POST", "{}");
  EXPECT_EQ(w.status(), 400);
  EXPECT_NE(w.body.find("missing-folder"), std::string::npos) << w.body;
  EXPECT_FALSE(testing::pathExists(temp_.file("missing-folder")));
}

TEST_F(DirectoryRoute, OtherMethods) {
  // Method names are compared exactly, so "get" is refused, and HEAD is not treated as a GET.
  for (const char* method : {"PUT", "DELETE", "HEAD", "get", "PATCH"}) {
    auto w = call(method, "{}");
    EXPECT_EQ(w.status(), 405) << method;
    EXPECT_EQ(w.body, "Method not allowed\n") << method;
  }
  EXPECT_FALSE(testing::pathExists(file_));
}

TEST_F(DirectoryRoute, HoldsTheDirectoryLockForTheWholeRequest) {
  // Takes the lock before the thread starts, so the request cannot get ahead of it.
  std::unique_lock held(server_->directoryLock());
  std::atomic<bool> answered{false};
  std::thread t([&] {
    call("GET");
    answered = true;
  });
  // Gives the request time to reach the lock. A slow start cannot make the next check fail, since
  // the flag is set only after the call returns.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(answered.load());
  // Must come before join(): the thread cannot finish while this test holds the lock.
  held.unlock();
  t.join();
  EXPECT_TRUE(answered.load());
}

}  // namespace
}  // namespace kovira
