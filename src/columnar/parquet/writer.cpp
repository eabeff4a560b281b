/*
 * Writes record batches as a Parquet file. write() slices them into pending column parts and cuts
 * row groups by rows or bytes; cut row groups collect until a set is worth encoding, then a TBB
 * task encodes their column chunks in parallel while the caller goes on buffering. The next set,
 * or the footer, first waits for that task and appends its chunks in order, turning chunk-relative
 * offsets into file offsets. finish() writes the footer and syncs, close() does the footer if
 * finish() has not and commits. The writer's buffers have no lock, so calls on one writer must not
 * overlap.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "columnar/parquet/arrow_schema.h"
#include "columnar/parquet/codec.h"
#include "columnar/parquet/encoding.h"
#include "columnar/parquet/scratch_pool.h"
#include "columnar/parquet_writer.h"
#include "runtime/atomic_file.h"

namespace korvane::columnar {

using namespace parquet;

// Takes a name alone or with a level, as in "zstd(3)", which splits into "zstd" and "3". Names may
// be all upper or all lower case, not mixed: "GZIP" passes, "Gzip" does not. Whatever cannot be
// written as asked gives nullopt.
std::optional<CodecSpec> parse_codec(std::string_view text) {
  std::string_view name = text;
  std::optional<int> level;
  if (auto open = text.find('('); open != std::string_view::npos) {
    if (text.back() != ')') return std::nullopt;
    name = text.substr(0, open);
    // The text ends in ')' somewhere after the '(', so its size is at least open + 2 and the
    // subtraction cannot wrap.
    std::string_view digits = text.substr(open + 1, text.size() - open - 2);
    // Three characters at the most also keep v below 1000, so the loop cannot overflow.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    int v = 0;
    bool neg = false;
    if (digits.front() == '-') { neg = true; digits.remove_prefix(1); }
    // A minus sign with nothing behind it.
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    level = neg ? -v : v;
  }
  bool upper = false, lower = false;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') upper = true;
    if (c >= 'a' && c <= 'z') lower = true;
  }
  if (upper && lower) return std::nullopt;
  std::string n;
  for (char c : name) n += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  CodecSpec spec;
  if (n == "uncompressed") spec.codec = Codec::UNCOMPRESSED;
  else if (n == "snappy") spec.codec = Codec::SNAPPY;
  else if (n == "gzip") spec.codec = Codec::GZIP;
  else if (n == "brotli") spec.codec = Codec::BROTLI;
  else if (n == "zstd") spec.codec = Codec::ZSTD;
  else if (n == "lz4" || n == "lz4_raw") spec.codec = Codec::LZ4_RAW;
  else return std::nullopt;  // "lzo" included: it cannot be written
  // A level for a codec without levels is refused, not ignored: "snappy(1)" gives nullopt. With no
  // level in the text, spec keeps its default one.
  if (level) {
    switch (spec.codec) {
      case Codec::GZIP: if (*level < 0 || *level > 9) return std::nullopt; break;
      case Codec::BROTLI: if (*level < 0 || *level > 11) return std::nullopt; break;
      case Codec::ZSTD: if (*level < -131072 || *level > 22) return std::nullopt; break;
      default: return std::nullopt;
    }
    spec.level = *level;
  }
  return spec;
}

// The fallback is a default-constructed CodecSpec, so that default has to stay SNAPPY for the
// warning to be true. The warning is left untouched when the name parses.
CodecSpec codec_or_snappy(std::string_view name, std::string* warning) {
  if (auto spec = parse_codec(name)) return *spec;
  if (warning) *warning = fmt::format("unknown or unsupported Parquet codec '{}'; writing SNAPPY instead", name);
  return CodecSpec{};
}

namespace {

struct LeafLayout {
  PhysicalType physical;
  SchemaElement element;
};

// Maps a field to its stored type and annotations. The footer's schema and ColumnEncoder both take
// them from here, so the pages and their description agree; a type mapped differently here also
// needs its conversion in gather().
SchemaElement leaf_element(const Field& f) {
  SchemaElement e;
  e.name = f.name;
  e.repetition = f.nullable ? Repetition::OPTIONAL : Repetition::REQUIRED;
  if (f.type.id == TypeId::ListUtf8) {
    // The leaf of the standard three-level list: its items may be null.
    e.name = "element";
    // Holds whatever the field's own nullability; gather_lists() counts on it when it gives a
    // present item the level list_def + 2.
    e.repetition = Repetition::OPTIONAL;
  }
  LogicalType& lt = e.logical_type;
  switch (f.type.id) {
    case TypeId::Boolean: e.type = PhysicalType::BOOLEAN; break;
    case TypeId::Int32: e.type = PhysicalType::INT32; break;
    case TypeId::Int64: e.type = PhysicalType::INT64; break;
    case TypeId::UInt32:
      // The bits are stored unchanged in the signed type. The annotation tells readers to take
      // them as unsigned, and statistics() must order them that way too.
      e.type = PhysicalType::INT32;
      e.converted_type = ConvertedType::UINT_32;
      lt.kind = LogicalType::Kind::Integer;
      lt.bit_width = 32;
      lt.is_signed = false;
      break;
    case TypeId::UInt64:
      e.type = PhysicalType::INT64;
      e.converted_type = ConvertedType::UINT_64;
      lt.kind = LogicalType::Kind::Integer;
      lt.bit_width = 64;
      lt.is_signed = false;
      break;
    case TypeId::Float32: e.type = PhysicalType::FLOAT; break;
    case TypeId::Float64: e.type = PhysicalType::DOUBLE; break;
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::ListUtf8:
      e.type = PhysicalType::BYTE_ARRAY;
      e.converted_type = ConvertedType::UTF8;
      lt.kind = LogicalType::Kind::String;
      break;
    case TypeId::Date32:
    case TypeId::Date64:
      // Date64 is narrowed here from milliseconds to days; gather() does the arithmetic.
      e.type = PhysicalType::INT32;
      e.converted_type = ConvertedType::DATE;
      lt.kind = LogicalType::Kind::Date;
      break;
    case TypeId::Timestamp: {
      e.type = PhysicalType::INT64;
      lt.kind = LogicalType::Kind::Timestamp;
      lt.adjusted_to_utc = !f.type.timezone.empty();
      // Seconds are stored as milliseconds: Parquet has no second unit.
      lt.unit = f.type.unit == TimeUnit::Micro  ? LogicalType::Unit::Micros
                : f.type.unit == TimeUnit::Nano ? LogicalType::Unit::Nanos
                                                : LogicalType::Unit::Millis;
      // The older converted types stand for instants in UTC, so they are set only with a time
      // zone. Nanoseconds have no such type and rely on the logical type alone.
      if (lt.adjusted_to_utc && lt.unit == LogicalType::Unit::Millis) e.converted_type = ConvertedType::TIMESTAMP_MILLIS;
      if (lt.adjusted_to_utc && lt.unit == LogicalType::Unit::Micros) e.converted_type = ConvertedType::TIMESTAMP_MICROS;
      break;
    }
  }
  return e;
}

// Open-addressing hash of value -> dictionary index.
class DictIndex {
 public:
  // The capacity is a power of two, so that mask_ can stand in for a modulo, and at least twice
  // the expected entries: 4096 expected gives 8192 slots.
  explicit DictIndex(std::size_t expected) {
    std::size_t cap = 64;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, kEmpty);
    mask_ = cap - 1;
  }
  // Returns the index stored for `hash` where `eq(index)` holds, inserting
  // `next` when absent.
  template <class Eq>
  std::uint32_t find_or_insert(std::uint64_t hash, std::uint32_t next, Eq&& eq, bool& inserted) {
    // Linear probing. The table holds only indices, neither values nor hashes, so the caller's eq
    // looks the value up in its own store. The search ends because growing keeps some slots empty.
    std::size_t i = hash & mask_;
    while (true) {
      std::uint32_t s = slots_[i];
      if (s == kEmpty) {
        slots_[i] = next;
        inserted = true;
        // Only flagged, since this method has no way to hash the older entries again; the caller
        // must call grow(). With 64 slots the 33rd entry raises the flag.
        if (++size_ * 2 > slots_.size()) grow_needed_ = true;
        return next;
      }
      if (eq(s)) {
        inserted = false;
        return s;
      }
      i = (i + 1) & mask_;
    }
  }
  bool grow_needed() const { return grow_needed_; }
  template <class Hash>
  void grow(Hash&& hash_of) {
    std::vector<std::uint32_t> old = std::move(slots_);
    slots_.assign(old.size() * 2, kEmpty);
    mask_ = slots_.size() - 1;
    // The entries are known to be distinct, so the first empty slot will do and no comparison is
    // needed. size_ stays as it is.
    for (auto s : old) {
      if (s == kEmpty) continue;
      std::size_t i = hash_of(s) & mask_;
      while (slots_[i] != kEmpty) i = (i + 1) & mask_;
      slots_[i] = s;
    }
    grow_needed_ = false;
  }

 private:
  // Marks a free slot, so it can never serve as an index.
  static constexpr std::uint32_t kEmpty = 0xffffffffu;
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  bool grow_needed_ = false;
};

// The schema elements of one field: a single leaf, or for a list of text the
// LIST-annotated group, its repeated group "list" and the leaf "element".
std::vector<SchemaElement> field_elements(const Field& f) {
  if (f.type.id != TypeId::ListUtf8) return {leaf_element(f)};
  SchemaElement outer;
  outer.name = f.name;
  outer.repetition = f.nullable ? Repetition::OPTIONAL : Repetition::REQUIRED;
  outer.num_children = 1;
  outer.converted_type = ConvertedType::LIST;
  outer.logical_type.kind = LogicalType::Kind::List;
  SchemaElement middle;
  middle.name = "list";
  middle.repetition = Repetition::REPEATED;
  middle.num_children = 1;
  // Parents come before their children: the footer's schema is a flat list whose nesting is told
  // by num_children alone. encode_lists() repeats the names "list" and "element" in the column
  // path, so they must change together.
  return {outer, middle, leaf_element(f)};
}

// Spreads the input over all bits, because the table looks only at the low ones. Each step can be
// undone, so two different 64-bit values never share a full hash.
inline std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

inline std::uint64_t hash_bytes(std::string_view s) {
  // The length goes into the hash because the tail is padded with zeros: "a" and "a" followed by a
  // zero byte would otherwise give the same words.
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = mix(h ^ w);
  }
  std::uint64_t w = 0;
  // Guarded because an empty view may have a null pointer, which memcpy must not be given even for
  // zero bytes.
  if (s.size() > i) std::memcpy(&w, s.data() + i, s.size() - i);
  return mix(h ^ w ^ (std::uint64_t(s.size()) << 56));
}

// The first eight bytes of a text as a big-endian number, zero past its
// end: a smaller number means a smaller text; equal numbers leave the order
// to the remaining bytes and the length.
inline std::uint64_t text_prefix(std::string_view s) {
  std::uint64_t w = 0;
  if (s.size() >= 8) {
    std::memcpy(&w, s.data(), 8);
  } else if (!s.empty()) {
    std::memcpy(&w, s.data(), s.size());
  }
  // A little-endian load puts the first byte lowest; the swap makes it the most significant, so
  // "ab" becomes 0x6162000000000000.
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}

// Whether two texts hold the same bytes, compared eight bytes at a time
// in place (the texts of a column are mostly short).
inline bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  std::size_t n = a.size();
  for (; n >= 8; n -= 8, p += 8, q += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, p, 8);
    std::memcpy(&y, q, 8);
    if (x != y) return false;
  }
  for (; n > 0; --n, ++p, ++q) {
    if (*p != *q) return false;
  }
  return true;
}

// The result of one column chunk. Offsets count from the chunk's start because the chunks are
// encoded in parallel, before their places in the file are known; write_encoded() adds the start.
struct EncodedChunk {
  std::string bytes;
  ColumnMetaData meta;
  std::optional<std::int64_t> dict_offset;  // relative to the chunk start
  std::int64_t data_offset = 0;
  // Page headers plus page bodies before compression.
  std::int64_t uncompressed = 0;
};

// Working memory of an encoder, taken from a pool shared by the worker
// threads and given back after its column chunk, so that chunk after chunk
// is encoded into memory that is already mapped.
struct EncoderScratch {
  // Views into the text of the arrays being encoded. They go stale once those arrays are freed, so
  // the next user must call clear() before reading anything here.
  std::vector<std::string_view> texts;
  std::vector<std::string_view> dict_texts;
  std::vector<std::uint32_t> indices;
  std::vector<std::uint8_t> validity;
  std::string body;
  std::string compressed;

  // Sets the sizes to zero but keeps the capacity, which is what makes reuse worthwhile.
  void clear() {
    texts.clear();
    dict_texts.clear();
    indices.clear();
    validity.clear();
    body.clear();
    compressed.clear();
  }
  // Drops what an unusually large chunk left behind.
  void trim() {
    // 64 MiB for each buffer. The limits are in elements: at 16 bytes a view, >> 4 allows 4194304
    // views, and >> 2 allows 16777216 indices. Swapping with an empty object releases the memory,
    // which clear() would not.
    constexpr std::size_t kKeep = std::size_t(64) << 20;
    if (texts.capacity() > (kKeep >> 4)) std::vector<std::string_view>().swap(texts);
    if (dict_texts.capacity() > (kKeep >> 4)) std::vector<std::string_view>().swap(dict_texts);
    if (indices.capacity() > (kKeep >> 2)) std::vector<std::uint32_t>().swap(indices);
    if (validity.capacity() > kKeep) std::vector<std::uint8_t>().swap(validity);
    if (body.capacity() > kKeep) std::string().swap(body);
    if (compressed.capacity() > kKeep) std::string().swap(compressed);
  }
};

// Never destroyed: leases may end during static teardown.
ScratchPool<EncoderScratch>& encoder_scratch_pool() {
  static auto* pool = new ScratchPool<EncoderScratch>();
  return *pool;
}

// Encodes one column chunk, once: encode() moves the result out. It keeps references to the field,
// the parts and the options, and views into the parts' text, so all of these must outlive it.
class ColumnEncoder {
 public:
  // The column chunk of `parts`, one after the other (at least one). List
  // columns are joined first; other columns are read part by part.
  ColumnEncoder(const Field& field, std::span<const ArrayPtr> parts, const ParquetWriterOptions& opt)
      : field_(field), list_(field.type.id == TypeId::ListUtf8),
        joined_(parts.size() == 1 || list_ ? concatenate(parts) : nullptr), parts_(parts),
        a_(joined_ ? *joined_ : *parts.front()), opt_(opt), element_(leaf_element(field)), physical_(*element_.type),
        lease_(encoder_scratch_pool().take()), scratch_(*lease_), texts_(scratch_.texts), dict_texts_(scratch_.dict_texts),
        indices_(scratch_.indices), validity_bytes_(scratch_.validity), compressed_(scratch_.compressed) {
    // The leased piece still holds the contents of the chunk before it.
    scratch_.clear();
    // parts_ now points at the member joined_, so a copy of this object would point into the one
    // it was copied from; copying is deleted below.
    if (joined_) parts_ = std::span<const ArrayPtr>(&joined_, 1);
    for (const auto& part : parts_) {
      length_ += part->length();
      null_count_ += part->null_count();
    }
    if (parts_.size() == 1) {
      validity_ = parts_.front()->validity();
    } else if (null_count_ > 0) {
      // The pages' definition levels read one validity run over the chunk.
      validity_bytes_.resize(static_cast<std::size_t>(length_));
      std::size_t at = 0;
      for (const auto& part : parts_) {
        const auto n = static_cast<std::size_t>(part->length());
        // A part without a validity array has no nulls; its rows are filled in as present.
        if (const std::uint8_t* v = part->validity()) std::memcpy(validity_bytes_.data() + at, v, n);
        else std::memset(validity_bytes_.data() + at, 1, n);
        at += n;
      }
      validity_ = validity_bytes_.data();
    }
  }
  // Runs before lease_ is destroyed, so the piece is back within its limits when the pool gets it.
  ~ColumnEncoder() { scratch_.trim(); }
  ColumnEncoder(const ColumnEncoder&) = delete;
  ColumnEncoder& operator=(const ColumnEncoder&) = delete;

  Result<EncodedChunk> encode();

 private:
  void gather();
  void gather_lists();
  Result<EncodedChunk> encode_lists();
  void statistics();
  bool build_dictionary();
  Status emit_page(PageType type, std::string& body, std::int32_t num_values, Encoding enc);
  void plain_values(std::size_t v0, std::size_t v1, std::string& out) const;

  const Field& field_;
  bool list_;
  ArrayPtr joined_;  // the one array read, when there is only one
  std::span<const ArrayPtr> parts_;
  // Bound to *joined_ or the first part, so joined_ must stay declared above it: members are
  // initialised in the order of declaration.
  const Array& a_;  // the first part: its type, and for lists the whole chunk
  std::int64_t length_ = 0;
  std::int64_t null_count_ = 0;
  const std::uint8_t* validity_ = nullptr;  // over the whole chunk; none without nulls
  const ParquetWriterOptions& opt_;
  SchemaElement element_;
  PhysicalType physical_;
  EncodedChunk chunk_;

  // Lists: one repetition and definition level per item, empty list or
  // null list; row r's levels start at level_start_[r].
  std::vector<std::uint8_t> rep_levels_, def_levels_;
  std::vector<std::size_t> level_start_;
  // The level of an item that is present: 3 if the list may be null, otherwise 2.
  std::uint8_t max_def_ = 0;

  // Must stay above scratch_ and the references into it, which are bound from the leased piece
  // during construction.
  ScratchPool<EncoderScratch>::Lease lease_;
  EncoderScratch& scratch_;

  // Dense non-null values.
  std::size_t count_ = 0;
  Buffer fixed_;                            // fixed-width physical values
  std::vector<std::string_view>& texts_;    // BYTE_ARRAY values
  std::vector<std::string_view>& dict_texts_;  // the distinct BYTE_ARRAY values, once the dictionary is built
  int width_ = 0;

  bool use_dict_ = false;
  std::vector<std::uint32_t>& indices_;
  std::vector<std::uint8_t>& validity_bytes_;
  std::string dict_plain_;
  std::uint32_t dict_size_ = 0;
  std::string& compressed_;
};

// Flattens rows into levels and present items. For a nullable field the rows [a, null], [], null,
// [b] give repetition levels 0 1 0 0 0, definition levels 3 2 1 0 3, row starts 0 2 3 4 5 and the
// texts a, b.
void ColumnEncoder::gather_lists() {
  const std::int64_t n = a_.length();
  const Array& items = a_.child();
  // The level of an empty list. In a non-nullable field that is 0, which is free because write()
  // refuses null rows there.
  const std::uint8_t list_def = field_.nullable ? 1 : 0;
  max_def_ = static_cast<std::uint8_t>(list_def + 2);
  // The items of a sliced array need not start at 0 in the child, so the range is taken from the
  // first and last row.
  const std::int64_t first = n > 0 ? a_.list_begin(0) : 0;
  const std::int64_t last = n > 0 ? a_.list_end(n - 1) : 0;
  // An upper bound: a row adds one level per item, or a single one when it is null or empty.
  const auto levels = static_cast<std::size_t>(n + (last - first));
  rep_levels_.reserve(levels);
  def_levels_.reserve(levels);
  level_start_.reserve(static_cast<std::size_t>(n) + 1);
  texts_.reserve(static_cast<std::size_t>(last - first));
  for (std::int64_t i = 0; i < n; ++i) {
    level_start_.push_back(rep_levels_.size());
    if (a_.is_null(i)) {
      rep_levels_.push_back(0);
      def_levels_.push_back(0);
      continue;
    }
    const std::int64_t b = a_.list_begin(i), e = a_.list_end(i);
    if (b == e) {
      rep_levels_.push_back(0);
      def_levels_.push_back(list_def);
      continue;
    }
    for (std::int64_t j = b; j < e; ++j) {
      rep_levels_.push_back(j == b ? 0 : 1);
      if (items.is_null(j)) {
        def_levels_.push_back(static_cast<std::uint8_t>(list_def + 1));
      } else {
        def_levels_.push_back(max_def_);
        texts_.push_back(items.string_value(j));
      }
    }
  }
  // The closing entry lets a page of rows r0 to r1 read its level range as level_start_[r0] to
  // level_start_[r1], even for the last row.
  level_start_.push_back(rep_levels_.size());
  count_ = texts_.size();
}

// Copies the non-null values, converted to their stored type, into one dense run. From here on
// values are numbered without the nulls, so a value's position is not its row; only validity_ or
// the levels relate the two.
void ColumnEncoder::gather() {
  if (list_) return gather_lists();
  const TypeId id = field_.type.id;
  if (physical_ == PhysicalType::BYTE_ARRAY) {
    texts_.reserve(static_cast<std::size_t>(length_ - null_count_));
    for (const auto& part : parts_) {
      const Array& a = *part;
      const std::int64_t n = a.length();
      const std::uint8_t* valid = a.validity();
      for (std::int64_t i = 0; i < n; ++i) {
        if (!valid || valid[i]) texts_.push_back(a.string_value(i));
      }
    }
    count_ = texts_.size();
    return;
  }
  // A boolean takes a whole byte here; plain_values() packs it into a bit.
  width_ = physical_ == PhysicalType::BOOLEAN ? 1
           : (physical_ == PhysicalType::INT32 || physical_ == PhysicalType::FLOAT) ? 4
                                                                                    : 8;
  const int src_width = fixed_width(id);
  // Sized for every row, as if there were no nulls, and cut down to the k values written at the
  // end.
  fixed_.resize(static_cast<std::size_t>(length_) * width_);
  std::size_t k = 0;
  for (const auto& part : parts_) {
    const Array& a = *part;
    const std::int64_t n = a.length();
    const std::uint8_t* valid = a.validity();
    // This takes values<std::uint8_t>() to be already advanced by offset() elements of one byte,
    // and adds the rest: for offset 10 and width 8, 10 + 10 * 7 = 80 bytes.
    const std::uint8_t* src = a.values<std::uint8_t>() + a.offset() * (src_width - 1);
    if (id == TypeId::Date64) {
      const auto* ms = reinterpret_cast<const std::int64_t*>(src);
      auto* out = fixed_.as<std::int32_t>();
      for (std::int64_t i = 0; i < n; ++i) {
        if (valid && !valid[i]) continue;
        std::int64_t d = ms[i] / 86400000;
        // Division rounds towards zero, but a moment before 1970 belongs to the day before: -1 ms
        // gives 0 and is lowered to -1, while exactly -86400000 ms stays at -1.
        if (ms[i] % 86400000 != 0 && ms[i] < 0) --d;
        out[k++] = static_cast<std::int32_t>(d);
      }
    } else if (id == TypeId::Timestamp && field_.type.unit == TimeUnit::Second) {
      const auto* sec = reinterpret_cast<const std::int64_t*>(src);
      auto* out = fixed_.as<std::int64_t>();
      for (std::int64_t i = 0; i < n; ++i) {
        if (valid && !valid[i]) continue;
        // Multiplied as unsigned, so that a second count too large for milliseconds wraps instead
        // of being undefined behaviour.
        out[k++] = static_cast<std::int64_t>(static_cast<std::uint64_t>(sec[i]) * 1000u);
      }
    } else if (!valid) {
      // Source and stored width are equal here, so a part without nulls is one block copy. Date64,
      // whose widths differ, must be caught by the branch above.
      std::memcpy(fixed_.data() + k * width_, src, static_cast<std::size_t>(n) * width_);
      k += static_cast<std::size_t>(n);
    } else {
      auto* out = fixed_.data();
      for (std::int64_t i = 0; i < n; ++i) {
        if (!valid[i]) continue;
        std::memcpy(out + k * width_, src + i * width_, static_cast<std::size_t>(width_));
        ++k;
      }
    }
  }
  count_ = k;
  fixed_.resize(k * width_);
}

// Leaves both bounds unset when there is no value to compare, either because n is 0 or because
// every value is NaN. NaN is skipped because it compares false with everything and, as the first
// value, would remain the bound.
template <class T, class Less>
void minmax_fixed(const Buffer& data, std::size_t n, Less less, std::optional<std::string>& mn,
                  std::optional<std::string>& mx) {
  const T* v = data.as<T>();
  bool any = false;
  T lo{}, hi{};
  for (std::size_t i = 0; i < n; ++i) {
    T x = v[i];
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(x)) continue;
    }
    if (!any) { lo = hi = x; any = true; continue; }
    if (less(x, lo)) lo = x;
    if (less(hi, x)) hi = x;
  }
  if (!any) return;
  if constexpr (std::is_floating_point_v<T>) {
    // The two zeros compare equal but differ in their bits, and which one came first is chance.
    // The lower bound becomes -0.0 and the upper +0.0, so the range covers both.
    if (lo == 0) lo = -T(0);
    if (hi == 0) hi = T(0);
  }
  mn = std::string(reinterpret_cast<const char*>(&lo), sizeof(T));
  mx = std::string(reinterpret_cast<const char*>(&hi), sizeof(T));
}

// Must run after build_dictionary(), whose outcome it uses. A dictionary given up halfway leaves
// dict_texts_ partly filled, so use_dict_ decides which values are read, not whether that list is
// empty.
void ColumnEncoder::statistics() {
  Statistics s;
  // A list column's null count would mix null lists, empty lists and null
  // items: it is left out, the item bounds are kept.
  if (!list_) s.null_count = null_count_;
  if (opt_.statistics) {
    const TypeId id = field_.type.id;
    auto lt = [](auto x, auto y) { return x < y; };
    switch (physical_) {
      case PhysicalType::BOOLEAN: minmax_fixed<std::uint8_t>(fixed_, count_, lt, s.min_value, s.max_value); break;
      case PhysicalType::INT32:
        // Compared as unsigned: the bits 0xffffffff are the largest value here and not -1.
        if (id == TypeId::UInt32) minmax_fixed<std::uint32_t>(fixed_, count_, lt, s.min_value, s.max_value);
        else minmax_fixed<std::int32_t>(fixed_, count_, lt, s.min_value, s.max_value);
        break;
      case PhysicalType::INT64:
        if (id == TypeId::UInt64) minmax_fixed<std::uint64_t>(fixed_, count_, lt, s.min_value, s.max_value);
        else minmax_fixed<std::int64_t>(fixed_, count_, lt, s.min_value, s.max_value);
        break;
      case PhysicalType::FLOAT: minmax_fixed<float>(fixed_, count_, lt, s.min_value, s.max_value); break;
      case PhysicalType::DOUBLE: minmax_fixed<double>(fixed_, count_, lt, s.min_value, s.max_value); break;
      case PhysicalType::BYTE_ARRAY:
        if (!texts_.empty()) {
          // The bounds of a dictionary column are those of its distinct values.
          const auto& values = use_dict_ ? dict_texts_ : texts_;
          std::string_view lo = values[0], hi = values[0];
          // Compared on their first eight bytes as a number first, and only
          // on a tie byte by byte.
          std::uint64_t lo_word = text_prefix(lo), hi_word = lo_word;
          for (auto t : values) {
            const std::uint64_t w = text_prefix(t);
            // "ab" and "ab" followed by a zero byte have the same prefix number; the full
            // comparison puts the shorter first.
            if (w < lo_word || (w == lo_word && t < lo)) {
              lo = t;
              lo_word = w;
            }
            if (w > hi_word || (w == hi_word && hi < t)) {
              hi = t;
              hi_word = w;
            }
          }
          // Long bounds are left out together, not cut: a maximum cut short would sort below
          // values the chunk holds.
          if (lo.size() <= 4096 && hi.size() <= 4096) {
            s.min_value = std::string(lo);
            s.max_value = std::string(hi);
          }
        }
        break;
      default: break;
    }
  }
  chunk_.meta.statistics = std::move(s);
}

// Numbers the distinct values in order of first appearance and lays them out as the dictionary
// page. False means that the column is written PLAIN; indices_ and dict_texts_ may then be partly
// filled and must not be used.
bool ColumnEncoder::build_dictionary() {
  if (!opt_.dictionary || physical_ == PhysicalType::BOOLEAN || count_ == 0) return false;
  const std::size_t limit = static_cast<std::size_t>(std::max<std::int64_t>(opt_.dictionary_page_size_limit, 1));
  // A sample of mostly distinct values (identifiers, amounts) would not fit
  // a dictionary worth having: write those PLAIN without building one.
  {
    const std::size_t sample = std::min<std::size_t>(count_, 4096);
    if (sample >= 1024) {
      // Has twice as many slots as the sample has values, so it never passes half full and needs
      // no grow().
      DictIndex probe(sample);
      std::size_t distinct = 0;
      bool inserted = false;
      for (std::size_t i = 0; i < sample; ++i) {
        // Spread over the chunk instead of taken from its head: with 10000 values the step is
        // 10000 / 4096 = 2, giving positions 0, 2, up to 8190. The probe stores these positions,
        // so its comparisons read the column itself.
        const std::size_t at = i * (count_ / sample);
        if (physical_ == PhysicalType::BYTE_ARRAY) {
          std::string_view v = texts_[at];
          probe.find_or_insert(hash_bytes(v), static_cast<std::uint32_t>(at),
                               [&](std::uint32_t s) { return same_text(texts_[s], v); }, inserted);
        } else {
          std::uint64_t v = 0;
          std::memcpy(&v, fixed_.data() + at * width_, static_cast<std::size_t>(width_));
          probe.find_or_insert(mix(v), static_cast<std::uint32_t>(at), [&](std::uint32_t s) {
            std::uint64_t w = 0;
            std::memcpy(&w, fixed_.data() + s * width_, static_cast<std::size_t>(width_));
            return w == v;
          }, inserted);
        }
        distinct += inserted;
      }
      // 2049 distinct values in a sample of 4096 end the attempt, 2048 do not.
      if (distinct * 2 > sample) return false;
    }
  }
  indices_.resize(count_);
  DictIndex index(std::min<std::size_t>(count_, 65536));
  bool inserted = false;
  if (physical_ == PhysicalType::BYTE_ARRAY) {
    std::vector<std::string_view>& dict = dict_texts_;
    dict.clear();
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      std::string_view v = texts_[i];
      // A value repeating the one before it (sorted columns) has its number.
      if (i > 0 && same_text(v, texts_[i - 1])) {
        indices_[i] = indices_[i - 1];
        continue;
      }
      // The next number is the size of dict, so a new value's number is its position there.
      std::uint32_t id = index.find_or_insert(hash_bytes(v), static_cast<std::uint32_t>(dict.size()),
                                              [&](std::uint32_t s) { return same_text(dict[s], v); }, inserted);
      if (inserted) {
        dict.push_back(v);
        // What the value takes in the dictionary page: four bytes of length and the text, so 7 for
        // "abc".
        bytes += 4 + v.size();
        if (bytes > limit) return false;
        // Only after the push_back above: growing hashes every stored number through dict,
        // including the one just added.
        if (index.grow_needed()) index.grow([&](std::uint32_t s) { return hash_bytes(dict[s]); });
      }
      indices_[i] = id;
    }
    dict_size_ = static_cast<std::uint32_t>(dict.size());
    dict_plain_.reserve(bytes);
    for (auto v : dict) {
      auto len = static_cast<std::uint32_t>(v.size());
      dict_plain_.append(reinterpret_cast<const char*>(&len), 4);
      dict_plain_.append(v);
    }
    return true;
  }
  std::vector<std::uint64_t> dict;
  const auto* base = fixed_.data();
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    // Zeroed first, so that the bytes a 4-byte value does not fill are the same each time. Values
    // are compared by their bits: 0.0 and -0.0 get separate entries, and a NaN matches one with
    // the same bits.
    std::uint64_t v = 0;
    std::memcpy(&v, base + i * width_, static_cast<std::size_t>(width_));
    if (i > 0 && v == previous) {
      indices_[i] = indices_[i - 1];
      continue;
    }
    previous = v;
    std::uint32_t id = index.find_or_insert(mix(v), static_cast<std::uint32_t>(dict.size()),
                                            [&](std::uint32_t s) { return dict[s] == v; }, inserted);
    if (inserted) {
      dict.push_back(v);
      // With a limit of 1048576 bytes and 8-byte values, entry 131072 still fits and the next one
      // gives up.
      if (dict.size() * width_ > limit) return false;
      if (index.grow_needed()) index.grow([&](std::uint32_t s) { return mix(dict[s]); });
    }
    indices_[i] = id;
  }
  dict_size_ = static_cast<std::uint32_t>(dict.size());
  dict_plain_.resize(dict.size() * width_);
  // Takes back the same leading bytes of the word that the load filled, so the value comes out as
  // it went in.
  for (std::size_t i = 0; i < dict.size(); ++i) std::memcpy(dict_plain_.data() + i * width_, &dict[i], static_cast<std::size_t>(width_));
  return true;
}

// Appends the dense values v0 up to, but not including, v1; these are positions among the non-null
// values, not rows.
void ColumnEncoder::plain_values(std::size_t v0, std::size_t v1, std::string& out) const {
  if (physical_ == PhysicalType::BYTE_ARRAY) {
    for (std::size_t i = v0; i < v1; ++i) {
      auto len = static_cast<std::uint32_t>(texts_[i].size());
      out.append(reinterpret_cast<const char*>(&len), 4);
      out.append(texts_[i]);
    }
  } else if (physical_ == PhysicalType::BOOLEAN) {
    std::size_t at = out.size();
    // One bit per value, lowest first: true, false, true becomes 5, and nine values take two
    // bytes. The new bytes must start at zero because the loop only sets bits.
    out.resize(at + (v1 - v0 + 7) / 8, '\0');
    for (std::size_t i = v0; i < v1; ++i) {
      if (fixed_.data()[i]) out[at + (i - v0) / 8] = static_cast<char>(out[at + (i - v0) / 8] | (1 << ((i - v0) % 8)));
    }
  } else {
    out.append(reinterpret_cast<const char*>(fixed_.data()) + v0 * width_, (v1 - v0) * width_);
  }
}

// Compresses the body and appends header and page to the chunk. num_values is the number of
// entries for a dictionary page; for a data page it counts the nulls too, and for lists it counts
// levels.
Status ColumnEncoder::emit_page(PageType type, std::string& body, std::int32_t num_values, Encoding enc) {
  compressed_.clear();
  KORVANE_RETURN_IF_ERROR(compress(opt_.codec.codec, opt_.codec.level, body, compressed_));
  // The header stores both sizes as signed 32-bit numbers; this check has to come before the casts
  // below.
  if (body.size() > 0x7fffffffu || compressed_.size() > 0x7fffffffu) return fail("page larger than 2 GiB");
  PageHeader h;
  h.type = type;
  h.uncompressed_page_size = static_cast<std::int32_t>(body.size());
  h.compressed_page_size = static_cast<std::int32_t>(compressed_.size());
  if (type == PageType::DICTIONARY_PAGE) {
    h.dictionary_page = DictionaryPageHeader{num_values, Encoding::PLAIN};
  } else {
    h.data_page = DataPageHeader{num_values, enc, Encoding::RLE, Encoding::RLE};
  }
  std::string header = serialize_page_header(h);
  // The headers count towards the uncompressed total, as they do towards the compressed one taken
  // from the size of bytes.
  chunk_.uncompressed += static_cast<std::int64_t>(header.size() + body.size());
  chunk_.bytes += header;
  chunk_.bytes += compressed_;
  return {};
}

// The order is fixed: gather() makes the dense values, build_dictionary() numbers them,
// statistics() may read the dictionary. The pages come last, with the dictionary page ahead of the
// data pages that refer to it.
Result<EncodedChunk> ColumnEncoder::encode() {
  gather();
  use_dict_ = build_dictionary();
  statistics();
  if (list_) return encode_lists();
  const std::int64_t n = length_;
  const std::uint8_t* valid = validity_;
  const bool nullable = field_.nullable;
  std::string& body = scratch_.body;
  if (use_dict_) {
    chunk_.dict_offset = 0;
    body = dict_plain_;
    KORVANE_RETURN_IF_ERROR(
        emit_page(PageType::DICTIONARY_PAGE, body, static_cast<std::int32_t>(dict_size_), Encoding::PLAIN));
  }
  chunk_.data_offset = static_cast<std::int64_t>(chunk_.bytes.size());
  // Bits for the highest index: 5 entries reach index 4 and need 3. A single entry has only index
  // 0, and the max still gives it one bit.
  const int bw = use_dict_ ? std::max(1, bit_width_of(dict_size_ > 0 ? dict_size_ - 1 : 0)) : 0;
  double per_value;
  if (use_dict_) per_value = bw / 8.0 + 0.01;
  else if (physical_ == PhysicalType::BYTE_ARRAY) {
    std::size_t total = 0;
    for (auto t : texts_) total += t.size() + 4;
    per_value = texts_.empty() ? 1.0 : static_cast<double>(total) / static_cast<double>(texts_.size());
  } else if (physical_ == PhysicalType::BOOLEAN) per_value = 0.125;
  else per_value = width_;
  // Page size over the estimated bytes per value: 1048576 bytes of 8-byte values make 131072 rows.
  // The upper bound is at least 1, because clamp needs its bounds in order even when n is 0.
  std::int64_t rows_per_page =
      std::clamp<std::int64_t>(static_cast<std::int64_t>(static_cast<double>(opt_.page_size) / std::max(per_value, 0.01)), 1,
                               std::max<std::int64_t>(n, 1));
  // Caps pages of very small values: the same page size would hold 8388608 booleans and is cut to
  // 1048576 rows.
  rows_per_page = std::min<std::int64_t>(rows_per_page, 1 << 20);
  std::size_t v = 0;
  // The second condition gives a chunk without rows one empty data page, so that data_offset still
  // points at a page.
  for (std::int64_t r0 = 0; r0 < n || (r0 == 0 && n == 0); r0 += rows_per_page) {
    std::int64_t r1 = std::min(n, r0 + rows_per_page);
    body.clear();
    std::size_t nn = static_cast<std::size_t>(r1 - r0);
    if (nullable) {
      std::string levels;
      if (valid) {
        // With a single optional level, the validity bytes are the definition levels: 1 for
        // present, 0 for null. nn then drops to the number of values actually stored.
        rle_encode(valid + r0, static_cast<std::size_t>(r1 - r0), 1, levels);
        nn = static_cast<std::size_t>(count_nonzero_bytes(valid + r0, r1 - r0));
      } else {
        // Levels are written even without a null, since the schema calls the column OPTIONAL and
        // readers expect them. A non-nullable column has none.
        std::vector<std::uint8_t> ones(static_cast<std::size_t>(r1 - r0), 1);
        rle_encode(ones.data(), ones.size(), 1, levels);
      }
      auto len = static_cast<std::uint32_t>(levels.size());
      body.append(reinterpret_cast<const char*>(&len), 4);
      body += levels;
    }
    if (use_dict_) {
      // Dictionary data starts with the bit width in one byte; unlike the levels, the indices have
      // no length in front.
      body += static_cast<char>(bw);
      rle_encode(indices_.data() + v, nn, bw, body);
    } else {
      plain_values(v, v + nn, body);
    }
    // Advances by values while r0 advances by rows: a page of four rows with one null moves v by
    // 3.
    v += nn;
    KORVANE_RETURN_IF_ERROR(emit_page(PageType::DATA_PAGE, body, static_cast<std::int32_t>(r1 - r0),
                                      use_dict_ ? Encoding::RLE_DICTIONARY : Encoding::PLAIN));
    if (n == 0) break;
  }
  ColumnMetaData& m = chunk_.meta;
  m.type = physical_;
  // PLAIN stays listed beside the indices because the dictionary page itself uses it; RLE is that
  // of the levels.
  m.encodings = use_dict_ ? std::vector<Encoding>{Encoding::PLAIN, Encoding::RLE, Encoding::RLE_DICTIONARY}
                          : std::vector<Encoding>{Encoding::PLAIN, Encoding::RLE};
  m.path_in_schema = {field_.name};
  m.codec = opt_.codec.codec;
  m.num_values = n;
  m.total_uncompressed_size = chunk_.uncompressed;
  m.total_compressed_size = static_cast<std::int64_t>(chunk_.bytes.size());
  // chunk_ is a member, so without the move its bytes would be copied. It is spent afterwards.
  return std::move(chunk_);
}

// Pages of a list column hold whole rows: repetition levels, definition
// levels (both length-prefixed RLE), then the values of the present items.
Result<EncodedChunk> ColumnEncoder::encode_lists() {
  const std::int64_t n = a_.length();
  std::string body;
  if (use_dict_) {
    chunk_.dict_offset = 0;
    body = dict_plain_;
    KORVANE_RETURN_IF_ERROR(
        emit_page(PageType::DICTIONARY_PAGE, body, static_cast<std::int32_t>(dict_size_), Encoding::PLAIN));
  }
  chunk_.data_offset = static_cast<std::int64_t>(chunk_.bytes.size());
  const int bw = use_dict_ ? std::max(1, bit_width_of(dict_size_ > 0 ? dict_size_ - 1 : 0)) : 0;
  const int def_bw = bit_width_of(max_def_);
  // Bytes per row: values plus about a byte of levels per level.
  double value_bytes = 0;
  if (use_dict_) value_bytes = static_cast<double>(count_) * (bw / 8.0 + 0.01);
  else for (auto t : texts_) value_bytes += static_cast<double>(t.size() + 4);
  // Pages are cut by rows, so the estimate is per row, with the levels included because null and
  // empty lists cost only those.
  const double per_row =
      n > 0 ? (value_bytes + static_cast<double>(rep_levels_.size()) * 0.5) / static_cast<double>(n) : 1.0;
  std::int64_t rows_per_page = std::clamp<std::int64_t>(
      static_cast<std::int64_t>(static_cast<double>(opt_.page_size) / std::max(per_row, 0.01)), 1, std::max<std::int64_t>(n, 1));
  rows_per_page = std::min<std::int64_t>(rows_per_page, 1 << 20);
  std::size_t v = 0;
  std::string levels;
  for (std::int64_t r0 = 0; r0 < n || (r0 == 0 && n == 0); r0 += rows_per_page) {
    const std::int64_t r1 = std::min(n, r0 + rows_per_page);
    // The level range of the page's rows. Cutting at row starts keeps a list from being split
    // between two pages.
    const std::size_t l0 = n > 0 ? level_start_[static_cast<std::size_t>(r0)] : 0;
    const std::size_t l1 = n > 0 ? level_start_[static_cast<std::size_t>(r1)] : 0;
    // The number of levels goes into the page header as a signed 32-bit count.
    if (l1 - l0 > 0x7fffffffu) return fail("page with more than 2^31 list items");
    body.clear();
    // Repetition levels first, then definition levels; a reader finds the second run by the length
    // in front of the first.
    for (int pass = 0; pass < 2; ++pass) {
      levels.clear();
      const auto& src = pass == 0 ? rep_levels_ : def_levels_;
      rle_encode(src.data() + l0, l1 - l0, pass == 0 ? 1 : def_bw, levels);
      auto len = static_cast<std::uint32_t>(levels.size());
      body.append(reinterpret_cast<const char*>(&len), 4);
      body += levels;
    }
    std::size_t nn = 0;
    // Only levels at the maximum have a stored value; null items, empty lists and null lists have
    // none.
    for (std::size_t l = l0; l < l1; ++l) nn += def_levels_[l] == max_def_;
    if (use_dict_) {
      body += static_cast<char>(bw);
      rle_encode(indices_.data() + v, nn, bw, body);
    } else {
      plain_values(v, v + nn, body);
    }
    v += nn;
    KORVANE_RETURN_IF_ERROR(emit_page(PageType::DATA_PAGE, body, static_cast<std::int32_t>(l1 - l0),
                                      use_dict_ ? Encoding::RLE_DICTIONARY : Encoding::PLAIN));
    if (n == 0) break;
  }
  ColumnMetaData& m = chunk_.meta;
  m.type = physical_;
  m.encodings = use_dict_ ? std::vector<Encoding>{Encoding::PLAIN, Encoding::RLE, Encoding::RLE_DICTIONARY}
                          : std::vector<Encoding>{Encoding::PLAIN, Encoding::RLE};
  m.path_in_schema = {field_.name, "list", "element"};
  m.codec = opt_.codec.codec;
  // Counts levels, not rows: null and empty lists and null items are included.
  m.num_values = static_cast<std::int64_t>(rep_levels_.size());
  m.total_uncompressed_size = chunk_.uncompressed;
  m.total_compressed_size = static_cast<std::int64_t>(chunk_.bytes.size());
  return std::move(chunk_);
}

}  // namespace

struct ParquetWriter::Impl {
  AtomicFile file;
  FileMetaData meta;
  // The row groups being encoded on the pool while the caller goes on, and
  // their column chunks (row group by row group, column by column).
  // Isolated: the writer may outlive the task that opened it and be
  // written and closed from other threads.
  tbb::task_group_context context{tbb::task_group_context::isolated};
  // Built on context, so it is declared after it and destroyed before it.
  tbb::task_group encoding{context};
  // While this is true the groups and chunks belong to the running task, and the caller may not
  // touch them until wait() returns. The flag itself is used only by the writer's methods, not by
  // the task.
  bool in_flight = false;
  std::vector<Sealed> groups;
  std::vector<Result<EncodedChunk>> chunks;
};

ParquetWriter::~ParquetWriter() {
  // The task works on members of this writer, so they must not go away under it. Its chunks are
  // then dropped unwritten.
  if (impl_ && impl_->in_flight) impl_->encoding.wait();
}

Result<std::unique_ptr<ParquetWriter>> ParquetWriter::open(const std::filesystem::path& path, SchemaPtr schema,
                                                           const ParquetWriterOptions& options) {
  // Checked before the file is created, so a refused codec leaves nothing behind.
  if (options.codec.codec == Codec::LZO || options.codec.codec == Codec::LZ4) {
    return fail(fmt::format("{}: cannot write Parquet codec {}", path.string(), codec_name(options.codec.codec)));
  }
  std::unique_ptr<ParquetWriter> w(new ParquetWriter());
  w->impl_ = std::make_unique<Impl>();
  KORVANE_ASSIGN_OR_RETURN(w->impl_->file, AtomicFile::create(path));
  KORVANE_RETURN_IF_ERROR(w->impl_->file.write("PAR1"));
  w->schema_ = std::move(schema);
  w->options_ = options;
  // At least 1: with 0 the loop in write() would take no rows and never advance.
  w->options_.max_row_group_rows = std::max<std::int64_t>(1, options.max_row_group_rows);
  w->pending_.resize(w->schema_->num_fields());
  FileMetaData& m = w->impl_->meta;
  m.version = 2;
  SchemaElement root;
  root.name = "schema";
  // Counts fields, not schema elements: a list field adds three elements below but is one child of
  // the root.
  root.num_children = static_cast<std::int32_t>(w->schema_->num_fields());
  m.schema.push_back(root);
  for (const auto& f : w->schema_->fields()) {
    for (auto& e : field_elements(f)) m.schema.push_back(std::move(e));
  }
  m.key_value_metadata = w->schema_->metadata();
  // Arrow readers restore from this the types Parquet stores wider
  // (LargeUtf8, Date64, second timestamps).
  std::erase_if(m.key_value_metadata, [](const auto& kv) { return kv.first == "ARROW:schema"; });
  // Made from the schema being written and put in place of an entry that came with the metadata,
  // so the key appears once.
  m.key_value_metadata.emplace_back("ARROW:schema", encode_arrow_schema(*w->schema_));
  m.created_by = options.created_by;
  // Says that min_value and max_value follow the order of the column's type, which is how
  // statistics() compares.
  m.type_defined_column_order = true;
  return w;
}

Status ParquetWriter::write(const RecordBatch& batch) {
  if (closed_ || finished_) return fail("writer already closed");
  const Schema& s = *schema_;
  if (batch.num_columns() != s.num_fields()) {
    return fail(fmt::format("batch has {} columns, the file {}", batch.num_columns(), s.num_fields()));
  }
  // All columns are checked before one is buffered, so a refused batch leaves the writer as it
  // was.
  for (std::size_t c = 0; c < s.num_fields(); ++c) {
    if (!(batch.column(c).type() == s.field(c).type)) {
      return fail(fmt::format("column '{}' is {} in the batch but {} in the file", s.field(c).name,
                              batch.column(c).type().name(), s.field(c).type.name()));
    }
    // Such a column is written without levels, so a null would simply vanish and shift the values
    // after it.
    if (!s.field(c).nullable && batch.column(c).null_count() > 0) {
      return fail(fmt::format("column '{}' is not nullable but the batch holds nulls", s.field(c).name));
    }
  }
  std::int64_t off = 0;
  const std::int64_t rows = batch.num_rows();
  while (off < rows) {
    // Fills up the current row group first: with a limit of 100, 70 rows buffered and a batch of
    // 250, the pieces are 30, 100, 100 and 20, and the last stays buffered.
    std::int64_t take = std::min(rows - off, options_.max_row_group_rows - buffered_rows_);
    for (std::size_t c = 0; c < s.num_fields(); ++c) {
      auto part = batch.column(c).slice(off, take);
      buffered_bytes_ += part->memory_bytes();
      pending_[c].push_back(std::move(part));
    }
    buffered_rows_ += take;
    off += take;
    if (buffered_rows_ >= options_.max_row_group_rows) {
      KORVANE_RETURN_IF_ERROR(seal_row_group());
    }
  }
  // Looked at once per batch, after its rows are in, so a row group can exceed the byte limit by
  // up to a batch. Zero or less turns the limit off.
  if (options_.max_row_group_bytes > 0 && buffered_bytes_ >= options_.max_row_group_bytes) {
    KORVANE_RETURN_IF_ERROR(seal_row_group());
  }
  return {};
}

// Ends the current row group but does not promise that it is in the file on return: it may wait,
// sealed, for others to be encoded with it.
Status ParquetWriter::flush_row_group() {
  if (closed_ || finished_) return fail("writer already closed");
  return seal_row_group();
}

Status ParquetWriter::seal_row_group() {
  // Without rows nothing is cut, so the file never gets an empty row group.
  if (buffered_rows_ == 0) return {};
  sealed_.push_back({std::move(pending_), buffered_rows_});
  sealed_bytes_ += buffered_bytes_;
  // The lists were moved away above; write() needs one for each column again.
  pending_.assign(schema_->num_fields(), {});
  buffered_rows_ = 0;
  buffered_bytes_ = 0;
  // Enough row groups to keep the workers busy, but never much memory:
  // then encode them together. A wide table's row group has column chunks
  // enough for every worker and holds the rows of many columns: it goes on
  // its own, so that no cut row group waits in memory for the next.
  const std::size_t batch = std::clamp<std::size_t>(32 / std::max<std::size_t>(1, schema_->num_fields()), 1, 8);
  constexpr std::int64_t kSealedBytes = std::int64_t(64) << 20;
  // 4 columns give sets of 8 row groups, 10 columns give 3, and from 17 on each row group goes
  // alone. 64 MiB of sealed input starts the encoding sooner.
  if (sealed_.size() >= batch || sealed_bytes_ >= kSealedBytes) return encode_sealed();
  return {};
}

// The sealed row groups are encoded on the pool while the caller buffers
// the next ones; they are written, in order, by the next call (or by
// write_encoded()), so at most one set is in flight.
Status ParquetWriter::encode_sealed() {
  if (sealed_.empty()) return {};
  // Has to come before groups and chunks are replaced, since a running task still uses them. An
  // error of the previous set therefore surfaces here.
  KORVANE_RETURN_IF_ERROR(write_encoded());
  Impl& im = *impl_;
  im.groups = std::move(sealed_);
  sealed_.clear();
  sealed_bytes_ = 0;
  const std::size_t ncol = schema_->num_fields();
  // One slot per column chunk, laid out before the task starts and not resized while it runs, so
  // the workers fill different slots without a lock.
  im.chunks.assign(im.groups.size() * ncol, fail("not encoded"));
  im.in_flight = true;
  im.encoding.run([this, ncol] {
    Impl& in = *impl_;
    const Schema& s = *schema_;
    // An exception leaving the task would be thrown again by wait(), and in the destructor that
    // would end the program.
    try {
      // Isolated: while this thread waits for the chunks it shares out, it
      // takes up only those. Any other task of the pool could be the one
      // that closes this very writer and waits for this encoding, below it
      // on the same thread's stack, for ever.
      tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(std::size_t{0}, in.chunks.size(), [&](std::size_t k) {
          // With 3 columns, slot 7 is row group 2, column 1.
          const std::size_t g = k / ncol, c = k % ncol;
          try {
            in.chunks[k] = ColumnEncoder(s.field(c), in.groups[g].columns[c], options_).encode();
            // The input is released as soon as its chunk is encoded, so the set is not held in
            // both forms until the end.
            in.groups[g].columns[c].clear();
          } catch (const std::exception& e) {
            // Kept as this chunk's result, so that the error names its column and the other chunks
            // carry on.
            in.chunks[k] = fail(fmt::format("column '{}': {}", s.field(c).name, e.what()));
          }
        });
      });
    } catch (...) {
      // A chunk left "not encoded" fails the write.
    }
  });
  return {};
}

Status ParquetWriter::write_encoded() {
  Impl& im = *impl_;
  // Nothing is running, so callers need not check first.
  if (!im.in_flight) return {};
  im.encoding.wait();
  im.in_flight = false;
  const Schema& s = *schema_;
  const std::size_t ncol = s.num_fields();
  const std::size_t groups = im.groups.size();
  // Used on every way out once the task has ended, so a set is never written twice.
  auto drop = [&] {
    im.groups.clear();
    im.chunks.clear();
  };
  for (std::size_t g = 0; g < groups; ++g) {
    RowGroup rg;
    rg.num_rows = im.groups[g].rows;
    std::int64_t compressed_total = 0;
    for (std::size_t c = 0; c < ncol; ++c) {
      auto& result = im.chunks[g * ncol + c];
      if (!result) {
        auto error = result.error().context(fmt::format("{}: column '{}'", im.file.target().string(), s.field(c).name));
        drop();
        return fail(std::move(error));
      }
      EncodedChunk& ch = *result;
      // Read before the write: it is where the chunk begins.
      const auto start = static_cast<std::int64_t>(im.file.bytes_written());
      if (auto wrote = im.file.write(ch.bytes); !wrote) {
        drop();
        return wrote;
      }
      // Frees the bytes now instead of after the whole set; clear() would keep the memory.
      ch.bytes = std::string();
      ColumnChunk cc;
      cc.file_offset = start;
      cc.meta_data = std::move(ch.meta);
      // For a chunk starting at 1000 with a dictionary page of 200 bytes, the data pages start at
      // 1200 and the dictionary at 1000.
      cc.meta_data->data_page_offset = start + ch.data_offset;
      if (ch.dict_offset) cc.meta_data->dictionary_page_offset = start + *ch.dict_offset;
      if (c == 0) rg.file_offset = start;
      rg.total_byte_size += cc.meta_data->total_uncompressed_size;
      compressed_total += cc.meta_data->total_compressed_size;
      rg.columns.push_back(std::move(cc));
    }
    rg.total_compressed_size = compressed_total;
    // The ordinal is a 16-bit field: left out past its range.
    if (im.meta.row_groups.size() < 32768) rg.ordinal = static_cast<std::int32_t>(im.meta.row_groups.size());
    // The totals grow only once all columns of the row group are written.
    im.meta.num_rows += rg.num_rows;
    rows_written_ += rg.num_rows;
    im.meta.row_groups.push_back(std::move(rg));
  }
  drop();
  return {};
}

Status ParquetWriter::write_footer() {
  // Cuts the rows still buffered, then starts the last set, which first writes the one before it,
  // then waits for that last set. Only then does meta describe every row group.
  KORVANE_RETURN_IF_ERROR(seal_row_group());
  KORVANE_RETURN_IF_ERROR(encode_sealed());
  KORVANE_RETURN_IF_ERROR(write_encoded());
  std::string footer = serialize_file_metadata(impl_->meta);
  // Readers start from the end of the file: the last eight bytes are the footer's length and the
  // magic, and the footer lies just before them.
  auto len = static_cast<std::uint32_t>(footer.size());
  footer.append(reinterpret_cast<const char*>(&len), 4);
  footer += "PAR1";
  return impl_->file.write(footer);
}

Status ParquetWriter::finish() {
  // Tested before finished_, so that after a failed finish() another call reports an error and not
  // success.
  if (closed_) return fail("writer already closed");
  if (finished_) return {};
  finished_ = true;
  // A failed finish leaves a writer that can only be dropped.
  closed_ = true;
  KORVANE_RETURN_IF_ERROR(write_footer());
  // The sync here takes the disk wait out of close(), which callers often
  // run one file after another; the sync in commit() then finds nothing
  // left to write.
  std::FILE* stream = impl_->file.stream();
  // The flush has to come first: fsync covers only what has left the stream's own buffer.
  if (stream == nullptr || std::fflush(stream) != 0 || ::fsync(::fileno(stream)) != 0) {
    return fail(fmt::format("failed to write {}: {}", impl_->file.target().string(), std::strerror(errno)));
  }
  // Open again for close() alone; write() and flush_row_group() are still refused because
  // finished_ stays set.
  closed_ = false;
  return {};
}

Status ParquetWriter::close() {
  if (closed_) return fail("writer already closed");
  // Set before the work, so a failed close() cannot be repeated.
  closed_ = true;
  if (!finished_) {
    finished_ = true;
    KORVANE_RETURN_IF_ERROR(write_footer());
  }
  // Reached only with the footer written, so a file that failed on the way is not committed.
  return impl_->file.commit();
}

// On an error the writer goes out of scope without a commit, and its destructor waits for chunks
// still being encoded.
Status write_parquet_file(const std::filesystem::path& path, const RecordBatch& batch, const ParquetWriterOptions& options) {
  KORVANE_ASSIGN_OR_RETURN(auto w, ParquetWriter::open(path, batch.schema(), options));
  KORVANE_RETURN_IF_ERROR(w->write(batch));
  return w->close();
}

}  // namespace korvane::columnar
