#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "sas7bdat/cell_decode.h"
#include "sas7bdat/reader.h"

namespace korvane::sas7bdat {

namespace {

constexpr std::uint8_t kMagic[32] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0xC2, 0xEA, 0x81, 0x60, 0xB3, 0x14, 0x11, 0xCF, 0xBD, 0x92,
                                     0x08, 0x00, 0x09, 0xC7, 0x31, 0x8C, 0x18, 0x1F, 0x10, 0x11};

constexpr std::uint32_t kSigRowSize = 0xF7F7F7F7;
constexpr std::uint32_t kSigColumnSize = 0xF6F6F6F6;
constexpr std::uint32_t kSigColumnText = 0xFFFFFFFD;
constexpr std::uint32_t kSigColumnName = 0xFFFFFFFF;
constexpr std::uint32_t kSigColumnAttributes = 0xFFFFFFFC;
constexpr std::uint32_t kSigColumnFormat = 0xFFFFFBFE;
constexpr std::uint32_t kSigColumnList = 0xFFFFFFFE;

SasError header_corrupted(std::string text) { return SasError::corrupted(std::move(text), ErrorLocation::file_header()); }

// Byte-order aware integer reads from a buffer.
struct Endian {
  bool big;
  std::uint16_t u16(const std::uint8_t* p) const {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return big ? __builtin_bswap16(v) : v;
  }
  std::uint32_t u32(const std::uint8_t* p) const {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return big ? __builtin_bswap32(v) : v;
  }
  std::uint64_t u64(const std::uint8_t* p) const {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return big ? __builtin_bswap64(v) : v;
  }
  double f64(const std::uint8_t* p) const { return std::bit_cast<double>(u64(p)); }
  TextRef text_ref(const std::uint8_t* p) const { return TextRef{u16(p), u16(p + 2), u16(p + 4)}; }
};

struct EncodingCode {
  std::uint8_t code;
  const char* name;
};

const EncodingCode kEncodingCodes[] = {
    {0, "WINDOWS-1252"},   {20, "UTF-8"},        {28, "US-ASCII"},       {29, "ISO-8859-1"},
    {30, "ISO-8859-2"},    {31, "ISO-8859-3"},   {32, "ISO-8859-4"},     {33, "ISO-8859-5"},
    {34, "ISO-8859-6"},    {35, "ISO-8859-7"},   {36, "ISO-8859-8"},     {37, "ISO-8859-9"},
    {39, "ISO-8859-11"},   {40, "ISO-8859-15"},  {41, "CP437"},          {42, "CP850"},
    {43, "CP852"},         {44, "CP857"},        {45, "CP858"},          {46, "CP862"},
    {47, "CP864"},         {48, "CP865"},        {49, "CP866"},          {50, "CP869"},
    {51, "CP874"},         {52, "CP921"},        {53, "CP922"},          {54, "CP1129"},
    {55, "CP720"},         {56, "CP737"},        {57, "CP775"},          {58, "CP860"},
    {59, "CP863"},         {60, "WINDOWS-1250"}, {61, "WINDOWS-1251"},   {62, "WINDOWS-1252"},
    {63, "WINDOWS-1253"},  {64, "WINDOWS-1254"}, {65, "WINDOWS-1255"},   {66, "WINDOWS-1256"},
    {67, "WINDOWS-1257"},  {68, "WINDOWS-1258"}, {69, "MACROMAN"},       {70, "MACARABIC"},
    {71, "MACHEBREW"},     {72, "MACGREEK"},     {73, "MACTHAI"},        {75, "MACTURKISH"},
    {76, "MACUKRAINE"},    {118, "CP950"},       {119, "EUC-TW"},        {123, "BIG-5"},
    {125, "GB18030"},      {126, "WINDOWS-936"}, {128, "CP1381"},        {134, "EUC-JP"},
    {136, "CP949"},        {137, "CP942"},       {138, "CP932"},         {140, "EUC-KR"},
    {141, "CP949"},        {142, "CP949"},       {163, "MACICELAND"},    {167, "ISO-2022-JP"},
    {168, "ISO-2022-KR"},  {169, "ISO-2022-CN"}, {172, "ISO-2022-CN-EXT"}, {204, "WINDOWS-1252"},
    {205, "GB18030"},      {227, "ISO-8859-14"}, {242, "ISO-8859-13"},   {245, "MACCROATIAN"},
    {246, "MACCYRILLIC"},  {247, "MACROMANIA"},  {248, "SHIFT_JISX0213"},
};

// Time stamp pair to Unix seconds and nanoseconds; absent when out of range.
void convert_time_stamp(double stamp, double correction, std::optional<std::int64_t>& seconds, std::uint32_t& nanos) {
  seconds.reset();
  nanos = 0;
  SasDateTime dt;
  if (sas_seconds_to_datetime(stamp - correction, dt)) {
    seconds = dt.seconds_since_1970;
    nanos = dt.nanos;
  }
}

bool in_size_range(std::uint64_t v) { return v >= 1024 && v <= 16777216; }

SasResult<SasRelease> parse_release(const std::string& text) {
  if (text.empty()) return sas_fail(header_corrupted("empty release string"));
  // Work on code points: the marker and tag may be any character.
  std::vector<char32_t> cps;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
    char32_t cp = len == 1 ? b : (b & (0x7F >> len));
    for (int k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
    cps.push_back(cp);
    i += len;
  }
  auto cp_text = [](char32_t cp) {
    std::string s;
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return s;
  };
  if (cps.size() < 2 || cps[1] != '.') return sas_fail(header_corrupted("release string missing '.' separator"));
  if (cps.size() < 6) return sas_fail(header_corrupted("release string missing 4-digit minor version"));
  unsigned minor = 0;
  for (int k = 2; k < 6; ++k) {
    if (cps[k] < '0' || cps[k] > '9') return sas_fail(header_corrupted("release string missing 4-digit minor version"));
    minor = minor * 10 + (cps[k] - '0');
  }
  if (cps.size() < 7) return sas_fail(header_corrupted("release string missing revision tag"));
  if (cps[6] != 'J' && cps[6] != 'M')
    return sas_fail(header_corrupted(fmt::format("unexpected revision tag '{}'", cp_text(cps[6]))));
  if (cps.size() < 8) return sas_fail(header_corrupted("release string missing revision number"));
  if (cps[7] < '0' || cps[7] > '9') return sas_fail(header_corrupted("release revision is not numeric"));
  SasRelease r;
  r.minor = static_cast<std::uint16_t>(minor);
  r.revision = static_cast<std::uint16_t>(cps[7] - '0');
  if (cps[0] >= '1' && cps[0] <= '9') {
    r.major = static_cast<std::uint16_t>(cps[0] - '0');
  } else if (cps[0] == 'V') {
    r.major = 9;
  } else {
    return sas_fail(header_corrupted(fmt::format("unsupported major version marker '{}'", cp_text(cps[0]))));
  }
  r.initial_release = (r.major == 8 || r.major == 9) && r.minor == 0 && r.revision == 0;
  return r;
}

// ---------------------------------------------------------------------------
// Metadata builder: the column subheader parsers.

struct RowSizeInfo {
  std::uint64_t row_length = 0;
  std::uint64_t row_count = 0;
  std::uint64_t mix_page_row_count = 0;
  TextRef compression;
  TextRef label;
};

struct MetadataBuilder {
  TextStore text_store;
  std::vector<ColumnEntry> entries;
  std::optional<std::vector<std::uint16_t>> column_list;
  std::optional<std::uint32_t> column_count;
  std::uint64_t names_seen = 0;
  std::uint64_t attributes_seen = 0;
  std::uint64_t formats_seen = 0;
  std::optional<RowSizeInfo> row_size;

  bool is_64_bit = false;
  Endian e{false};
  std::uint32_t w = 4;

  // Slot n, growing the list; column numbers are bounded by the entries the
  // subheaders actually carry, so growth follows the file's own bytes.
  SasResult<ColumnEntry*> slot(std::uint64_t n) {
    if (n > 0xFFFFFFFFull) return sas_fail(SasError::invalid_metadata("column index exceeds supported range"));
    if (entries.size() <= n) entries.resize(n + 1);
    ColumnEntry& entry = entries[n];
    entry.index = static_cast<std::uint32_t>(n);
    return &entry;
  }

  SasStatus check_remainder(std::span<const std::uint8_t> s, const char* what) {
    const std::uint64_t len = s.size();
    if (len < 2 * w + 4 || len - (2 * w + 4) > 65535)
      return sas_fail(header_corrupted(fmt::format("{} subheader length invalid", what)));
    if (e.u16(s.data() + w) != len - (2 * w + 4))
      return sas_fail(header_corrupted(fmt::format("{} remainder mismatch", what)));
    return {};
  }

  SasStatus column_size(std::span<const std::uint8_t> s) {
    std::uint64_t count;
    if (!is_64_bit) {
      if (s.size() < 8) return sas_fail(header_corrupted("column size subheader too short"));
      count = e.u32(s.data() + 4);
    } else {
      if (s.size() < 16) return sas_fail(header_corrupted("column size subheader too short"));
      count = e.u64(s.data() + 8);
      if (count > 0xFFFFFFFFull) return sas_fail(SasError::invalid_metadata("column count exceeds supported range"));
    }
    column_count = static_cast<std::uint32_t>(count);
    return {};
  }

  SasStatus column_text(std::span<const std::uint8_t> s) {
    if (s.size() < w + 2) return sas_fail(header_corrupted("column text subheader too short"));
    SAS_TRY(check_remainder(s, "column text"));
    text_store.blocks.emplace_back(s.begin() + w, s.end());
    return {};
  }

  SasStatus column_name(std::span<const std::uint8_t> s) {
    const std::size_t min = is_64_bit ? 28 : 20;
    if (s.size() < min) return sas_fail(header_corrupted("column name subheader too short"));
    SAS_TRY(check_remainder(s, "column name"));
    const std::size_t count = (s.size() - min) / 8;
    for (std::size_t k = 0; k < count; ++k) {
      ColumnEntry* entry = SAS_TRY(slot(names_seen + k));
      entry->name = e.text_ref(s.data() + w + 8 + 8 * k);
    }
    names_seen += count;
    return {};
  }

  SasStatus column_attributes(std::span<const std::uint8_t> s) {
    const std::size_t min = is_64_bit ? 28 : 20;
    if (s.size() < min) return sas_fail(header_corrupted("column attributes subheader too short"));
    SAS_TRY(check_remainder(s, "column attributes"));
    const std::size_t entry_size = w + 8;
    const std::size_t count = (s.size() - min) / entry_size;
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint64_t n = attributes_seen + k;
      ColumnEntry* entry = SAS_TRY(slot(n));
      const std::uint8_t* p = s.data() + w + 8 + entry_size * k;
      entry->offset = is_64_bit ? e.u64(p) : e.u32(p);
      entry->width = e.u32(p + w);
      const std::uint8_t type = p[w + 6];
      if (type == 1) {
        entry->column_class = ColumnClass::Numeric;
      } else if (type == 2) {
        entry->column_class = ColumnClass::Character;
      } else {
        return sas_fail(SasError::corrupted("unknown column type code", ErrorLocation::column(n)));
      }
    }
    attributes_seen += count;
    return {};
  }

  SasStatus column_format(std::span<const std::uint8_t> s) {
    const std::size_t min = is_64_bit ? 58 : 46;
    if (s.size() < min) return sas_fail(header_corrupted("column format subheader too short"));
    ColumnEntry* entry = SAS_TRY(slot(formats_seen));
    if (is_64_bit) {
      entry->format_width = e.u16(s.data() + 24);
      entry->format_decimals = e.u16(s.data() + 26);
      entry->format = e.text_ref(s.data() + 46);
      entry->label = e.text_ref(s.data() + 52);
    } else {
      entry->format = e.text_ref(s.data() + 34);
      entry->label = e.text_ref(s.data() + 40);
    }
    formats_seen += 1;
    return {};
  }

  SasStatus column_list_subheader(std::span<const std::uint8_t> s) {
    if (is_64_bit) return {};
    if (s.size() < 30) return sas_fail(header_corrupted("column list subheader too short"));
    const std::uint16_t count = e.u16(s.data() + 18);
    if (count == 0) return {};
    if (s.size() < 30 + 2 * static_cast<std::size_t>(count))
      return sas_fail(header_corrupted("column list subheader truncated"));
    std::vector<std::uint16_t> values(count);
    for (std::size_t k = 0; k < count; ++k) values[k] = e.u16(s.data() + 30 + 2 * k);
    if (!column_list) {
      column_list = std::move(values);
    } else if (column_list->size() < values.size()) {
      column_list->insert(column_list->end(), values.begin() + static_cast<std::ptrdiff_t>(column_list->size()),
                          values.end());
    }
    return {};
  }

  SasStatus row_size_subheader(std::span<const std::uint8_t> s) {
    const std::size_t len = s.size();
    if (len < (is_64_bit ? 250u : 190u)) return sas_fail(header_corrupted("row size subheader too short"));
    RowSizeInfo info;
    if (is_64_bit) {
      info.row_length = e.u64(s.data() + 40);
      if (info.row_length > 0xFFFFFFFFull)
        return sas_fail(SasError::invalid_metadata("row length exceeds supported range"));
      info.row_count = e.u64(s.data() + 48);
      info.mix_page_row_count = e.u64(s.data() + 120);
    } else {
      info.row_length = e.u32(s.data() + 20);
      info.row_count = e.u32(s.data() + 24);
      info.mix_page_row_count = e.u32(s.data() + 60);
    }
    info.compression = e.text_ref(s.data() + len - 118);
    info.label = e.text_ref(s.data() + len - 130);
    row_size = info;
    return {};
  }

  SasStatus dispatch(std::span<const std::uint8_t> s, std::uint32_t signature) {
    switch (signature) {
      case kSigRowSize: return row_size_subheader(s);
      case kSigColumnSize: return column_size(s);
      case kSigColumnText: return column_text(s);
      case kSigColumnName: return column_name(s);
      case kSigColumnAttributes: return column_attributes(s);
      case kSigColumnFormat: return column_format(s);
      case kSigColumnList: return column_list_subheader(s);
      default: return {};
    }
  }
};

bool is_metadata_page_type(std::uint16_t type) {
  if (type & 0x8000) return false;
  if (type >= 0x4000) return true;
  const unsigned cls = (type >> 8) & 0x0F;
  return cls == 0 || cls == 2 || cls == 4;
}

SasStatus walk_metadata_pages(const FileHandle& file, const SasHeader& h, MetadataBuilder& b,
                               const WarningHandler& warn) {
  const Endian e{h.big_endian};
  const std::uint32_t hs = h.page_header_size;
  const std::uint32_t ps = h.subheader_pointer_size;
  // Small pages (which metadata pages are read whole anyway) are read a
  // window of pages at a time; large pages header by header.
  const bool windowed = h.page_size <= 32768;
  const std::uint64_t window_capacity = windowed ? std::max<std::uint64_t>(1, (256 * 1024) / h.page_size) : 0;
  std::vector<std::uint8_t> window(windowed ? window_capacity * h.page_size : 0);
  std::uint64_t window_first = 0, window_bytes = 0, window_pages = 0;
  std::vector<std::uint8_t> page_header(hs);
  std::vector<std::uint8_t> table;
  std::vector<std::uint8_t> page;
  std::vector<std::uint8_t> one;
  for (std::uint64_t i = 0; i < h.page_count; ++i) {
    const std::uint64_t page_start = h.header_length + i * h.page_size;
    const std::uint8_t* in_window = nullptr;  // the whole page, when windowed
    const std::uint8_t* header_bytes;
    if (windowed) {
      if (window_pages == 0 || i < window_first || i >= window_first + window_pages) {
        const std::uint64_t want = std::min(window_capacity, h.page_count - i);
        window_bytes = SAS_TRY(file.read_at_most(page_start, window.data(), want * h.page_size));
        window_first = i;
        window_pages = (window_bytes + h.page_size - 1) / h.page_size;
        if (window_pages == 0) return sas_fail(SasError::io_short_read());
      }
      const std::uint64_t at = (i - window_first) * h.page_size;
      const std::uint64_t available = std::min<std::uint64_t>(h.page_size, window_bytes - at);
      if (available < hs) return sas_fail(SasError::io_short_read());
      header_bytes = window.data() + at;
      if (available == h.page_size) in_window = header_bytes;
    } else {
      SAS_TRY(file.read_exact_at(page_start, page_header.data(), hs));
      header_bytes = page_header.data();
    }
    const std::uint16_t type = e.u16(header_bytes + hs - 8);
    std::uint64_t count = e.u16(header_bytes + hs - 4);
    if (!is_metadata_page_type(type)) continue;
    if (count == 0) continue;
    if (windowed && in_window == nullptr) return sas_fail(SasError::io_short_read());
    const std::uint64_t capacity = (h.page_size - hs) / ps;
    if (count > capacity) {
      if (warn)
        warn(fmt::format(
            "Clamping subheader count from {} to {} to fit page bounds [page_len={}, header_size={}, pointer_size={}]",
            count, capacity, h.page_size, hs, ps));
      count = capacity;
    }
    const std::uint8_t* table_bytes;
    if (in_window != nullptr) {
      table_bytes = in_window + hs;
    } else {
      table.resize(count * ps);
      SAS_TRY(file.read_exact_at(page_start + hs, table.data(), table.size()));
      table_bytes = table.data();
    }

    struct Pointer {
      std::uint64_t offset, length;
      std::uint8_t compression;
      bool compressed_data;
    };
    auto pointer_at = [&](std::uint64_t k) {
      const std::uint8_t* p = table_bytes + k * ps;
      Pointer ptr;
      if (h.is_64_bit) {
        ptr.offset = e.u64(p);
        ptr.length = e.u64(p + 8);
        ptr.compression = p[16];
        ptr.compressed_data = p[17] != 0;
      } else {
        ptr.offset = e.u32(p);
        ptr.length = e.u32(p + 4);
        ptr.compression = p[8];
        ptr.compressed_data = p[9] != 0;
      }
      return ptr;
    };
    std::uint64_t plain_sum = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
      const Pointer ptr = pointer_at(k);
      if (ptr.length != 0 && ptr.compression == 0) {
        plain_sum = ptr.length > UINT64_MAX - plain_sum ? UINT64_MAX : plain_sum + ptr.length;
      }
    }
    const bool whole_page = h.page_size <= 32768 || plain_sum >= h.page_size / 2;
    const std::uint8_t* page_bytes = in_window;
    if (whole_page && page_bytes == nullptr) {
      page.resize(h.page_size);
      SAS_TRY(file.read_exact_at(page_start, page.data(), page.size()));
      page_bytes = page.data();
    }
    for (std::uint64_t k = 0; k < count; ++k) {
      const Pointer ptr = pointer_at(k);
      if (ptr.length == 0 || ptr.compression != 0) continue;
      std::uint64_t end;
      const bool overflow = __builtin_add_overflow(ptr.offset, ptr.length, &end);
      if (overflow || end > h.page_size) {
        if (ptr.compressed_data) continue;
        if (overflow)
          return sas_fail(header_corrupted(fmt::format(
              "subheader pointer exceeds page bounds (offset={}, length={}, page_len={}, overflow)", ptr.offset,
              ptr.length, h.page_size)));
        return sas_fail(header_corrupted(
            fmt::format("subheader pointer exceeds page bounds (offset={}, length={}, page_len={}, compressed_data={})",
                        ptr.offset, ptr.length, h.page_size, false)));
      }
      std::span<const std::uint8_t> bytes;
      if (whole_page) {
        bytes = std::span<const std::uint8_t>(page_bytes + ptr.offset, ptr.length);
      } else {
        one.resize(ptr.length);
        SAS_TRY(file.read_exact_at(page_start + ptr.offset, one.data(), one.size()));
        bytes = one;
      }
      if (bytes.size() < h.integer_width) continue;
      std::uint32_t signature = e.u32(bytes.data());
      if (h.is_64_bit && h.big_endian && signature == 0xFFFFFFFFu) signature = e.u32(bytes.data() + 4);
      SAS_TRY(b.dispatch(bytes, signature));
    }
  }
  return {};
}

}  // namespace

std::string_view compression_name(Compression c) {
  switch (c) {
    case Compression::None: return "None";
    case Compression::Row: return "Row";
    case Compression::Binary: return "Binary";
  }
  return "None";
}

ColumnClass classify_format(ColumnClass current, std::string_view format_name) {
  if (current == ColumnClass::Character) return current;
  std::string_view f = trim_unicode_whitespace(format_name);
  while (!f.empty() && f.front() == '.') f.remove_prefix(1);
  while (!f.empty() && f.back() == '.') f.remove_suffix(1);
  if (f.empty()) return current;
  std::string u(f);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const std::string_view F = u;
  const std::size_t n = F.size();
  auto contains = [&](std::string_view x) { return F.find(x) != std::string_view::npos; };
  if (contains("DATETIME")) return ColumnClass::DateTime;
  if (n >= 2 && (F.starts_with("DT") || F.ends_with("DT"))) return ColumnClass::DateTime;
  if (n >= 7 && (F.starts_with("E8601DT") || F.starts_with("B8601DT"))) return ColumnClass::DateTime;
  if (contains("TIME")) return ColumnClass::Time;
  if (n >= 2 && F.ends_with("TM")) return ColumnClass::Time;
  if (n >= 7 && F.starts_with("E8601TM")) return ColumnClass::Time;
  if (n >= 4 && F.starts_with("HHMM")) return ColumnClass::Time;
  if (contains("DATE") || contains("YY") || contains("MON") || contains("WEEK") || contains("YEAR") ||
      contains("MINGUO"))
    return ColumnClass::Date;
  if (n >= 2 && F.ends_with("DA")) return ColumnClass::Date;
  if (n >= 7 && (F.starts_with("E8601DA") || F.starts_with("B8601DA"))) return ColumnClass::Date;
  return current;
}

SasResult<std::optional<std::string>> TextStore::resolve(const TextRef& ref, TextDecoder& decoder) const {
  if (ref.length == 0) return std::optional<std::string>();
  const auto where = ErrorLocation::column(ref.block);
  if (ref.block >= blocks.size())
    return sas_fail(SasError::corrupted("text reference points outside blob storage", where));
  const std::uint32_t end = static_cast<std::uint32_t>(ref.offset) + ref.length;
  if (end > 65535) return sas_fail(SasError::corrupted("text reference overflow", where));
  const auto& block = blocks[ref.block];
  if (block.size() < end) return sas_fail(SasError::corrupted("text reference exceeds blob length", where));
  const std::uint8_t* p = block.data() + ref.offset;
  std::string out;
  if (decoder.decode(p, ref.length, out)) {
    out.clear();
    append_utf8_lossy(p, ref.length, out);
  }
  return std::optional<std::string>(std::move(out));
}

SasStatus SasReader::scan_special_missing_values() { return {}; }

SasResult<SasReader> SasReader::open(const std::string& path, ReaderOptions options) {
  SasReader r;
  r.path = path;
  r.on_warning = std::move(options.on_warning);
  r.file = SAS_TRY(FileHandle::open(path));
  const FileHandle& f = r.file;
  SasHeader& h = r.header;

  std::uint8_t head[164];
  SAS_TRY(f.read_exact_at(0, head, sizeof head));
  if (std::memcmp(head, kMagic, 32) != 0) {
    std::uint8_t alt[32];
    std::memcpy(alt, kMagic, 32);
    alt[15] = 0x63;
    if (std::memcmp(head, alt, 32) != 0) return sas_fail(header_corrupted("unrecognized SAS magic number"));
  }
  if (head[37] == 1) {
    h.big_endian = false;
  } else if (head[37] == 0) {
    h.big_endian = true;
  } else {
    return sas_fail(header_corrupted("unsupported endian flag in header"));
  }
  const Endian e{h.big_endian};
  h.header_padding = head[35] == '3' ? 4 : 0;
  h.is_64_bit = head[32] == '3';
  const std::uint32_t a = h.is_64_bit ? 4 : 0;
  std::uint64_t pos = 164 + h.header_padding;

  std::uint8_t stamps[32];
  SAS_TRY(f.read_exact_at(pos, stamps, 32));
  pos += 32;
  convert_time_stamp(e.f64(stamps), e.f64(stamps + 16), h.created_at_seconds, h.created_at_nanos);
  convert_time_stamp(e.f64(stamps + 8), e.f64(stamps + 24), h.modified_at_seconds, h.modified_at_nanos);

  auto read_size = [&](const char* error) -> SasResult<std::uint32_t> {
    std::uint8_t b[4];
    SAS_TRY(f.read_exact_at(pos, b, 4));
    pos += 4;
    const std::uint32_t v = e.u32(b);
    if (in_size_range(v)) return v;
    const std::uint32_t swapped = __builtin_bswap32(v);
    if (in_size_range(swapped)) return swapped;
    return sas_fail(header_corrupted(error));
  };
  h.header_length = SAS_TRY(read_size("header size outside expected range"));
  h.page_size = SAS_TRY(read_size("page size outside expected range"));

  {
    std::uint8_t b[8];
    const std::size_t width = h.is_64_bit ? 8 : 4;
    SAS_TRY(f.read_exact_at(pos, b, width));
    pos += width;
    constexpr std::uint64_t kMaxPages = 16777216;
    const std::uint64_t v = h.is_64_bit ? e.u64(b) : e.u32(b);
    if (v <= kMaxPages) {
      h.page_count = v;
    } else if (h.is_64_bit && (v & 0xFFFFFFFFull) >= 1 && (v & 0xFFFFFFFFull) <= kMaxPages) {
      h.page_count = v & 0xFFFFFFFFull;
    } else {
      const std::uint64_t swapped = h.is_64_bit ? __builtin_bswap64(v) : __builtin_bswap32(static_cast<std::uint32_t>(v));
      if (swapped >= 1 && swapped <= kMaxPages) {
        h.page_count = swapped;
      } else {
        return sas_fail(header_corrupted("page count outside expected range"));
      }
    }
  }
  pos += 8;
  (void)a;
  std::uint8_t release_block[120];
  SAS_TRY(f.read_exact_at(pos, release_block, sizeof release_block));
  const auto release_text = trimmed_header_text(release_block, 8);
  if (!release_text) return sas_fail(header_corrupted("missing release string"));
  h.release = SAS_TRY(parse_release(*release_text));

  h.encoding_code = head[70];
  const EncodingCode* code = nullptr;
  for (const auto& c : kEncodingCodes) {
    if (c.code == head[70]) {
      code = &c;
      break;
    }
  }
  if (code == nullptr) return sas_fail(SasError::unsupported(fmt::format("character set code {}", head[70])));
  h.encoding_name = code->name;
  h.dataset_name = trimmed_header_text(head + 92, 32);

  h.integer_width = h.is_64_bit ? 8 : 4;
  h.page_header_size = h.is_64_bit ? 40 : 24;
  h.subheader_pointer_size = h.is_64_bit ? 24 : 12;

  MetadataBuilder b;
  b.is_64_bit = h.is_64_bit;
  b.e = e;
  b.w = h.integer_width;
  b.text_store.encoding = resolve_encoding(h.encoding_name);
  SAS_TRY(walk_metadata_pages(f, h, b, r.on_warning));

  if (!b.column_count) return sas_fail(SasError::invalid_metadata("column count not found in SAS metadata"));
  if (!b.row_size) return sas_fail(SasError::invalid_metadata("row size subheader missing from SAS metadata"));
  const std::uint32_t column_count = *b.column_count;
  for (std::size_t n = 0; n < std::min<std::size_t>(column_count, b.entries.size()); ++n) b.entries[n].index = static_cast<std::uint32_t>(n);

  TextDecoder decoder(b.text_store.encoding);
  // Label and compression.
  {
    auto label = SAS_TRY(b.text_store.resolve(b.row_size->label, decoder));
    if (label) {
      const std::string_view t = trim_unicode_whitespace_end(*label);
      if (!t.empty()) r.dataset_label = std::string(t);
    }
    auto comp = SAS_TRY(b.text_store.resolve(b.row_size->compression, decoder));
    r.compression = Compression::None;
    if (comp) {
      const std::string_view t = trim_unicode_whitespace(*comp);
      if (t == "SASYZCR2") r.compression = Compression::Binary;
      if (t == "SASYZCRL") r.compression = Compression::Row;
    }
  }
  // Format classes.
  for (ColumnEntry& entry : b.entries) {
    auto fmt_text = b.text_store.resolve(entry.format, decoder);
    if (!fmt_text || !*fmt_text) continue;
    entry.column_class = classify_format(entry.column_class, **fmt_text);
  }
  if (b.entries.size() > column_count) b.entries.resize(column_count);
  const std::size_t usable = std::min<std::size_t>(b.entries.size(), column_count);
  r.columns.reserve(usable);
  for (std::uint32_t i = 0; i < column_count; ++i) {
    if (i == usable) return sas_fail(SasError::invalid_metadata(fmt::format("missing column info for index {}", i)));
    const ColumnEntry& entry = b.entries[i];
    auto name = SAS_TRY(b.text_store.resolve(entry.name, decoder));
    auto label = SAS_TRY(b.text_store.resolve(entry.label, decoder));
    auto format = SAS_TRY(b.text_store.resolve(entry.format, decoder));
    SasColumn col;
    col.name = name ? std::move(*name) : std::string();
    col.label = std::move(label);
    if (format) col.format = ColumnFormat{std::move(*format), entry.format_width, entry.format_decimals};
    col.width = entry.width;
    col.index = entry.index;
    col.is_character = entry.column_class == ColumnClass::Character;
    r.columns.push_back(std::move(col));
  }

  r.row_count = b.row_size->row_count;
  r.row_length = static_cast<std::uint32_t>(b.row_size->row_length);
  r.mix_page_row_count = b.row_size->mix_page_row_count;
  r.entries = std::move(b.entries);
  r.text_store = std::move(b.text_store);
  r.column_list = std::move(b.column_list);
  SAS_TRY(f.seek(0));
  r.profile_pending = false;
  return r;
}

}  // namespace korvane::sas7bdat
