/*
 * Turns raw bytes into well-formed UTF-8 and selects the encoding used to read them. Validation
 * and lossy copying share check_sequence, so they agree on where an ill-formed sequence starts and
 * how far it reaches. A character-set name goes through resolve_encoding to an entry of the static
 * label table, and that entry configures a TextDecoder. The decoder copies UTF-8 input directly
 * and sends other encodings through an ICU converter into a UTF-16 buffer, then to UTF-8. When ICU
 * fails, it falls back to reading the bytes as UTF-8.
 */
#include "sas7bdat/text.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>

namespace korvane::sas7bdat {

namespace {

// Valid range of the second byte for a lead byte, per the UTF-8 table of Unicode.
inline bool second_byte_ok(std::uint8_t lead, std::uint8_t b) {
  // The narrowed ranges reject what a plain continuation test would accept: overlong forms after
  // E0 and F0, surrogates after ED, and values above U+10FFFF after F4. For example, E0 9F BF
  // would decode to U+07FF, which fits in two bytes.
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
  }
}

// Returns 0 for bytes that cannot start a sequence: the continuation bytes 80 to BF, C0 and C1,
// which could only begin overlong forms, and F5 to FF, which would exceed U+10FFFF.
inline int sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

inline bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed sequence at p (0 when ill-formed), and in `bad`
// the length of the maximal ill-formed subpart to replace otherwise.
inline int check_sequence(const std::uint8_t* p, std::size_t avail, std::size_t& bad) {
  const std::uint8_t lead = p[0];
  const int len = sequence_length(lead);
  if (len == 0) { bad = 1; return 0; }
  if (len == 1) return 1;
  // Only the lead byte is given up here, because the second byte may itself start a valid
  // sequence. ED A0 80 therefore becomes three replacements, one for each byte.
  if (avail < 2 || !second_byte_ok(lead, p[1])) { bad = 1; return 0; }
  for (int k = 2; k < len; ++k) {
    // The k bytes already accepted form one ill-formed unit, and the byte at k is examined again
    // by the caller. E2 82 41 fails at k = 2, so E2 82 becomes one U+FFFD and 41 survives as "A".
    if (static_cast<std::size_t>(k) >= avail || !is_continuation(p[k])) { bad = static_cast<std::size_t>(k); return 0; }
  }
  return len;
}

const char kReplacement[] = "\xEF\xBF\xBD";

// Decodes one UTF-8 code point of well-formed text.
inline char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<std::uint8_t>(s[i]);
  if (b < 0x80) { ++i; return b; }
  int len = sequence_length(b);
  // Advancing one byte even for a stray or cut-off lead keeps callers moving forward and avoids
  // reading past the end.
  if (len == 0 || i + len > s.size()) { ++i; return 0xFFFD; }
  // The shift leaves just the payload bits of the lead: 1F for two bytes, 0F for three, 07 for
  // four. For C2 A0 this gives 2, and the loop then makes 2 * 64 + 32 = U+00A0.
  char32_t cp = b & (0x7F >> len);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// U+FFFD is not in this set, so a broken sequence that next_code_point reports that way ends a
// trim instead of being removed.
inline bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // Skip ASCII eight bytes at a time.
    while (i + 8 <= n) {
      // memcpy permits the eight-byte load at any alignment. The mask tests the top bit of every
      // byte, so the byte order of the machine does not matter.
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    // The eight-byte loop can end exactly at n, and p[i] would then lie outside the input.
    if (i >= n) break;
    if (p[i] < 0x80) { ++i; continue; }
    std::size_t bad = 0;
    const int len = check_sequence(p + i, n - i, bad);
    if (len == 0) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

// Well-formed bytes are not copied one by one: `run` marks where the uncopied stretch begins, and
// it is flushed when an ill-formed part turns up. For "a", FF, "b" this appends "a", then U+FFFD,
// sets run to 2, and leaves "b" for the final append. Existing content of `out` is kept, so a
// caller wanting only this text must clear it first.
bool append_utf8_lossy(const std::uint8_t* p, std::size_t n, std::string& out) {
  bool replaced = false;
  std::size_t i = 0;
  std::size_t run = 0;  // start of the pending well-formed run
  while (i < n) {
    if (p[i] < 0x80) { ++i; continue; }
    std::size_t bad = 0;
    const int len = check_sequence(p + i, n - i, bad);
    if (len > 0) { i += static_cast<std::size_t>(len); continue; }
    out.append(reinterpret_cast<const char*>(p + run), i - run);
    out.append(kReplacement, 3);
    replaced = true;
    i += bad;
    run = i;
  }
  // Flushes the last stretch; it is empty when the input ended with a replaced part.
  out.append(reinterpret_cast<const char*>(p + run), n - run);
  return replaced;
}

// Works backwards by whole code points, since cutting at a single byte could split one. With "x"
// C2 A0, start steps back from 2 to 1, U+00A0 is recognised, and end becomes 1. The result is a
// view into the caller's bytes and must not outlive them.
std::string_view trim_unicode_whitespace_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Find the start of the last code point.
    std::size_t start = end - 1;
    while (start > 0 && is_continuation(static_cast<std::uint8_t>(s[start]))) --start;
    std::size_t j = start;
    const char32_t c = next_code_point(s, j);
    if (!is_unicode_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    const char32_t c = next_code_point(s, j);
    if (!is_unicode_space(c)) break;
    i = j;
  }
  // For text that is all white space, i equals the size here; substr then yields an empty view,
  // which the end trim returns unchanged.
  return trim_unicode_whitespace_end(s.substr(i));
}

std::optional<std::string> trimmed_header_text(const std::uint8_t* data, std::size_t size) {
  while (size > 0 && (data[size - 1] == 0x00 || data[size - 1] == 0x20)) --size;
  // Padding is removed as bytes before decoding; a NUL with other text after it is kept.
  if (size == 0) return std::nullopt;
  std::string text;
  append_utf8_lossy(data, size, text);
  const std::string_view t = trim_unicode_whitespace(text);
  if (t.empty()) return std::nullopt;
  // The view points into the local `text`, so the result has to be a copy.
  return std::string(t);
}

// ---------------------------------------------------------------------------
// Encoding labels

namespace {

// Pairs an encoding with the labels that select it. Labels must be lower case and separated by
// single spaces, because the lookup compares a lower-cased key with whole tokens.
struct EncodingLabels {
  Encoding encoding;
  const char* labels;  // space separated, lower case
};

// The first string of an entry is its identity, which operator== compares; the second is the name
// passed to ucnv_open. They may differ: GBK is decoded by the gb18030 converter and EUC-KR by
// windows-949. The labels iso-8859-1, latin1 and us-ascii select windows-1252. The search runs
// from the top, so a label listed twice would resolve to the earlier entry.
const EncodingLabels kEncodings[] = {
    {{"UTF-8", "UTF-8", true, false}, "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {{"IBM866", "ibm-866", false, false}, "866 cp866 csibm866 ibm866"},
    {{"ISO-8859-2", "ISO-8859-2", false, false},
     "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {{"ISO-8859-3", "ISO-8859-3", false, false},
     "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {{"ISO-8859-4", "ISO-8859-4", false, false},
     "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {{"ISO-8859-5", "ISO-8859-5", false, false},
     "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"},
    {{"ISO-8859-6", "ISO-8859-6", false, false},
     "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e iso-8859-6-i "
     "iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {{"ISO-8859-7", "ISO-8859-7", false, false},
     "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 iso_8859-7 "
     "iso_8859-7:1987 sun_eu_greek"},
    {{"ISO-8859-8", "ISO-8859-8", false, false},
     "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 iso_8859-8 "
     "iso_8859-8:1988 visual"},
    {{"ISO-8859-8-I", "ISO-8859-8", false, false}, "csiso88598i iso-8859-8-i logical"},
    {{"ISO-8859-10", "ISO-8859-10", false, false},
     "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {{"ISO-8859-13", "ISO-8859-13", false, false}, "iso-8859-13 iso8859-13 iso885913"},
    {{"ISO-8859-14", "ISO-8859-14", false, false}, "iso-8859-14 iso8859-14 iso885914"},
    {{"ISO-8859-15", "ISO-8859-15", false, false}, "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {{"ISO-8859-16", "ISO-8859-16", false, false}, "iso-8859-16"},
    {{"KOI8-R", "KOI8-R", false, false}, "cskoi8r koi koi8 koi8-r koi8_r"},
    {{"KOI8-U", "KOI8-U", false, false}, "koi8-ru koi8-u"},
    {{"macintosh", "macintosh", false, false}, "csmacintosh mac macintosh x-mac-roman"},
    {{"windows-874", "windows-874", false, false}, "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {{"windows-1250", "windows-1250", false, false}, "cp1250 windows-1250 x-cp1250"},
    {{"windows-1251", "windows-1251", false, false}, "cp1251 windows-1251 x-cp1251"},
    {{"windows-1252", "windows-1252", false, false},
     "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 iso_8859-1 "
     "iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {{"windows-1253", "windows-1253", false, false}, "cp1253 windows-1253 x-cp1253"},
    {{"windows-1254", "windows-1254", false, false},
     "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 latin5 "
     "windows-1254 x-cp1254"},
    {{"windows-1255", "windows-1255", false, false}, "cp1255 windows-1255 x-cp1255"},
    {{"windows-1256", "windows-1256", false, false}, "cp1256 windows-1256 x-cp1256"},
    {{"windows-1257", "windows-1257", false, false}, "cp1257 windows-1257 x-cp1257"},
    {{"windows-1258", "windows-1258", false, false}, "cp1258 windows-1258 x-cp1258"},
    {{"x-mac-cyrillic", "x-mac-cyrillic", false, false}, "x-mac-cyrillic x-mac-ukrainian"},
    {{"GBK", "gb18030", false, false},
     "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {{"gb18030", "gb18030", false, false}, "gb18030"},
    {{"Big5", "Big5-HKSCS", false, false}, "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {{"EUC-JP", "EUC-JP", false, false}, "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {{"ISO-2022-JP", "ISO-2022-JP", false, false}, "csiso2022jp iso-2022-jp"},
    {{"Shift_JIS", "windows-31j", false, false},
     "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {{"EUC-KR", "windows-949", false, false},
     "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 ksc_5601 windows-949"},
    {{"replacement", "", false, true}, "csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement"},
    {{"UTF-16BE", "UTF-16BE", false, false}, "unicodefffe utf-16be"},
    {{"UTF-16LE", "UTF-16LE", false, false},
     "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
    {{"x-user-defined", "ISO-8859-1", false, false}, "x-user-defined"},
};

// Changes only A to Z, so the result does not depend on the locale and bytes of multi-byte
// characters stay intact.
std::string ascii_lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::optional<Encoding> encoding_for_label(std::string_view label) {
  while (!label.empty() && is_ascii_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_space(label.back())) label.remove_suffix(1);
  if (label.empty()) return std::nullopt;
  const std::string key = ascii_lower(label);
  for (const auto& e : kEncodings) {
    std::string_view labels = e.labels;
    while (!labels.empty()) {
      const std::size_t sp = labels.find(' ');
      const std::string_view one = labels.substr(0, sp);
      if (one == key) return e.encoding;
      // The last label has no space after it; substr has already taken the whole remainder, so the
      // search moves to the next entry.
      if (sp == std::string_view::npos) break;
      labels.remove_prefix(sp + 1);
    }
  }
  return std::nullopt;
}

Encoding resolve_encoding(std::optional<std::string_view> name) {
  // Dereferencing without a check relies on the table keeping its "utf-8" label.
  const Encoding utf8 = *encoding_for_label("utf-8");
  if (!name) return utf8;
  // This trim also removes Unicode spaces such as U+00A0, which the ASCII trim in
  // encoding_for_label would leave in place.
  const std::string_view trimmed = trim_unicode_whitespace(*name);
  if (trimmed.empty()) return utf8;
  if (auto e = encoding_for_label(trimmed)) return *e;
  const std::string lower = ascii_lower(trimmed);
  if (auto e = encoding_for_label(lower)) return *e;
  std::string dashed = lower;
  // Dashes are tried only after the name as given, because some labels exist only with
  // underscores, such as ms_kanji and elot_928. "UTF_8" fails the earlier lookups and matches here
  // as "utf-8".
  std::replace(dashed.begin(), dashed.end(), '_', '-');
  if (auto e = encoding_for_label(dashed)) return *e;
  static const std::pair<const char*, const char*> kMac[] = {
      {"macroman", "macintosh"},          {"maccyrillic", "x-mac-cyrillic"}, {"macukraine", "x-mac-ukrainian"},
      {"macgreek", "x-mac-greek"},        {"macarabic", "x-mac-arabic"},     {"machebrew", "x-mac-hebrew"},
      {"macthai", "x-mac-thai"},          {"macturkish", "x-mac-turkish"},   {"maciceland", "x-mac-icelandic"},
      {"macromania", "x-mac-romanian"},   {"maccroatian", "x-mac-croatian"},
  };
  // The mapped label passes through the table again: "MacUkraine" becomes x-mac-ukrainian, which
  // selects x-mac-cyrillic. A label without an entry leads to the UTF-8 default.
  for (const auto& [mac, label] : kMac) {
    if (lower == mac) {
      if (auto e = encoding_for_label(label)) return *e;
      break;
    }
  }
  return utf8;
}

// ---------------------------------------------------------------------------
// Decoder

namespace {

void flag_and_replace(const void* context, UConverterToUnicodeArgs* args, const char*, int32_t,
                      UConverterCallbackReason reason, UErrorCode* err) {
  // ICU also calls this for events such as a converter reset. Without the filter, the ucnv_reset
  // in decode would set the flag and clean text would be reported as malformed.
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  *static_cast<bool*>(const_cast<void*>(context)) = true;
  *err = U_ZERO_ERROR;
  // With the error code cleared, ICU carries on after the bad sequence, and this character takes
  // its place in the output.
  const UChar replacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

}  // namespace

TextDecoder::TextDecoder(Encoding encoding) : encoding_(encoding) {}

TextDecoder::~TextDecoder() {
  // Copying is deleted, so the converter has one owner and is closed once.
  if (converter_ != nullptr) ucnv_close(converter_);
}

bool TextDecoder::decode(const std::uint8_t* data, std::size_t size, std::string& out) {
  out.clear();
  if (size == 0) return false;
  if (encoding_.is_replacement) {
    out.assign(kReplacement, 3);
    return true;
  }
  if (encoding_.is_utf8) return append_utf8_lossy(data, size, out);
  // open_failed_ limits a failing open to one attempt; later calls go straight to the UTF-8
  // fallback below.
  if (converter_ == nullptr && !open_failed_) {
    UErrorCode status = U_ZERO_ERROR;
    converter_ = ucnv_open(encoding_.icu_name, &status);
    if (U_FAILURE(status) || converter_ == nullptr) {
      converter_ = nullptr;
      open_failed_ = true;
    } else {
      status = U_ZERO_ERROR;
      // ICU keeps the address of malformed_, so the decoder has to stay at the same place in
      // memory while the converter is open.
      ucnv_setToUCallBack(converter_, flag_and_replace, &malformed_, nullptr, nullptr, &status);
    }
  }
  if (converter_ == nullptr) return append_utf8_lossy(data, size, out);
  malformed_ = false;
  // Starts each value from the initial state, so a shift state in an encoding such as ISO-2022-JP
  // does not carry over from the previous value.
  ucnv_reset(converter_);
  // Room for two UTF-16 units per input byte plus four, so 5 bytes get 14 units. Output that does
  // not fit gives a failure status and takes the fallback.
  utf16_.resize(size * 2 + 4);
  UErrorCode status = U_ZERO_ERROR;
  const int32_t units = ucnv_toUChars(converter_, reinterpret_cast<UChar*>(utf16_.data()),
                                      static_cast<int32_t>(utf16_.size()), reinterpret_cast<const char*>(data),
                                      static_cast<int32_t>(size), &status);
  // The bytes were not read in their own encoding, so the result counts as replaced even if they
  // happen to be valid UTF-8. The append still runs, being the left operand.
  if (U_FAILURE(status)) return append_utf8_lossy(data, size, out) || true;
  // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its two
  // units. Ten units reserve 34 bytes.
  out.resize(static_cast<std::size_t>(units) * 3 + 4);
  int32_t written = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written,
                     reinterpret_cast<const UChar*>(utf16_.data()), units, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) {
    // `out` has been resized as a buffer by now, and append_utf8_lossy would add after that
    // content.
    out.clear();
    append_utf8_lossy(data, size, out);
    return true;
  }
  out.resize(static_cast<std::size_t>(written));
  return malformed_;
}

}  // namespace korvane::sas7bdat
