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

#include <functional>

#include "columnar/schema.h"

namespace korvane::columnar::parquet {
namespace {

// Writes a flatbuffer front to back: every table is followed by the objects
// it refers to, whose offsets are patched in once they are placed.
class FlatWriter {
 public:
  using Child = std::function<std::size_t()>;
  struct Slot {
    int index;
    int size;               // 1, 2, 4 (scalar) or 0 (offset to a child)
    std::int64_t value = 0;
    Child child;
  };

  std::string& bytes() { return b_; }

  void align(std::size_t n) {
    while (b_.size() % n) b_ += '\0';
  }
  template <class T>
  void put_at(std::size_t at, T v) { std::memcpy(b_.data() + at, &v, sizeof(T)); }
  template <class T>
  void put(T v) {
    std::size_t at = b_.size();
    b_.resize(at + sizeof(T));
    put_at(at, v);
  }

  std::size_t table(std::vector<Slot> slots) {
    int max_index = -1;
    for (const auto& s : slots) max_index = std::max(max_index, s.index);
    std::vector<std::uint16_t> offsets(static_cast<std::size_t>(max_index + 1), 0);
    std::size_t at = 4;
    std::vector<std::size_t> where(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
      std::size_t sz = slots[i].size ? static_cast<std::size_t>(slots[i].size) : 4;
      while (at % sz) ++at;
      where[i] = at;
      offsets[static_cast<std::size_t>(slots[i].index)] = static_cast<std::uint16_t>(at);
      at += sz;
    }
    while (at % 4) ++at;
    align(2);
    std::size_t vt = b_.size();
    put<std::uint16_t>(static_cast<std::uint16_t>(4 + 2 * offsets.size()));
    put<std::uint16_t>(static_cast<std::uint16_t>(at));
    for (auto o : offsets) put<std::uint16_t>(o);
    align(4);
    std::size_t t = b_.size();
    b_.resize(t + at, '\0');
    put_at<std::int32_t>(t, static_cast<std::int32_t>(t - vt));
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const Slot& s = slots[i];
      switch (s.size) {
        case 1: put_at<std::uint8_t>(t + where[i], static_cast<std::uint8_t>(s.value)); break;
        case 2: put_at<std::int16_t>(t + where[i], static_cast<std::int16_t>(s.value)); break;
        case 4: put_at<std::int32_t>(t + where[i], static_cast<std::int32_t>(s.value)); break;
        default: break;
      }
    }
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].size != 0) continue;
      std::size_t child = slots[i].child();
      put_at<std::uint32_t>(t + where[i], static_cast<std::uint32_t>(child - (t + where[i])));
    }
    return t;
  }

  std::size_t string(const std::string& s) {
    align(4);
    std::size_t at = b_.size();
    put<std::uint32_t>(static_cast<std::uint32_t>(s.size()));
    b_ += s;
    b_ += '\0';
    return at;
  }

  std::size_t vector(std::vector<Child> items) {
    align(4);
    std::size_t at = b_.size();
    put<std::uint32_t>(static_cast<std::uint32_t>(items.size()));
    std::size_t slots = b_.size();
    b_.resize(slots + 4 * items.size(), '\0');
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::size_t child = items[i]();
      put_at<std::uint32_t>(slots + 4 * i, static_cast<std::uint32_t>(child - (slots + 4 * i)));
    }
    return at;
  }

 private:
  std::string b_;
};

std::size_t write_field(FlatWriter& w, const std::string& name, const DataType& type, bool nullable) {
  using Slot = FlatWriter::Slot;
  int type_type = 0;
  std::vector<Slot> type_slots;
  std::vector<FlatWriter::Child> children;
  switch (type.id) {
    case TypeId::Boolean: type_type = 6; break;
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt32:
    case TypeId::UInt64: {
      type_type = 2;
      bool is64 = type.id == TypeId::Int64 || type.id == TypeId::UInt64;
      bool is_signed = type.id == TypeId::Int32 || type.id == TypeId::Int64;
      type_slots = {Slot{0, 4, is64 ? 64 : 32, {}}, Slot{1, 1, is_signed ? 1 : 0, {}}};
      break;
    }
    case TypeId::Float32: type_type = 3; type_slots = {Slot{0, 2, 1, {}}}; break;
    case TypeId::Float64: type_type = 3; type_slots = {Slot{0, 2, 2, {}}}; break;
    case TypeId::Utf8: type_type = 5; break;
    case TypeId::LargeUtf8: type_type = 20; break;
    case TypeId::Date32: type_type = 8; type_slots = {Slot{0, 2, 0, {}}}; break;
    case TypeId::Date64: type_type = 8; type_slots = {Slot{0, 2, 1, {}}}; break;
    case TypeId::Timestamp: {
      type_type = 10;
      type_slots = {Slot{0, 2, static_cast<int>(type.unit), {}}};
      if (!type.timezone.empty()) {
        std::string tz = type.timezone;
        type_slots.push_back(Slot{1, 0, 0, [&w, tz] { return w.string(tz); }});
      }
      break;
    }
    case TypeId::ListUtf8:
      type_type = 12;
      children.push_back([&w] { return write_field(w, "item", DataType::utf8(), true); });
      break;
  }
  std::vector<Slot> slots = {
      Slot{0, 0, 0, [&w, name] { return w.string(name); }},
      Slot{1, 1, nullable ? 1 : 0, {}},
      Slot{2, 1, type_type, {}},
      Slot{3, 0, 0, [&w, type_slots] { return w.table(type_slots); }},
      Slot{5, 0, 0, [&w, children] { return w.vector(children); }},
  };
  return w.table(slots);
}

}  // namespace

std::string encode_arrow_schema(const Schema& schema) {
  FlatWriter w;
  w.put<std::uint32_t>(0);  // root offset, patched below
  std::vector<FlatWriter::Child> fields;
  for (const auto& f : schema.fields()) {
    fields.push_back([&w, &f] { return write_field(w, f.name, f.type, f.nullable); });
  }
  std::size_t root = w.table({
      FlatWriter::Slot{0, 2, 4, {}},  // MetadataVersion V5
      FlatWriter::Slot{1, 1, 1, {}},  // header: Schema
      FlatWriter::Slot{2, 0, 0, [&] { return w.table({FlatWriter::Slot{1, 0, 0, [&] { return w.vector(fields); }}}); }},
  });
  w.put_at<std::uint32_t>(0, static_cast<std::uint32_t>(root));
  w.align(8);
  std::string msg;
  std::uint32_t cont = 0xffffffffu;
  auto len = static_cast<std::uint32_t>(w.bytes().size());
  msg.append(reinterpret_cast<const char*>(&cont), 4);
  msg.append(reinterpret_cast<const char*>(&len), 4);
  msg += w.bytes();
  return base64_encode(msg);
}

}  // namespace korvane::columnar::parquet
