// Generic JSON values: object look-ups, iterative destruction of deep
// documents, and the typed-record field readers.
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "json/json.h"

namespace kovira::json {

// ---- element blocks --------------------------------------------------------

namespace detail {
namespace {

// Stands at the start of a chunk, with the blocks behind it. Its 16-byte alignment also makes its
// size a multiple of 16, so the first block starts on such a boundary.
struct alignas(16) ChunkHead {
  std::atomic<std::size_t> live;  // blocks alive, and one while the arena carves from it
};

// Gives up one share of a chunk and frees the memory with the last one. Releases may come from
// several threads; the acquire-release order makes their writes to the blocks visible before the
// memory goes. The alignment given to delete must be the one the chunk was allocated with.
void dropChunk(ChunkHead* head) {
  if (head->live.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  head->~ChunkHead();
  ::operator delete(static_cast<void*>(head), std::align_val_t{std::size_t{1} << 20});
}

// Heap blocks must be allocated and freed with this same alignment.
constexpr std::align_val_t kBlockAlign{16};

}  // namespace

// Gives up the arena's own share only. Blocks still in use keep the chunk alive, which is how
// values outlive the document they were parsed from.
Arena::~Arena() {
  if (chunk_) dropChunk(reinterpret_cast<ChunkHead*>(chunk_));
}

// Carves blocks off the chunk one after the other and starts a new chunk when the next block does
// not fit; the unused rest is given up. After the 16-byte head, a block of three values takes
// bytes 16 to 63 and `used_` becomes 64. Sizes are not rounded here: they stay multiples of 16
// because the element types are 16 and 32 bytes. The caller keeps requests within kLargest.
void* Arena::allocate(std::size_t bytes) {
  if (!chunk_ || used_ + bytes > kChunk) {
    if (chunk_) dropChunk(reinterpret_cast<ChunkHead*>(chunk_));
    // Aligned to its own size, since release() finds the head by clearing the low bits of a
    // block's address.
    chunk_ = static_cast<char*>(::operator new(kChunk, std::align_val_t{kChunk}));
    new (chunk_) ChunkHead{{1}};
    used_ = sizeof(ChunkHead);
  }
  void* block = chunk_ + used_;
  used_ += bytes;
  // Relaxed is enough: the arena's own share keeps the chunk alive during the increment.
  reinterpret_cast<ChunkHead*>(chunk_)->live.fetch_add(1, std::memory_order_relaxed);
  return block;
}

// Finds the chunk from the block alone. In a 1 MiB chunk, a block at 0x312340 belongs to the head
// at 0x300000. Heap blocks must not come here, as the masked address would not be a head.
void Arena::release(void* block) {
  const auto at = reinterpret_cast<std::uintptr_t>(block) & ~static_cast<std::uintptr_t>(kChunk - 1);
  dropChunk(reinterpret_cast<ChunkHead*>(at));
}

// A packed word has no field for the capacity. A block is either exact, with the count as its
// capacity, or a power of two, so that 5 elements imply room for 8. Any code that packs a block
// must keep to one of the two.
template <class T>
std::size_t Seq<T>::capacity() const {
  if (word_ == 0) return 0;
  if (isBig()) return big()->capacity;
  const std::size_t n = size();
  return (word_ & kExact) ? n : std::bit_ceil(n);
}

// Room for exactly n elements, which the caller constructs; this sequence is empty.
template <class T>
T* Seq<T>::allocateExact(std::size_t n, Arena* arena) {
  // The word is set before the elements exist, so the caller has to construct all n at once. Large
  // blocks and calls without an arena use the heap.
  const std::size_t bytes = n * sizeof(T);
  const bool carved = arena && bytes <= Arena::kLargest;
  void* block = carved ? arena->allocate(bytes) : ::operator new(bytes, kBlockAlign);
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  // Count and address share one word; when either is too large for its bits, a separate header
  // holds them.
  if (n <= kMaxPacked && (address & ~kAddress) == 0) {
    word_ = address | kExact | (carved ? kInArena : 0) | (static_cast<std::uint64_t>(n) << kCountShift);
  } else {
    Big* b = new Big{static_cast<T*>(block), n, n};
    b->arena = carved;
    word_ = reinterpret_cast<std::uintptr_t>(b) | kBig;
  }
  return static_cast<T*>(block);
}

namespace {

// A header made for an empty sequence has no block, hence the null check: release() would take the
// masked null for a chunk.
template <class T>
void freeBlock(T* block, bool arena) {
  if (!block) return;
  if (arena) {
    Arena::release(block);
  } else {
    ::operator delete(static_cast<void*>(block), kBlockAlign);
  }
}

}  // namespace

// Elements go first, then the block, then the header, because each step still reads the next one.
// Clearing the word leaves an empty sequence that can be used again.
template <class T>
void Seq<T>::destroy() {
  T* items = data();
  std::destroy_n(items, size());
  if (Big* b = big()) {
    freeBlock(b->data, b->arena);
    delete b;
  } else {
    freeBlock(items, (word_ & kInArena) != 0);
  }
  word_ = 0;
}

// Moves the elements into a block of heap memory for at least `atLeast`.
template <class T>
void Seq<T>::grow(std::size_t atLeast) {
  const std::size_t n = size();
  // A power of two, so that capacity() can derive it from the count: asking for 65 gives 128.
  const std::size_t room = std::bit_ceil(atLeast);
  T* block = static_cast<T*>(::operator new(room * sizeof(T), kBlockAlign));
  T* old = data();
  // Each old element is destroyed right after its move, so the old block is plain memory when it
  // is freed.
  for (std::size_t i = 0; i < n; ++i) {
    new (block + i) T(std::move(old[i]));
    old[i].~T();
  }
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  // The header is reused, not replaced, because it may also hold the source span of the value.
  if (Big* b = big()) {
    freeBlock(b->data, b->arena);
    b->data = block;
    b->capacity = room;
    b->arena = false;
    return;
  }
  if (word_) freeBlock(old, (word_ & kInArena) != 0);
  if (room <= kMaxPacked && (address & ~kAddress) == 0) {
    // A power-of-two block: its capacity follows from the count alone.
    word_ = address | (static_cast<std::uint64_t>(n) << kCountShift);
  } else {
    Big* b = new Big{block, n, room};
    word_ = reinterpret_cast<std::uintptr_t>(b) | kBig;
  }
}

// Switches to a separate header while the elements stay where they are. Size, capacity and arena
// flag are read from the packed word before it is overwritten.
template <class T>
typename Seq<T>::Big& Seq<T>::makeBig() {
  if (Big* b = big()) return *b;
  Big* b = new Big{data(), size(), capacity()};
  b->arena = (word_ & kInArena) != 0;
  if (word_ == 0) b->data = nullptr;
  word_ = reinterpret_cast<std::uintptr_t>(b) | kBig;
  return *b;
}

// The item comes by value, so pushing a copy of one of the sequence's own elements still works
// when grow() moves them.
template <class T>
void Seq<T>::push_back(T item) {
  const std::size_t n = size();
  // A packed sequence with the highest count that fits must grow even with room left: one more
  // would overflow the count bits, and grow() then makes a header.
  if (n == capacity() || (!isBig() && n == kMaxPacked)) grow(n + 1);
  new (data() + n) T(std::move(item));
  if (Big* b = big()) {
    ++b->size;
  } else {
    word_ += std::uint64_t{1} << kCountShift;
  }
}

// The header comes first because a packed word cannot express spare room: reserve(100) on an empty
// sequence gives 128 places with a count of 0, from which capacity() could not derive 128.
template <class T>
void Seq<T>::reserve(std::size_t n) {
  if (n <= capacity()) return;
  makeBig();
  grow(n);
}

// Gives the memory back too, so the capacity is 0 afterwards.
template <class T>
void Seq<T>::clear() {
  if (word_) destroy();
}

template <class T>
Seq<T>::Seq(std::initializer_list<T> items) {
  if (items.size() == 0) return;
  T* block = allocateExact(items.size(), nullptr);
  std::uninitialized_copy(items.begin(), items.end(), block);
}

// Copies go to a heap block of the exact size, so a small copy does not keep a whole chunk alive.
// The next push_back has to grow it.
template <class T>
Seq<T>::Seq(const Seq& other) {
  const std::size_t n = other.size();
  if (n == 0) return;
  std::uninitialized_copy(other.begin(), other.end(), allocateExact(n, nullptr));
}

// The copy is complete before the old elements go, so `other` may lie inside this sequence, and a
// failed allocation leaves it unchanged.
template <class T>
Seq<T>& Seq<T>::operator=(const Seq& other) {
  if (this == &other) return *this;
  Seq copy(other);
  return *this = std::move(copy);
}

template <class T>
Seq<T>& Seq<T>::operator=(Seq&& other) noexcept {
  if (this == &other) return *this;
  // Through a temporary, so that a sequence may take over one held by its own elements.
  Seq taken(std::move(other));
  // Destroys the old elements, possibly with `other` among them; its contents are already in
  // `taken`.
  clear();
  word_ = taken.word_;
  taken.word_ = 0;
  return *this;
}

// The member templates are defined in this file, so other files can link only to these two
// instances.
template class Seq<Value>;
template class Seq<Member>;

}  // namespace detail

// ---- objects ----------------------------------------------------------------

Object::Object(std::initializer_list<Member> members) : members_(members) {}

// Searches from the back, so the last of repeated keys wins; keys must match byte for byte. The
// pointer is good until the members are next moved or removed.
const Value* Object::find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key.view() == key) return &it->value;
  }
  return nullptr;
}

Value* Object::find(std::string_view key) {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->key.view() == key) return &it->value;
  }
  return nullptr;
}

// An absent key and a value of another kind both give an empty view, like an empty string. The
// view must not outlive the object.
std::string_view text(const Object& object, std::string_view key) {
  const Value* v = object.find(key);
  if (v && v->isString()) return v->asString();
  return {};
}

namespace {

// Folds A to Z only; other bytes must be equal. '[' and '{' also differ by 32 but stay different.
bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The last match in any case wins, even over an earlier member spelled exactly like the key.
const Value* Object::findField(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (equalFoldAscii(it->key.view(), key)) return &it->value;
  }
  return nullptr;
}

// Replaces the value in its place, or appends a new member. Of repeated keys only the last, the
// one find() returns, is changed.
void Object::set(std::string_view key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  members_.push_back(Member{Key(key), std::move(value)});
}

// Does not look for an equal key, so repeats can arise here.
void Object::push_back(Member member) { members_.push_back(std::move(member)); }

// ---- values -----------------------------------------------------------------

static_assert(sizeof(Value) == 16, "a decoded value's size bounds the memory of every parsed document");
static_assert(sizeof(Array) == 8 && sizeof(Object) == 8, "a container's elements fit one word of its value");
static_assert(sizeof(Member) == 32, "a member is its key and its value");

Value::Value(std::int64_t i) : Value(Kind::Number) {
  bytes_[0] |= kInteger;
  store(i);
}

Value::Value(Array a) : Value(Kind::Array) { array() = std::move(a); }

Value::Value(Object o) : Value(Kind::Object) { object() = std::move(o); }

// An integer 0 has no sign, so that of a parsed -0 is saved as a flag. It must be read before
// store() overwrites the double.
void Value::setInteger(std::int64_t i) {
  if (!isNumber()) return;
  if (i == 0 && std::signbit(load<double>())) bytes_[0] |= kNegativeZero;
  bytes_[0] |= kInteger;
  store(i);
}

// `T` must fit the kind of the value. The result is null without the flag, and also when the
// sequence has lost its header.
template <class T>
typename detail::Seq<T>::Big* Value::wideSpan() const {
  if (!flag(kWideSpan)) return nullptr;
  const auto& seq = *std::launder(reinterpret_cast<const detail::Seq<T>*>(bytes_ + 8));
  return seq.big();
}

// Numbers are only marked as parsed, and the other scalars ignore the call. Containers keep start
// and length in the 56 bits beside the tag byte if both fit. `end` must not lie before `begin`, or
// the length wraps around.
void Value::setSource(std::size_t begin, std::size_t end) {
  if (isNumber()) {
    bytes_[0] |= kParsed;
    return;
  }
  if (!isArray() && !isObject()) return;
  const std::uint64_t length = end - begin;
  if (begin < (std::uint64_t{1} << kLengthShift) && length < (std::uint64_t{1} << (56 - kLengthShift))) {
    bytes_[0] &= static_cast<unsigned char>(~kWideSpan);
    setMid(begin | (length << kLengthShift));
    return;
  }
  // Too wide for the value: kept in the header of its elements.
  bytes_[0] |= kWideSpan;
  setMid(0);
  auto keep = [&](auto& big) {
    big.begin = begin;
    big.end = end;
  };
  if (isArray()) {
    keep(array().makeBig());
  } else {
    keep(object().members_.makeBig());
  }
}

std::pair<std::size_t, std::size_t> Value::sourceSpan() const {
  using Span = std::pair<std::size_t, std::size_t>;
  if (!isArray() && !isObject()) return {0, 0};
  if (flag(kWideSpan)) {
    const auto of = [](const auto* big) {
      return big ? Span(static_cast<std::size_t>(big->begin), static_cast<std::size_t>(big->end)) : Span(0, 0);
    };
    return isArray() ? of(wideSpan<Value>()) : of(wideSpan<Member>());
  }
  // Undoes the packing: a span from 10 to 25 is stored as start 10 and length 15, and the end is
  // added up again.
  const std::uint64_t m = mid();
  const auto begin = static_cast<std::size_t>(m & ((std::uint64_t{1} << kLengthShift) - 1));
  return {begin, begin + static_cast<std::size_t>(m >> kLengthShift)};
}

std::size_t Value::sourceBegin() const { return sourceSpan().first; }

std::size_t Value::sourceEnd() const { return sourceSpan().second; }

// The tag's size bits must be zero on entry, since the size is or-ed in. For "hi" they become 2
// and the letters go to bytes 1 and 2. Longer text is copied to the heap, with kLong as its mark.
// Earlier text is not freed here.
void Value::setText(std::string_view s) {
  const unsigned char kind = bytes_[0];
  if (s.size() <= kSmall) {
    bytes_[0] = static_cast<unsigned char>(kind | (s.size() << kSizeShift));
    if (!s.empty()) std::memcpy(bytes_ + 1, s.data(), s.size());
    return;
  }
  char* data = new char[s.size()];
  std::memcpy(data, s.data(), s.size());
  bytes_[0] = static_cast<unsigned char>(kind | (kLong << kSizeShift));
  setMid(s.size());
  store(data);
}

Value::Value(const Value& other) {
  std::memcpy(bytes_, other.bytes_, 8);
  switch (other.kind()) {
    case Kind::String:
      if ((tag() >> kSizeShift) == kLong) {
        // The copied tag already has its size bits set; setText() needs the bare kind.
        bytes_[0] = static_cast<unsigned char>(Kind::String);
        setText(other.asString());
      } else {
        std::memcpy(bytes_ + 8, other.bytes_ + 8, 8);
      }
      break;
    case Kind::Array:
    case Kind::Object:
      if (other.isArray()) {
        new (bytes_ + 8) Array(other.array());
      } else {
        new (bytes_ + 8) Object(other.object());
      }
      // The copied sequence has no span header of its own, so the flag is dropped and the span set
      // afresh.
      if (flag(kWideSpan)) {
        bytes_[0] &= static_cast<unsigned char>(~kWideSpan);
        setSource(other.sourceBegin(), other.sourceEnd());
      }
      break;
    default: std::memcpy(bytes_ + 8, other.bytes_ + 8, 8); break;
  }
}

// Copying first allows assigning a value from inside itself, such as an array from its own
// element.
Value& Value::operator=(const Value& other) {
  if (this == &other) return *this;
  Value copy(other);
  return *this = std::move(copy);
}

namespace {

// Nesting levels that destructors may recurse through before handing children
// to the outermost destructor's work list.
constexpr std::size_t kFreeDepth = 128;
// How many releaseChildren() calls that recurse are active on this thread.
thread_local std::size_t tFreeDepth = 0;
// The outermost call's work list; null while no such call is running.
thread_local std::vector<Value>* tFreeList = nullptr;

}  // namespace

// Frees children by recursion down to kFreeDepth, below which they are moved to the outermost
// call's list. A nest of 200000 arrays is thus taken apart in rounds of about 128 levels, and the
// stack use stays bounded.
void Value::releaseChildren() {
  Array* items = isArray() ? &array() : nullptr;
  detail::Seq<Member>* members = items ? nullptr : &object().members_;
  if (items ? items->empty() : members->empty()) return;
  if (tFreeDepth >= kFreeDepth) {
    // Too deep to recurse further: the outermost destructor frees these.
    if (items) {
      for (Value& child : *items) tFreeList->push_back(std::move(child));
      items->clear();
    } else {
      for (Member& m : *members) tFreeList->push_back(std::move(m.value));
      members->clear();
    }
    return;
  }
  std::vector<Value> later;
  const bool outermost = tFreeDepth == 0;
  if (outermost) tFreeList = &later;
  ++tFreeDepth;
  if (items) {
    items->clear();
  } else {
    members->clear();
  }
  if (outermost) {
    while (!later.empty()) {
      // Taken off the list before it is destroyed, because its destructor may add to the list. The
      // depth is still 1 here, so nested calls use this list and do not start their own.
      Value v = std::move(later.back());
      later.pop_back();
    }
    tFreeList = nullptr;
  }
  --tFreeDepth;
}

// Frees what the value owns but does not reset its bytes. Children go first, so the container
// destructors find nothing nested.
void Value::release() {
  switch (kind()) {
    case Kind::String:
      if ((tag() >> kSizeShift) == kLong) delete[] load<char*>();
      break;
    case Kind::Array:
      releaseChildren();
      array().~Array();
      break;
    case Kind::Object:
      releaseChildren();
      object().~Object();
      break;
    default: break;
  }
}

const Array& Value::emptyArray() {
  static const Array empty;
  return empty;
}
const Object& Value::emptyObject() {
  static const Object empty;
  return empty;
}
// A writable array that belongs to no value. Each call on the same thread returns the same one,
// emptied, so nothing put into it lasts.
Array& Value::spareArray() {
  thread_local Array spare;
  spare.clear();
  return spare;
}
Object& Value::spareObject() {
  thread_local Object spare;
  spare.members_.clear();
  return spare;
}

// Typed-record field readers.
namespace {

const char* kindName(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

// Infinities, which Range::Keep lets in, have no JSON form and are described in words; other
// numbers are quoted, as in "number 1.5 into field n of type int64".
Unexpected mismatch(const Value& v, std::string_view key, const char* type) {
  std::string what = kindName(v);
  if (v.isNumber()) what += std::isfinite(v.asNumber()) ? " " + formatNumber(v.asNumber()) : " beyond the range of float64";
  return failure("json: cannot unmarshal " + what + " into field " + std::string(key) + " of type " + type);
}

}  // namespace

// An absent or null field is no error and leaves `out` as it was, so the caller's default stands.
// The same holds for the other overloads.
Result<void> readField(const Object& object, std::string_view key, std::string& out) {
  const Value* v = object.findField(key);
  if (!v || v->isNull()) return {};
  if (!v->isString()) return mismatch(*v, key, "string");
  out = v->asString();
  return {};
}

Result<void> readField(const Object& object, std::string_view key, std::int64_t& out) {
  const Value* v = object.findField(key);
  if (!v || v->isNull()) return {};
  // Goes by the integer flag, so 1.0 is refused although it is whole.
  if (!v->isInteger()) return mismatch(*v, key, "int64");
  out = v->asInt64();
  return {};
}

Result<void> readField(const Object& object, std::string_view key, double& out) {
  const Value* v = object.findField(key);
  if (!v || v->isNull()) return {};
  // Integers are accepted as doubles; a number kept as infinity is refused.
  if (!v->isNumber() || !std::isfinite(v->asNumber())) return mismatch(*v, key, "float64");
  out = v->asNumber();
  return {};
}

Result<void> readField(const Object& object, std::string_view key, bool& out) {
  const Value* v = object.findField(key);
  if (!v || v->isNull()) return {};
  if (!v->isBool()) return mismatch(*v, key, "bool");
  out = v->asBool();
  return {};
}

}  // namespace kovira::json
