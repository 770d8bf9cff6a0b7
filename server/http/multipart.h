// Streaming multipart/form-data: the boundary from the request's content
// type, a reader that yields one part after another (headers, form name, file
// name, contents as a stream), and a form reader that keeps a bounded amount
// of file contents in memory and spills the rest into temporary files.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/reader.h"
#include "common/result.h"
#include "http/http.h"

namespace kovira::http {

// A media type and its parameters (lower-case names; quoted values unquoted;
// RFC 2231 extended and continued values joined and decoded).
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
Result<MediaType> parseMediaType(std::string_view value);

// The boundary of a multipart/form-data content type, or the errors
// "request Content-Type isn't multipart/form-data" and
// "no multipart boundary param in Content-Type".
Result<std::string> multipartBoundary(std::string_view contentType);

// Reads the parts of a multipart body one after another. The preamble before
// the first boundary and the epilogue after the last are ignored. Each part's
// contents are read from the reader itself until it reports the end; moving to
// the next part skips what was left unread.
class MultipartReader : public Reader {
 public:
  MultipartReader(Reader& body, std::string boundary);

  // Moves to the next part: true when there is one, false after the final boundary.
  Result<bool> nextPart();

  // The current part's headers.
  const Headers& headers() const { return headers_; }
  // The "name" parameter of a form-data Content-Disposition, else empty.
  std::string formName() const;
  // The "filename" parameter of the Content-Disposition as sent (empty when absent).
  std::string fileName() const;
  bool hasFileName() const;

  // Reads the current part's contents; 0 at its end.
  Result<std::size_t> read(char* out, std::size_t size) override;

 private:
  Result<void> fill();
  Result<void> readHeaders();
  bool isDelimiterLine(std::string_view line);
  bool isFinalLine(std::string_view line) const;
  // Finds how many buffered bytes belong to the part for sure, and whether the part ends after them.
  std::pair<std::size_t, bool> scanPart() const;

  Reader& body_;
  std::string dashBoundary_;    // "--" boundary
  std::string nlDashBoundary_;  // "\r\n--" boundary, or "\n--" boundary for bodies with bare line feeds
  std::string nl_ = "\r\n";
  std::string_view pending() const { return {storage_.data() + pos_, end_ - pos_}; }

  std::string storage_;  // read-ahead of the body: [pos_, end_) is unread
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::size_t ready_ = 0;             // bytes at pos_ known to belong to the current part
  bool boundaryAfterReady_ = false;   // and the part ends right after them
  bool lastFillFull_ = false;  // the last read filled all the room it was given
  bool sourceDone_ = false;  // the body reported its end or an error
  bool sourceFailed_ = false;
  Error sourceError_;
  std::size_t partsRead_ = 0;
  bool inPart_ = false;
  bool partDone_ = false;     // the current part's contents reached the boundary
  std::uint64_t partTotal_ = 0;
  Headers headers_;
  std::string disposition_;
  std::map<std::string, std::string> dispositionParams_;
};

// The contents of one uploaded file, opened for reading.
class FormFile : public Reader {
 public:
  Result<std::size_t> read(char* out, std::size_t size) override;
  std::uint64_t size() const { return size_; }
  // The temporary file that holds the whole content, as long as nothing has
  // been read through this reader; empty for contents held in memory.
  const std::string& wholeFile() const { return consumed_ ? empty_ : spillPath_; }

 private:
  friend class Form;
  std::string_view memory_;
  std::unique_ptr<Reader> file_;
  std::string spillPath_;
  std::string empty_;
  std::uint64_t size_ = 0;
  std::uint64_t offset_ = 0;
  bool consumed_ = false;
};

// One file part of a form.
struct FormFileHeader {
  std::string fileName;  // as sent in the part
  Headers headers;
  std::uint64_t size = 0;
  std::string content;    // the contents when held in memory
  std::string spillPath;  // the temporary file when spilled
};

// A whole multipart form: text values and files. Temporary files are removed
// when the form is destroyed.
class Form {
 public:
  Form() = default;
  ~Form();
  Form(Form&& other) noexcept;
  Form& operator=(Form&& other) noexcept;
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, std::vector<FormFileHeader>> files;

  // The first file part named `name`, or nullptr.
  const FormFileHeader* file(const std::string& name) const;
  // Opens a file's contents for reading.
  Result<std::unique_ptr<FormFile>> open(const FormFileHeader& header) const;
  void removeTemporaryFiles();

 private:
  friend Result<Form> readForm(MultipartReader& reader, std::uint64_t maxMemory, const std::string& tempDir);
};

// Reads every part of `reader` into a form. File contents beyond `maxMemory`
// in all go into temporary files created in `tempDir`; text values may use
// `maxMemory` plus 10 MiB. Parts without a form name are skipped.
Result<Form> readForm(MultipartReader& reader, std::uint64_t maxMemory, const std::string& tempDir);

}  // namespace kovira::http
