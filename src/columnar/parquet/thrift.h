// Thrift compact protocol: the encoding of Parquet footers and page headers.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::columnar::parquet {

// Thrown by CompactReader on malformed input; caught at the metadata boundary.
struct ThriftError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A struct's boolean field keeps its value in the type code itself, which is why True and False
// have separate codes and no value byte follows the header.
enum class CType : std::uint8_t {
  Stop = 0, True = 1, False = 2, Byte = 3, I16 = 4, I32 = 5, I64 = 6, Double = 7,
  Binary = 8, List = 9, Set = 10, Map = 11, Struct = 12,
};

// Moves p_ forward over memory it does not own: the buffer must outlive the reader and also the
// views that binary() returns. Each read checks the bytes left before it advances.
class CompactReader {
 public:
  CompactReader(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n), begin_(p) {}
  std::size_t position() const { return static_cast<std::size_t>(p_ - begin_); }

  // Takes seven bits per byte, lowest first, until a byte without the high bit: 0xAC 0x02 gives 44
  // + (2 << 7) = 300. Ten bytes at the most, then it throws.
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      std::uint8_t b = byte();
      v |= std::uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return v;
    }
    throw ThriftError("varint too long");
  }
  std::int64_t zigzag() {
    std::uint64_t v = varint();
    // The lowest bit is the sign: 0, 1, 2, 3 decode to 0, -1, 1, -2.
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
  }
  std::int32_t i32() {
    std::int64_t v = zigzag();
    if (v < INT32_MIN || v > INT32_MAX) throw ThriftError("i32 out of range");
    return static_cast<std::int32_t>(v);
  }
  std::int64_t i64() { return zigzag(); }
  std::string_view binary() {
    std::uint64_t n = varint();
    // Compared as a count, before p_ moves: p_ + n could overflow for a huge n and slip past a
    // pointer comparison.
    if (n > static_cast<std::uint64_t>(end_ - p_)) throw ThriftError("string runs past the end");
    std::string_view s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
  std::uint8_t byte() {
    if (p_ >= end_) throw ThriftError("unexpected end of metadata");
    return *p_++;
  }
  double dbl() {
    if (end_ - p_ < 8) throw ThriftError("unexpected end of metadata");
    double d;
    std::memcpy(&d, p_, 8);
    p_ += 8;
    return d;
  }

  // Reads a field header inside a struct; returns false at the stop field.
  bool field(std::int16_t& last_id, std::int16_t& id, CType& type) {
    // The high four bits are the step from the previous id, the low four the type: 0x15 after id 3
    // is field 4 of type I32. A step of 0 means that the id follows in full. The caller starts
    // last_id at 0 for each struct.
    std::uint8_t b = byte();
    if (b == 0) return false;
    type = static_cast<CType>(b & 0x0f);
    std::uint8_t delta = b >> 4;
    if (delta == 0) {
      std::int64_t v = zigzag();
      id = static_cast<std::int16_t>(v);
    } else {
      id = static_cast<std::int16_t>(last_id + delta);
    }
    last_id = id;
    return true;
  }
  // List header: element type and count (bounded by remaining bytes).
  std::size_t list(CType& elem) {
    std::uint8_t b = byte();
    std::uint64_t n = b >> 4;
    elem = static_cast<CType>(b & 0x0f);
    // Up to 14 elements fit the header byte, so 0x35 is three I32 values; 15 says that the count
    // follows, as in 0xF5 0x14 for twenty.
    if (n == 15) n = varint();
    if (n > static_cast<std::uint64_t>(end_ - p_) + 1) throw ThriftError("list longer than the metadata");
    return static_cast<std::size_t>(n);
  }
  bool boolean(CType type) { return type == CType::True; }
  bool list_bool() { return byte() == 1; }

  // Passes over a value of the given type, so that a caller can step past a field it does not use.
  // The depth limit bounds the recursion on nested input.
  void skip(CType type, int depth = 0) {
    if (depth > 64) throw ThriftError("metadata nested too deeply");
    switch (type) {
      case CType::True:
      case CType::False: return;
      case CType::Byte: byte(); return;
      case CType::I16:
      case CType::I32:
      case CType::I64: varint(); return;
      case CType::Double: dbl(); return;
      case CType::Binary: binary(); return;
      case CType::List:
      case CType::Set: {
        CType elem;
        std::size_t n = list(elem);
        for (std::size_t i = 0; i < n; ++i) {
          // Inside a list or map a boolean takes a byte of its own; skip() would consume nothing
          // for it and leave the reader out of step.
          if (elem == CType::True || elem == CType::False) byte(); else skip(elem, depth + 1);
        }
        return;
      }
      case CType::Map: {
        std::uint64_t n = varint();
        // An empty map is its zero count alone, with no byte for the key and value types.
        if (n == 0) return;
        if (n > static_cast<std::uint64_t>(end_ - p_)) throw ThriftError("map longer than the metadata");
        std::uint8_t kv = byte();
        CType k = static_cast<CType>(kv >> 4), v = static_cast<CType>(kv & 0x0f);
        for (std::uint64_t i = 0; i < n; ++i) {
          if (k == CType::True || k == CType::False) byte(); else skip(k, depth + 1);
          if (v == CType::True || v == CType::False) byte(); else skip(v, depth + 1);
        }
        return;
      }
      case CType::Struct: {
        std::int16_t last = 0, id;
        CType t;
        while (field(last, id, t)) skip(t, depth + 1);
        return;
      }
      default: throw ThriftError("unknown metadata field type");
    }
  }

  // Depth tracking for nested structs parsed by hand.
  void enter() {
    // Counted apart from the depth argument of skip(), which starts at 0 on each outside call.
    // Every enter() needs its leave().
    if (++depth_ > 64) throw ThriftError("metadata nested too deeply");
  }
  void leave() { --depth_; }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
  const std::uint8_t* begin_;
  int depth_ = 0;
};

// Appends to out_. The stack last_ holds the last field id of each open struct, so every
// begin_struct() or begin_element() needs its end_struct(). The outermost struct has its entry
// from the start and is closed by end_struct() too; no field may follow that.
class CompactWriter {
 public:
  std::string& out() { return out_; }

  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  // Shifted as unsigned, since a signed shift could overflow: -1 becomes 1, 1 becomes 2.
  void zigzag(std::int64_t v) { varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63)); }

  void field_header(std::int16_t id, CType type) {
    std::int16_t delta = static_cast<std::int16_t>(id - last_.back());
    // I64 field 3 after field 1 is the single byte 0x26. A step of 0 must take the long form,
    // because a zero step is what marks it.
    if (delta > 0 && delta <= 15) {
      out_ += static_cast<char>((delta << 4) | static_cast<std::uint8_t>(type));
    } else {
      out_ += static_cast<char>(type);
      zigzag(id);
    }
    last_.back() = id;
  }
  void i32(std::int16_t id, std::int32_t v) { field_header(id, CType::I32); zigzag(v); }
  void i64(std::int16_t id, std::int64_t v) { field_header(id, CType::I64); zigzag(v); }
  void boolean(std::int16_t id, bool v) { field_header(id, v ? CType::True : CType::False); }
  void binary(std::int16_t id, std::string_view s) {
    field_header(id, CType::Binary);
    raw_binary(s);
  }
  void raw_binary(std::string_view s) {
    varint(s.size());
    out_.append(s);
  }
  void begin_struct(std::int16_t id) {
    // The header comes before the push: it belongs to the enclosing struct and updates that
    // struct's last id.
    field_header(id, CType::Struct);
    last_.push_back(0);
  }
  void begin_list(std::int16_t id, CType elem, std::size_t n) {
    field_header(id, CType::List);
    list_header(elem, n);
  }
  void list_header(CType elem, std::size_t n) {
    // A count of 15 already takes the long form, as 15 in the high bits is its mark.
    if (n < 15) {
      out_ += static_cast<char>((n << 4) | static_cast<std::uint8_t>(elem));
    } else {
      out_ += static_cast<char>(0xf0 | static_cast<std::uint8_t>(elem));
      varint(n);
    }
  }
  // A struct inside a list: no field header.
  void begin_element() { last_.push_back(0); }
  void end_struct() {
    out_ += '\0';
    last_.pop_back();
  }

 private:
  std::string out_;
  std::vector<std::int16_t> last_{0};
};

}  // namespace korvane::columnar::parquet
