#include "columnar/parquet/arrow_schema.h"

#include <cstdint>
#include <cstring>

namespace korvane::columnar::parquet {

std::optional<std::string> base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=' || c == '\n' || c == '\r') continue;
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  if (i + 1 == bytes.size()) {
    std::uint32_t v = std::uint8_t(bytes[i]) << 16;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

namespace {

// A bounds-checked reader of flatbuffer tables.
class Flat {
 public:
  explicit Flat(std::string_view b) : b_(b) {}
  bool ok() const { return ok_; }

  std::uint32_t u32(std::size_t at) {
    if (at + 4 > b_.size()) { ok_ = false; return 0; }
    std::uint32_t v;
    std::memcpy(&v, b_.data() + at, 4);
    return v;
  }
  std::uint16_t u16(std::size_t at) {
    if (at + 2 > b_.size()) { ok_ = false; return 0; }
    std::uint16_t v;
    std::memcpy(&v, b_.data() + at, 2);
    return v;
  }
  std::uint8_t u8(std::size_t at) {
    if (at + 1 > b_.size()) { ok_ = false; return 0; }
    return static_cast<std::uint8_t>(b_[at]);
  }
  // Position of field `i` of the table at `t`, or 0 when absent.
  std::size_t field(std::size_t t, int i) {
    std::int32_t so = static_cast<std::int32_t>(u32(t));
    std::int64_t vt = static_cast<std::int64_t>(t) - so;
    if (!ok_ || vt < 0 || static_cast<std::size_t>(vt) + 4 > b_.size()) { ok_ = false; return 0; }
    std::uint16_t vsize = u16(static_cast<std::size_t>(vt));
    std::size_t slot = 4 + 2 * static_cast<std::size_t>(i);
    if (slot + 2 > vsize) return 0;
    std::uint16_t off = u16(static_cast<std::size_t>(vt) + slot);
    return off ? t + off : 0;
  }
  std::size_t deref(std::size_t at) {
    std::size_t target = at + u32(at);
    if (target >= b_.size()) { ok_ = false; return 0; }
    return target;
  }
  std::string str(std::size_t at) {
    std::size_t s = deref(at);
    std::uint32_t n = u32(s);
    if (!ok_ || s + 4 + n > b_.size()) { ok_ = false; return {}; }
    return std::string(b_.substr(s + 4, n));
  }
  std::size_t field_table(std::size_t t, int i) {
    std::size_t f = field(t, i);
    return f ? deref(f) : 0;
  }

 private:
  std::string_view b_;
  bool ok_ = true;
};

ArrowFieldType decode_field(Flat& f, std::size_t field, int depth);

void decode_type(Flat& f, std::size_t fld, ArrowFieldType& out, int depth) {
  std::size_t tt = f.field(fld, 2);
  int type_type = tt ? f.u8(tt) : 0;
  std::size_t type = f.field_table(fld, 3);
  auto short_field = [&](int i, int dflt) {
    std::size_t p = type ? f.field(type, i) : 0;
    return p ? static_cast<int>(static_cast<std::int16_t>(f.u16(p))) : dflt;
  };
  switch (type_type) {
    case 6: out.type = DataType::boolean(); out.type_name = "bool"; break;
    case 2: {
      std::size_t bw = type ? f.field(type, 0) : 0;
      std::size_t sg = type ? f.field(type, 1) : 0;
      int bits = bw ? static_cast<int>(f.u32(bw)) : 0;
      bool is_signed = sg ? f.u8(sg) != 0 : false;
      out.type_name = std::string(is_signed ? "int" : "uint") + std::to_string(bits);
      if (bits == 32) out.type = is_signed ? DataType::int32() : DataType::uint32();
      if (bits == 64) out.type = is_signed ? DataType::int64() : DataType::uint64();
      break;
    }
    case 3: {
      int precision = short_field(0, 0);
      out.type_name = precision == 0 ? "halffloat" : precision == 1 ? "float" : "double";
      if (precision == 1) out.type = DataType::float32();
      if (precision == 2) out.type = DataType::float64();
      break;
    }
    case 5: out.type = DataType::utf8(); out.type_name = "string"; break;
    case 20: out.type = DataType::large_utf8(); out.type_name = "large_string"; break;
    case 8: {
      int unit = short_field(0, 1);
      out.type = unit == 0 ? DataType::date32() : DataType::date64();
      out.type_name = out.type->name();
      break;
    }
    case 10: {
      int unit = short_field(0, 0);
      std::string tz;
      std::size_t tzf = type ? f.field(type, 1) : 0;
      if (tzf) tz = f.str(tzf);
      if (unit < 0 || unit > 3) unit = 0;
      out.type = DataType::timestamp(static_cast<TimeUnit>(unit), tz);
      out.type_name = out.type->name();
      break;
    }
    case 12: {
      std::size_t children = f.field(fld, 5);
      out.type_name = "list";
      if (children && depth < 4) {
        std::size_t vec = f.deref(children);
        if (f.u32(vec) == 1) {
          std::size_t child = f.deref(vec + 4);
          ArrowFieldType c = decode_field(f, child, depth + 1);
          if (c.type && c.type->id == TypeId::Utf8) out.type = DataType::list_utf8();
          out.type_name = "list<" + c.type_name + ">";
        }
      }
      break;
    }
    case 4: out.type_name = "binary"; break;
    case 19: out.type_name = "large_binary"; break;
    case 7: out.type_name = "decimal"; break;
    case 9: out.type_name = "time"; break;
    case 13: out.type_name = "struct"; break;
    case 17: out.type_name = "map"; break;
    case 18: out.type_name = "duration"; break;
    case 15: out.type_name = "fixed_size_binary"; break;
    case 21: out.type_name = "large_list"; break;
    case 24: out.type_name = "string_view"; break;
    default: out.type_name = "arrow type " + std::to_string(type_type); break;
  }
}

ArrowFieldType decode_field(Flat& f, std::size_t fld, int depth) {
  ArrowFieldType out;
  std::size_t name = f.field(fld, 0);
  if (name) out.name = f.str(name);
  decode_type(f, fld, out, depth);
  return out;
}

}  // namespace

std::optional<std::vector<ArrowFieldType>> decode_arrow_schema(std::string_view base64) {
  auto raw = base64_decode(base64);
  if (!raw || raw->size() < 8) return std::nullopt;
  std::string_view msg(*raw);
  std::uint32_t first;
  std::memcpy(&first, msg.data(), 4);
  if (first == 0xffffffffu) msg.remove_prefix(4);
  if (msg.size() < 4) return std::nullopt;
  std::memcpy(&first, msg.data(), 4);
  msg.remove_prefix(4);
  if (first > msg.size()) return std::nullopt;
  msg = msg.substr(0, first);
  Flat f(msg);
  std::size_t root = f.u32(0);
  std::size_t header_type = f.field(root, 1);
  if (!f.ok() || !header_type || f.u8(header_type) != 1) return std::nullopt;  // 1: Schema
  std::size_t schema = f.field_table(root, 2);
  if (!f.ok() || !schema) return std::nullopt;
  std::size_t fields = f.field(schema, 1);
  std::vector<ArrowFieldType> out;
  if (fields) {
    std::size_t vec = f.deref(fields);
    std::uint32_t n = f.u32(vec);
    if (!f.ok() || n > msg.size() / 4) return std::nullopt;
    for (std::uint32_t i = 0; i < n && f.ok(); ++i) {
      std::size_t fld = f.deref(vec + 4 + 4 * i);
      out.push_back(decode_field(f, fld, 0));
    }
  }
  if (!f.ok()) return std::nullopt;
  return out;
}

}  // namespace korvane::columnar::parquet
