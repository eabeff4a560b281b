// Text handling of the SAS7BDAT reader: UTF-8 checks and lossy conversion,
// Unicode white-space trimming, character-encoding labels and decoders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct UConverter;

namespace korvane::sas7bdat {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(const std::uint8_t* data, std::size_t size);
inline bool is_valid_utf8(std::string_view s) {
  return is_valid_utf8(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Appends the bytes as UTF-8 to `out`, each maximal ill-formed subsequence
// replaced by U+FFFD. Returns true when something was replaced.
bool append_utf8_lossy(const std::uint8_t* data, std::size_t size, std::string& out);

// Unicode White_Space trimmed from both ends (or only the end) of UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view s);
std::string_view trim_unicode_whitespace_end(std::string_view s);

// Header text rule: trailing 0x00/0x20 dropped, the rest read as UTF-8 (U+FFFD
// for invalid sequences), Unicode white space trimmed; nothing left: absent.
std::optional<std::string> trimmed_header_text(const std::uint8_t* data, std::size_t size);

// A character encoding of the WHATWG Encoding Standard.
struct Encoding {
  std::string_view name;      // the standard's name, e.g. "windows-1252"
  const char* icu_name;       // converter name used for decoding
  bool is_utf8 = false;
  bool is_replacement = false;  // decodes every non-empty input to one U+FFFD
  friend bool operator==(const Encoding& a, const Encoding& b) { return a.name == b.name; }
};

// Looks a label up (ASCII case-insensitive, surrounding ASCII white space ignored).
std::optional<Encoding> encoding_for_label(std::string_view label);

// The data set's encoding from its character-set name: label lookup, then the
// lower-cased name with '_' as '-', then the Mac code-page names; UTF-8 otherwise.
Encoding resolve_encoding(std::optional<std::string_view> name);

// Decodes bytes of one encoding into UTF-8. Holds its own converter, opened on
// first use; converters are not thread-safe, so every iterator or worker owns
// its own decoder.
class TextDecoder {
 public:
  explicit TextDecoder(Encoding encoding);
  ~TextDecoder();
  TextDecoder(const TextDecoder&) = delete;
  TextDecoder& operator=(const TextDecoder&) = delete;

  const Encoding& encoding() const { return encoding_; }

  // Replaces `out` with the decoded text; malformed sequences become U+FFFD.
  // Returns true when a replacement happened.
  bool decode(const std::uint8_t* data, std::size_t size, std::string& out);

 private:
  Encoding encoding_;
  UConverter* converter_ = nullptr;
  bool open_failed_ = false;
  bool malformed_ = false;
  std::vector<char16_t> utf16_;
};

}  // namespace korvane::sas7bdat
