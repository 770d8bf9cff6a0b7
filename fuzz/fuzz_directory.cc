// Fuzzes the team directory's reader and clean-up: any body or file never
// crashes them, and what is stored reads back to the same contacts, with
// nothing left for a second clean-up to drop.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"
#include "main/directory.h"

namespace {

// Hands out the input in small pieces, as a request body arrives.
class PieceReader : public kovira::Reader {
 public:
  explicit PieceReader(std::string_view data) : data_(data) {}
  kovira::Result<std::size_t> read(char* out, std::size_t size) override {
    const std::size_t n = std::min({size, std::size_t{7}, data_.size() - pos_});
    data_.copy(out, n, pos_);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

std::string compact(std::string_view json) {
  std::string out;
  kovira::json::Writer w(out);
  if (!w.raw(json)) std::abort();  // every contact came out of a parsed document
  return out;
}

void roundTrip(kovira::successTeamDirectory directory) {
  directory.removeLegacyContacts();
  auto stored = kovira::encodeDirectory(directory);
  if (!stored) std::abort();
  auto back = kovira::readDirectory(*stored);
  if (!back || back->Contacts.size() != directory.Contacts.size()) std::abort();
  for (std::size_t i = 0; i < directory.Contacts.size(); ++i)
    if (back->Contacts[i] != compact(directory.Contacts[i])) std::abort();
  if (back->removeLegacyContacts()) std::abort();  // the clean-up is already done
  auto again = kovira::encodeDirectory(*back);
  if (!again || *again != *stored) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto file = kovira::readDirectory(text)) roundTrip(std::move(*file));
  PieceReader body(text);
  if (auto posted = kovira::readDirectory(body, 4096)) roundTrip(std::move(*posted));
  return 0;
}
