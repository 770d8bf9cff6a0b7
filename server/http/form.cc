// Multipart forms: values in memory, file contents in memory up to an
// allowance and spilled into owner-only temporary files beyond it.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "files/files.h"
#include "http/multipart.h"
#include "http/multipart_shared.h"

namespace kovira::http {
namespace {

using multipart::kChunk;
using multipart::kTooLarge;

constexpr int kMaxParts = 1000;
constexpr std::uint64_t kValueAllowance = 10ull << 20;

}  // namespace

Result<std::size_t> FormFile::read(char* out, std::size_t size) {
  consumed_ = true;
  if (file_) return file_->read(out, size);
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, memory_.size() - offset_));
  std::memcpy(out, memory_.data() + offset_, n);
  offset_ += n;
  return n;
}

Form::~Form() { removeTemporaryFiles(); }

Form::Form(Form&& other) noexcept : values(std::move(other.values)), files(std::move(other.files)) {
  other.files.clear();
}

Form& Form::operator=(Form&& other) noexcept {
  if (this != &other) {
    removeTemporaryFiles();
    values = std::move(other.values);
    files = std::move(other.files);
    other.files.clear();
  }
  return *this;
}

void Form::removeTemporaryFiles() {
  for (auto& [name, list] : files)
    for (auto& f : list)
      if (!f.spillPath.empty()) {
        files::removeAll(f.spillPath);
        f.spillPath.clear();
      }
}

const FormFileHeader* Form::file(const std::string& name) const {
  auto it = files.find(name);
  if (it == files.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

Result<std::unique_ptr<FormFile>> Form::open(const FormFileHeader& header) const {
  auto f = std::make_unique<FormFile>();
  f->size_ = header.size;
  if (header.spillPath.empty()) {
    f->memory_ = header.content;
    return f;
  }
  auto file = files::File::openRead(header.spillPath);
  if (!file) return file.error();
  f->file_ = std::make_unique<files::File>(std::move(*file));
  f->spillPath_ = header.spillPath;
  return f;
}

namespace {

// A new temporary file "multipart-<random>" in `dir`, owner-only.
Result<std::pair<std::string, files::File>> createTemporary(const std::string& dir) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  for (int attempt = 0;; ++attempt) {
    std::string name = "multipart-";
    std::uint64_t bits = random();
    for (int i = 0; i < 16; ++i, bits >>= 4) name += digits[bits & 15];
    std::string path = files::join(dir, name);
    auto file = files::File::create(path, 0600, /*exclusive=*/true);
    if (file) return std::make_pair(path, std::move(*file));
    if (attempt > 100 || file.error().code != EEXIST) return file.error();
  }
}

}  // namespace

// Writes a spilled file on a thread of its own, so that receiving the upload
// and writing it to disk overlap. At most a few buffers wait at any time.
class BackgroundWriter {
 public:
  static constexpr std::size_t kBufferSize = 1 << 20;
  static constexpr std::size_t kMaxBuffers = 4;
  struct Buffer {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
  };

  explicit BackgroundWriter(files::File& file) : file_(file) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (...) {
      inline_ = true;  // no thread to be had: write in the caller's
    }
  }
  ~BackgroundWriter() { (void)finish(); }
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // An empty buffer to fill; waits while the disk is behind.
  Buffer acquire() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!free_.empty()) {
        Buffer b = std::move(free_.back());
        free_.pop_back();
        b.size = 0;
        return b;
      }
      if (allocated_ < kMaxBuffers) {
        ++allocated_;
        return Buffer{std::make_unique<char[]>(kBufferSize), 0};
      }
      wake_.wait(lock);
    }
  }

  // Queues a filled buffer; false once a write has failed.
  bool submit(Buffer b) {
    if (inline_) {
      if (!failed_) record(file_.writeAll(std::string_view(b.data.get(), b.size)));
      free_.push_back(std::move(b));
      return !failed_;
    }
    std::lock_guard lock(mu_);
    if (!failed_) queue_.push_back(std::move(b));
    else free_.push_back(std::move(b));
    wake_.notify_all();
    return !failed_;
  }

  // Waits for every queued buffer; the first write error, if any.
  Result<void> finish() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        done_ = true;
      }
      wake_.notify_all();
      thread_.join();
    }
    if (failed_) return error_;
    return {};
  }

 private:
  void record(Result<void> r) {
    if (!r && !failed_) {
      failed_ = true;
      error_ = r.error();
    }
  }
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty() || done_; });
      if (queue_.empty()) return;
      Buffer b = std::move(queue_.front());
      queue_.pop_front();
      const bool skip = failed_;
      lock.unlock();
      Result<void> w = skip ? Result<void>() : file_.writeAll(std::string_view(b.data.get(), b.size));
      lock.lock();
      record(std::move(w));
      free_.push_back(std::move(b));
      wake_.notify_all();
    }
  }

  files::File& file_;
  std::thread thread_;
  bool inline_ = false;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Buffer> queue_;
  std::vector<Buffer> free_;
  std::size_t allocated_ = 0;
  bool done_ = false;
  bool failed_ = false;
  Error error_;
};

// Writes what was held in memory, the chunk that went past the allowance, and
// the rest of the part into `file`; `size` counts the part's bytes.
Result<void> spillRest(files::File& file, std::string_view held, std::string_view chunk, MultipartReader& reader,
                       std::uint64_t& size) {
  if (auto w = file.writeAll(held); !w) return w.error();
  if (auto w = file.writeAll(chunk); !w) return w.error();
  Result<void> outcome;
  {
    BackgroundWriter writer(file);
    BackgroundWriter::Buffer b = writer.acquire();
    for (;;) {
      auto n = reader.read(b.data.get() + b.size, BackgroundWriter::kBufferSize - b.size);
      if (!n) {
        outcome = n.error();
        break;
      }
      if (*n == 0) break;
      b.size += *n;
      size += *n;
      if (b.size == BackgroundWriter::kBufferSize) {
        if (!writer.submit(std::move(b))) {
          b = {};
          break;
        }
        b = writer.acquire();
      }
    }
    if (outcome && b.size > 0) writer.submit(std::move(b));
    auto written = writer.finish();
    if (outcome && !written) outcome = written.error();
  }
  file.close();
  return outcome;
}

Result<Form> readForm(MultipartReader& reader, std::uint64_t maxMemory, const std::string& tempDir) {
  Form form;
  std::int64_t fileMemory = static_cast<std::int64_t>(maxMemory);
  std::int64_t memory = static_cast<std::int64_t>(maxMemory + kValueAllowance);
  int parts = kMaxParts;
  std::vector<char> chunk(kChunk);
  for (;;) {
    auto more = reader.nextPart();
    if (!more) return more.error();
    if (!*more) break;
    if (parts-- <= 0) return failure(kTooLarge);
    const std::string name = reader.formName();
    if (name.empty()) continue;
    constexpr std::int64_t kEntryOverhead = 200;
    memory -= static_cast<std::int64_t>(name.size()) + kEntryOverhead;
    if (memory < 0) return failure(kTooLarge);

    const std::string fileName = reader.fileName();
    if (fileName.empty()) {
      // A text value, kept in memory.
      std::string value;
      for (;;) {
        auto n = reader.read(chunk.data(), chunk.size());
        if (!n) return n.error();
        if (*n == 0) break;
        value.append(chunk.data(), *n);
        if (static_cast<std::int64_t>(value.size()) > memory) return failure(kTooLarge);
      }
      memory -= static_cast<std::int64_t>(value.size());
      form.values[name].push_back(std::move(value));
      continue;
    }

    constexpr std::int64_t kFileHeaderSize = 100;
    std::int64_t headerSize = 0;
    for (const auto& [k, v] : reader.headers().fields()) headerSize += static_cast<std::int64_t>(k.size() + v.size()) + 1;
    memory -= headerSize + kEntryOverhead + kFileHeaderSize;
    if (memory < 0) return failure(kTooLarge);

    FormFileHeader fh;
    fh.fileName = fileName;
    fh.headers = reader.headers();
    // A temporary file made for this part goes again on every way out, a fault
    // included, until the form holds it (and removes it when it is destroyed).
    struct Discard {
      const FormFileHeader& file;
      bool kept = false;
      ~Discard() {
        if (!kept && !file.spillPath.empty()) files::removeAll(file.spillPath);
      }
    } discard{fh};
    // In memory while the contents fit the allowance that is left; past it
    // everything of this file goes into a temporary file.
    bool spilled = false;
    for (;;) {
      auto n = reader.read(chunk.data(), chunk.size());
      if (!n) return n.error();
      if (*n == 0) break;
      fh.size += *n;
      if (static_cast<std::int64_t>(fh.content.size() + *n) <= fileMemory) {
        fh.content.append(chunk.data(), *n);
        continue;
      }
      auto made = createTemporary(tempDir);
      if (!made) return made.error();
      fh.spillPath = made->first;
      auto stored = spillRest(made->second, fh.content, std::string_view(chunk.data(), *n), reader, fh.size);
      if (!stored) return stored.error();
      std::string().swap(fh.content);
      spilled = true;
      break;
    }
    if (!spilled) {
      fileMemory -= static_cast<std::int64_t>(fh.size);
      memory -= static_cast<std::int64_t>(fh.size);
    }
    form.files[name].push_back(std::move(fh));
    discard.kept = true;
  }
  return form;
}


}  // namespace kovira::http
