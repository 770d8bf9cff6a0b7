// Multipart forms: the boundary from the content type, parts read the same
// whatever the reads' sizes, boundaries that only look like one, malformed
// bodies, and forms that spill large files into temporary files (several at
// once, broken off, or ended by a fault) and leave none behind.
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/testing.h"

namespace kovira::http {
namespace {

// A body handed out in reads of the given sizes (cycled), optionally failing at its end.
class SplitReader : public Reader {
 public:
  // Without sizes, each read gives as much as the caller has room for. The sizes must be above 0,
  // since a read of 0 bytes means the end of the body to the MultipartReader.
  SplitReader(std::string data, std::vector<std::size_t> sizes, std::string failWith = {})
      : data_(std::move(data)), sizes_(std::move(sizes)), failWith_(std::move(failWith)) {}
  Result<std::size_t> read(char* out, std::size_t size) override {
    // The end or the error comes only on the read after the last byte, so the data itself is
    // handed out in full first.
    if (pos_ == data_.size()) {
      if (!failWith_.empty()) return failure(failWith_);
      return std::size_t{0};
    }
    std::size_t want = sizes_.empty() ? size : sizes_[turn_++ % sizes_.size()];
    std::size_t n = std::min({size, want, data_.size() - pos_});
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::vector<std::size_t> sizes_;
  std::string failWith_;
  std::size_t pos_ = 0, turn_ = 0;
};

struct Part {
  std::string name, fileName, type, content;
  bool operator==(const Part&) const = default;
};

struct Parsed {
  std::vector<Part> parts;
  std::string error;  // empty when the body was read to its final boundary
};

// Runs a reader over the whole body in the order its callers must keep: nextPart, then the
// headers, then read until it gives 0. `sizes` splits what the source hands out, while `readSize`
// splits what is asked of the part.
Parsed parse(const std::string& body, const std::string& boundary, std::vector<std::size_t> sizes = {},
             std::size_t readSize = 4096, std::string failWith = {}) {
  // The reader holds a reference to its source, so the source is declared first and outlives it.
  SplitReader source(body, std::move(sizes), std::move(failWith));
  MultipartReader reader(source, boundary);
  Parsed out;
  // `readSize` must be at least 1: a read into an empty buffer returns 0, which the loop below
  // would take for the end of the part.
  std::vector<char> buffer(readSize);
  for (;;) {
    auto more = reader.nextPart();
    if (!more) {
      out.error = more.error().message;
      return out;
    }
    if (!*more) return out;
    // Names and headers are taken before the next call of nextPart, which clears them.
    Part p{reader.formName(), reader.fileName(), std::string(reader.headers().get("Content-Type")), {}};
    for (;;) {
      auto n = reader.read(buffer.data(), buffer.size());
      if (!n) {
        // A part that breaks off is kept with the contents read so far, so it counts in `parts`
        // beside the error.
        out.parts.push_back(p);
        out.error = n.error().message;
        return out;
      }
      if (*n == 0) break;
      p.content.append(buffer.data(), *n);
    }
    out.parts.push_back(std::move(p));
  }
}

// The second part is full of near misses: `--XyZa` goes on with a letter, `--Xy` is too short, and
// `--XyZ-` follows a bare line feed and has a single dash. One real delimiter ends in a blank and
// a tab, the empty part has no line break before its boundary, and the epilogue holds a delimiter
// that must not start a part.
const std::string kBody =
    "This preamble is ignored.\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "My clip\r\n"
    "--XyZ \t\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"holiday.mp4\"\r\n"
    "Content-Type: video/mp4\r\n"
    "\r\n"
    "bytes\r\n--XyZa and \r\n--Xy then \n--XyZ- still data\r\n\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"empty\"\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "The epilogue is ignored too.\r\n--XyZ\r\n";

// The file's contents end in two line breaks in the body. The last belongs to the boundary, so
// just one is expected here.
const std::vector<Part> kParts{
    {"title", "", "", "My clip"},
    {"file", "holiday.mp4", "video/mp4", "bytes\r\n--XyZa and \r\n--Xy then \n--XyZ- still data\r\n"},
    {"empty", "", "", ""},
};

// Anything the media type parser refuses, such as two different boundaries, a missing value or an
// open quote, is reported as not being multipart/form-data. The missing boundary error needs a
// content type that parses and has the right type.
TEST(MultipartBoundary, FromTheContentType) {
  struct Case {
    std::string contentType, boundary, error;
  } cases[] = {
      {"multipart/form-data; boundary=abc123", "abc123", ""},
      {"Multipart/Form-Data ; Boundary=\"a b:c\"", "a b:c", ""},
      {"multipart/form-data; charset=utf-8; boundary=----Web42;", "----Web42", ""},
      {"multipart/form-data", "", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; name=x", "", "no multipart boundary param in Content-Type"},
      {"", "", "request Content-Type isn't multipart/form-data"},
      {"application/json", "", "request Content-Type isn't multipart/form-data"},
      {"multipart/mixed; boundary=abc", "", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data; boundary=a; boundary=b", "", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data; boundary", "", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data; boundary=\"open", "", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data/x; boundary=a", "", "request Content-Type isn't multipart/form-data"},
  };
  for (const auto& c : cases) {
    auto b = multipartBoundary(c.contentType);
    if (c.error.empty()) {
      ASSERT_TRUE(b) << c.contentType << ": " << b.error().message;
      EXPECT_EQ(*b, c.boundary) << c.contentType;
    } else {
      ASSERT_FALSE(b) << c.contentType;
      EXPECT_EQ(b.error().message, c.error) << c.contentType;
    }
  }
}

TEST(MultipartReader, SamePartsWhateverTheSizesOfTheReads) {
  // With no sizes given, the first read takes in the whole body, which is the simplest case for
  // the scanner. The splits below must give the same parts.
  Parsed whole = parse(kBody, "XyZ", {});
  EXPECT_EQ(whole.error, "");
  EXPECT_EQ(whole.parts, kParts);
  // A size of 1 makes the scanner stop at every possible point within a boundary and ask for more.
  // The part is read in pieces of 1 to 7 bytes meanwhile.
  for (std::size_t size = 1; size <= kBody.size(); ++size) {
    Parsed split = parse(kBody, "XyZ", {size}, 1 + size % 7);
    EXPECT_EQ(split.error, "") << size;
    EXPECT_EQ(split.parts, kParts) << size;
  }
  // The fixed seed makes a failing round repeatable. Source reads are 1 to 40 bytes long, and
  // reads of the part ask for 1 to 50.
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 16; ++i) sizes.push_back(1 + random() % 40);
    Parsed split = parse(kBody, "XyZ", sizes, 1 + random() % 50);
    EXPECT_EQ(split.parts, kParts) << round;
  }
}

// The first delimiter line ends in a bare line feed, so the reader drops the carriage return from
// the separator it looks for. That is why the second part keeps its `\r`: only `\n--b` is the
// separator. The final boundary counts although the input ends right after it.
TEST(MultipartReader, BareLineFeedsAndEndsWithoutLineBreak) {
  const std::string body =
      "--b\n"
      "Content-Disposition: form-data; name=\"a\"\n"
      "\n"
      "one\n"
      "--b\n"
      "Content-Disposition: form-data; name=\"c\"\n"
      "\n"
      "two\r\n"
      "--b--";
  for (std::size_t size : {1u, 3u, 1000u}) {
    Parsed p = parse(body, "b", {size});
    EXPECT_EQ(p.error, "") << size;
    EXPECT_EQ(p.parts, (std::vector<Part>{{"a", "", "", "one"}, {"c", "", "", "two\r"}})) << size;
  }
}

TEST(MultipartReader, PartHeaders) {
  // `more` must bring its own line end, because the `\r\n` that follows it is the blank line that
  // closes the headers.
  auto one = [](const std::string& disposition, const std::string& more = "") {
    Parsed p = parse("--b\r\n" + disposition + "\r\n" + more + "\r\nx\r\n--b--\r\n", "b");
    EXPECT_EQ(p.error, "") << disposition;
    return p.parts.empty() ? Part{} : p.parts[0];
  };
  EXPECT_EQ(one("Content-Disposition: form-data; name=file; filename=\"a \\\"quoted\\\" name.mp4\"").fileName,
            "a \"quoted\" name.mp4");
  // An unescaped Windows path keeps its backslashes.
  EXPECT_EQ(one("Content-Disposition: form-data; name=\"file\"; filename=\"C:\\clips\\Holiday.JPG\"").fileName,
            "C:\\clips\\Holiday.JPG");
  // The parameter arrives as `filename*` but is found under `filename`, with each pair of escapes
  // decoded to the two UTF-8 bytes of one letter.
  EXPECT_EQ(one("Content-Disposition: form-data; name=\"file\"; filename*=UTF-8''%C3%A9t%C3%A9.wav").fileName,
            "\xC3\xA9t\xC3\xA9.wav");
  // Upper and lower case make no difference in the header's name, the disposition or the
  // parameter's name.
  EXPECT_EQ(one("content-disposition: FORM-DATA; NAME=\"file\"").name, "file");
  // Only form-data parts have a form name; a disposition that does not parse gives none.
  EXPECT_EQ(one("Content-Disposition: attachment; name=\"file\"").name, "");
  // The open quote makes the whole disposition fail to parse, yet the part is still read without
  // an error; it just has no name.
  EXPECT_EQ(one("Content-Disposition: form-data; name=\"file").name, "");
  // Folded header lines join with one blank.
  Part folded = one("Content-Disposition: form-data;\r\n\tname=\"file\"", "Content-Type: image/png\r\n");
  EXPECT_EQ(folded.name, "file");
  EXPECT_EQ(folded.type, "image/png");
}

// `parts` counts the parts begun before the error, including one cut short. After `--bb` the
// second part goes on, as a letter follows the boundary, and so it runs into the end of the input.
// In `--b x` the blank is enough to end the contents, and only the check of the full line then
// refuses it.
TEST(MultipartReader, MalformedBodies) {
  const std::string head = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n";
  struct Case {
    const char* what;
    std::string body;
    std::string error;
    std::size_t parts;
  } cases[] = {
      {"no boundary at all", "just text\r\n", "multipart: NextPart: EOF", 0},
      {"empty body", "", "multipart: NextPart: EOF", 0},
      {"ends inside a part", head + "data", "unexpected EOF", 1},
      {"ends inside the headers", "--b\r\nContent-Disposition: form-data", "multipart: NextPart: EOF", 0},
      {"ends after a part", head + "data\r\n--b", "multipart: NextPart: EOF", 1},
      {"header without colon", "--b\r\nbroken header\r\n\r\n", "malformed MIME header line: broken header", 0},
      {"blank in a header name", "--b\r\nContent Type: x\r\n\r\n", "malformed MIME header line: Content Type: x", 0},
      {"text after a part", head + "data\r\n--b\r\n" + "Content-Disposition: form-data; name=\"c\"\r\n\r\nx\r\n--bb\r\n",
       "unexpected EOF", 2},
      {"junk after a boundary", head + "data\r\n--b x\r\n",
       "multipart: expecting a new Part; got line \"--b x\\r\\n\"", 1},
  };
  for (const auto& c : cases) {
    // The error must not depend on where the reads split the body, so each case runs byte by byte,
    // in fives and in one piece.
    for (std::size_t size : {1u, 5u, 4096u}) {
      Parsed p = parse(c.body, "b", {size});
      EXPECT_EQ(p.error, c.error) << c.what << " / " << size;
      EXPECT_EQ(p.parts.size(), c.parts) << c.what << " / " << size;
    }
  }
  // An empty boundary is refused before anything is read, since every line starting with two
  // dashes would match it.
  EXPECT_EQ(parse(head + "x\r\n--b--\r\n", "").error, "multipart: boundary is empty");
}

TEST(MultipartReader, ReadErrorsOfTheBodyPassThrough) {
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nsome bytes";
  // The error arrives only after the bytes before it have been delivered. From read() it comes
  // through unchanged, while nextPart puts its own prefix before it, as the second body shows.
  Parsed p = parse(body, "b", {3}, 4096, "http: request body too large");
  ASSERT_EQ(p.parts.size(), 1u);
  EXPECT_EQ(p.parts[0].content, "some bytes");
  EXPECT_EQ(p.error, "http: request body too large");

  Parsed early = parse("--b\r\nContent-Disp", "b", {3}, 4096, "http: request body too large");
  EXPECT_EQ(early.error, "multipart: NextPart: http: request body too large");
}

// `extra` has to consist of complete parts ending in a line break, because the final boundary is
// appended straight after it.
std::string formBody(const std::vector<std::pair<std::string, std::string>>& files, const std::string& extra = "") {
  std::string body;
  for (const auto& [name, content] : files)
    body += "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + name +
            ".bin\"\r\n\r\n" + content + "\r\n";
  return body + extra + "--B--\r\n";
}

// An error ends the loop just like the end of the contents, so callers notice it only by comparing
// the result with what they expect.
std::string readWhole(Reader& r) {
  std::string out;
  char buffer[1000];
  for (;;) {
    auto n = r.read(buffer, sizeof buffer);
    if (!n || *n == 0) return out;
    out.append(buffer, *n);
  }
}

TEST(Form, KeepsSmallFilesInMemoryAndSpillsTheRest) {
  testing::TempDir dir;
  // With an allowance of 1000 bytes, the first file takes 300 and leaves 700. The 5000 bytes don't
  // fit and are spilled, and the last 200 still do.
  const std::string small(300, 's'), big(5000, 'b'), other(200, 'o');
  // Declared outside the block so that the path can be checked once the form is gone.
  std::string spilled;
  {
    SplitReader source(formBody({{"file", small}, {"file", big}, {"other", other}},
                                "--B\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nHi\r\n"),
                       {777});
    MultipartReader reader(source, "B");
    auto form = readForm(reader, 1000, dir.path());
    ASSERT_TRUE(form) << form.error().message;
    EXPECT_EQ(form->values["title"], std::vector<std::string>{"Hi"});
    ASSERT_EQ(form->files["file"].size(), 2u);
    const FormFileHeader& first = *form->file("file");
    EXPECT_EQ(first.fileName, "file.bin");
    EXPECT_TRUE(first.spillPath.empty());
    const FormFileHeader& second = form->files["file"][1];
    EXPECT_EQ(second.size, big.size());
    ASSERT_FALSE(second.spillPath.empty());
    EXPECT_EQ(testing::listDir(dir.path()).size(), 1u);
    spilled = second.spillPath;
    // Finding the prefix at position 0 shows that the file was created in the given directory
    // under the expected name.
    EXPECT_EQ(spilled.rfind(dir.path() + "/multipart-", 0), 0u);
    // Within the allowance that the first two left.
    EXPECT_TRUE(form->files["other"][0].spillPath.empty());
    EXPECT_EQ(form->file("missing"), nullptr);

    auto a = form->open(first);
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)->wholeFile(), "");
    EXPECT_EQ(readWhole(**a), small);
    auto b = form->open(second);
    ASSERT_TRUE(b);
    // The path is offered only until the first read. After that a caller taking the whole file
    // would get bytes again that it has already read, so it turns empty below.
    EXPECT_EQ((*b)->wholeFile(), spilled);
    EXPECT_EQ((*b)->size(), big.size());
    EXPECT_EQ(readWhole(**b), big);
    EXPECT_EQ((*b)->wholeFile(), "");
  }
  // The form was destroyed at the end of the block, and its destructor removes the file.
  EXPECT_FALSE(testing::pathExists(spilled));
  EXPECT_TRUE(testing::listDir(dir.path()).empty());
}

TEST(Form, FailureLeavesNoTemporaryFile) {
  testing::TempDir dir;
  std::string body = formBody({{"file", std::string(5000, 'x')}});
  // The line break and the final boundary take 2 + 7 = 9 bytes, so cutting 12 also takes three
  // bytes of the contents. What remains is still far above the allowance of 1000.
  body.resize(body.size() - 12);  // cut before the final boundary
  SplitReader source(body, {100});
  MultipartReader reader(source, "B");
  auto form = readForm(reader, 1000, dir.path());
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().message, "unexpected EOF");
  EXPECT_TRUE(testing::listDir(dir.path()).empty());
}

// Random bytes, so that a piece written twice, dropped or out of order shows.
std::string randomBytes(std::size_t size, unsigned seed) {
  // A seed always gives the same bytes, and each form below has its own, so contents mixed up
  // between two forms would show as well.
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

TEST(Form, LargeSpillsKeepEveryByteInOrderOnSeveralFormsAtOnce) {
  testing::TempDir dir;
  const std::string boundary = "SpillBoundary-5f0c9e27a1d84b63";
  auto body = [&](const std::string& content) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n" +
           content + "\r\n--" + boundary + "--\r\n";
  };
  // Well past the background writer's few buffers of 1 MiB.
  constexpr std::size_t kSize = 9 * 1048576 + 12345;
  // The vectors get their full size before the threads start, and each thread writes only to its
  // own index, so no lock is needed.
  std::vector<std::string> contents, errors(6), stored(6);
  for (unsigned i = 0; i < 6; ++i) contents.push_back(randomBytes(kSize, i + 1));
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < 6; ++i) {
    // `i` is captured by value because the loop goes on changing it. The rest may be captured by
    // reference, as the threads are joined before it goes out of scope.
    threads.emplace_back([&, i] {
      std::string whole = body(contents[i]);
      // Every third body breaks off inside the file, with its reader's error.
      const bool broken = i % 3 == 2;
      if (broken) whole.resize(whole.size() / 2);
      // The uneven sizes differ from thread to thread, so the reads end at ever different places
      // in the buffers.
      SplitReader source(whole, {4093 + i, 65536, 777}, broken ? "http: request body too large" : "");
      MultipartReader reader(source, boundary);
      auto form = readForm(reader, 1000, dir.path());
      if (!form) {
        errors[i] = form.error().message;
        return;
      }
      const FormFileHeader* file = form->file("file");
      if (!file || file->spillPath.empty()) {
        errors[i] = "not spilled";
        return;
      }
      // The file has to be read here, because the form removes it when the thread's function
      // returns.
      stored[i] = testing::readFile(file->spillPath);
      if (file->size != stored[i].size()) errors[i] = "size " + std::to_string(file->size);
    });
  }
  // Every form has been destroyed once the threads are joined, so the directory can be expected to
  // be empty at the end.
  for (auto& t : threads) t.join();
  for (unsigned i = 0; i < 6; ++i) {
    if (i % 3 == 2) {
      EXPECT_EQ(errors[i], "http: request body too large") << i;
      continue;
    }
    EXPECT_EQ(errors[i], "") << i;
    // Comparing inside EXPECT_TRUE keeps a failure's output to the sizes instead of printing
    // megabytes of random bytes.
    EXPECT_TRUE(stored[i] == contents[i]) << i << ": " << stored[i].size() << " bytes stored";
  }
  EXPECT_TRUE(testing::listDir(dir.path()).empty());
}

// A body whose reading throws once `limit` bytes have been handed out.
class ThrowingReader : public Reader {
 public:
  // `limit` must lie within the data; past its end the reads would return 0, and the body would
  // seem to end normally instead of throwing.
  ThrowingReader(std::string data, std::size_t limit) : data_(std::move(data)), limit_(limit) {}
  Result<std::size_t> read(char* out, std::size_t size) override {
    if (pos_ >= limit_) throw std::runtime_error("connection reset");
    // The check above guarantees that `limit_ - pos_` can't wrap around.
    std::size_t n = std::min({size, limit_ - pos_, data_.size() - pos_});
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t limit_, pos_ = 0;
};

TEST(Form, AFaultWhileSpillingLeavesNoTemporaryFile) {
  testing::TempDir dir;
  const std::string body = formBody({{"small", "kept in memory"}, {"file", std::string(3 << 20, 'x')}});
  // The source throws after 2 MiB, in the middle of the 3 MiB file and long after the allowance of
  // 1000 bytes is used up.
  ThrowingReader source(body, 2 << 20);
  MultipartReader reader(source, "B");
  // The exception must reach the caller. No form is returned in that case, so the file has to be
  // gone by the time the exception leaves readForm.
  EXPECT_THROW((void)readForm(reader, 1000, dir.path()), std::runtime_error);
  EXPECT_TRUE(testing::listDir(dir.path()).empty());
}

}  // namespace
}  // namespace kovira::http
