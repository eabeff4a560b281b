// A text held in place up to 23 bytes and on the heap beyond. Register keys
// such as RECNUM and the LPR3 contact ids are 16 to 20 digits: a few bytes
// more than std::string holds without an allocation of its own, and a
// patient-register load holds millions of them in its records. ShortText
// keeps them in the record itself, in 24 bytes. OptionalShortText is the
// same 24 bytes with a state for "no value", for the many optional codes of
// the patient-register records (std::optional<std::string> takes 40).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace korvane::registers {

class ShortText {
 public:
  static constexpr std::size_t kInline = 23;

  ShortText() noexcept { set_empty(); }
  ShortText(std::string_view text) { assign(text); }  // NOLINT: reads as a text
  ShortText(const std::string& text) : ShortText(std::string_view(text)) {}  // NOLINT
  ShortText(const char* text) : ShortText(std::string_view(text)) {}  // NOLINT
  ShortText(const ShortText& other) {
    if (other.on_heap()) {
      assign(other.view());
    } else {
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    }
  }
  ShortText(ShortText&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.set_empty();
  }
  ShortText& operator=(const ShortText& other) {
    if (this != &other) *this = ShortText(other);
    return *this;
  }
  ShortText& operator=(ShortText&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
      other.set_empty();
    }
    return *this;
  }
  ShortText& operator=(std::string_view text) { return *this = ShortText(text); }
  ShortText& operator=(const std::string& text) { return *this = ShortText(text); }
  ShortText& operator=(const char* text) { return *this = ShortText(text); }
  ~ShortText() { release(); }

  const char* data() const noexcept { return on_heap() ? heap_pointer() : bytes_; }
  std::size_t size() const noexcept { return on_heap() ? heap_size() : static_cast<std::uint8_t>(bytes_[kInline]); }
  bool empty() const noexcept { return size() == 0; }
  std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: reads as a text
  std::string str() const { return std::string(view()); }
  int compare(std::string_view other) const noexcept { return view().compare(other); }

  friend bool operator==(const ShortText& a, const ShortText& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const ShortText& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const ShortText& a, const std::string& b) noexcept { return a.view() == b; }
  friend bool operator==(const ShortText& a, const char* b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const ShortText& a, const ShortText& b) noexcept {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const ShortText& a, std::string_view b) noexcept { return a.view() <=> b; }
  friend std::strong_ordering operator<=>(const ShortText& a, const std::string& b) noexcept {
    return a.view() <=> std::string_view(b);
  }
  friend std::ostream& operator<<(std::ostream& out, const ShortText& text) { return out << text.view(); }

 private:
  friend class OptionalShortText;

  // The last byte tells the forms apart: the length of a text held in place,
  // kHeap, or kAbsent (only ever seen through OptionalShortText). On the heap
  // the first bytes hold the pointer and the length.
  static constexpr char kHeap = static_cast<char>(0xFF);
  static constexpr char kAbsent = static_cast<char>(0xFE);

  bool absent() const noexcept { return bytes_[kInline] == kAbsent; }
  void set_absent() noexcept {
    release();
    bytes_[0] = 0;
    bytes_[kInline] = kAbsent;
  }

  bool on_heap() const noexcept { return bytes_[kInline] == kHeap; }
  const char* heap_pointer() const noexcept {
    const char* p;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  std::size_t heap_size() const noexcept {
    std::size_t n;
    std::memcpy(&n, bytes_ + sizeof(char*), sizeof n);
    return n;
  }
  void set_empty() noexcept {
    bytes_[0] = 0;
    bytes_[kInline] = 0;
  }
  void assign(std::string_view text) {
    if (text.size() <= kInline) {
      if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
      bytes_[kInline] = static_cast<char>(text.size());
      return;
    }
    char* p = new char[text.size()];
    std::memcpy(p, text.data(), text.size());
    const std::size_t n = text.size();
    std::memcpy(bytes_, &p, sizeof p);
    std::memcpy(bytes_ + sizeof p, &n, sizeof n);
    bytes_[kInline] = kHeap;
  }
  void release() noexcept {
    if (on_heap()) delete[] heap_pointer();
  }

  alignas(8) char bytes_[kInline + 1];
};

static_assert(sizeof(ShortText) == 24);

// An optional text in ShortText's 24 bytes, read as std::optional<ShortText>
// is: `*` and `->` give the text, and a text with no value is none.
class OptionalShortText {
 public:
  OptionalShortText() noexcept { text_.set_absent(); }
  OptionalShortText(std::nullopt_t) noexcept : OptionalShortText() {}  // NOLINT
  OptionalShortText(std::string_view text) : text_(text) {}           // NOLINT
  OptionalShortText(const std::string& text) : text_(text) {}         // NOLINT
  OptionalShortText(const char* text) : text_(text) {}                // NOLINT
  OptionalShortText(const ShortText& text) : text_(text) {}           // NOLINT
  OptionalShortText(const std::optional<std::string>& text) {        // NOLINT
    if (text) {
      text_ = ShortText(*text);
    } else {
      text_.set_absent();
    }
  }
  OptionalShortText(const OptionalShortText&) = default;
  OptionalShortText(OptionalShortText&& other) noexcept : text_(std::move(other.text_)) { other.text_.set_absent(); }
  OptionalShortText& operator=(const OptionalShortText&) = default;
  OptionalShortText& operator=(OptionalShortText&& other) noexcept {
    if (this != &other) {
      text_ = std::move(other.text_);
      other.text_.set_absent();
    }
    return *this;
  }
  OptionalShortText& operator=(std::nullopt_t) noexcept {
    reset();
    return *this;
  }
  OptionalShortText& operator=(std::string_view text) { return *this = OptionalShortText(text); }
  OptionalShortText& operator=(const std::string& text) { return *this = OptionalShortText(text); }
  OptionalShortText& operator=(const char* text) { return *this = OptionalShortText(text); }
  OptionalShortText& operator=(const ShortText& text) { return *this = OptionalShortText(text); }
  OptionalShortText& operator=(const std::optional<std::string>& text) { return *this = OptionalShortText(text); }

  bool has_value() const noexcept { return !text_.absent(); }
  explicit operator bool() const noexcept { return has_value(); }
  const ShortText& operator*() const noexcept { return text_; }
  const ShortText* operator->() const noexcept { return &text_; }
  const ShortText& value() const {
    if (!has_value()) throw std::bad_optional_access();
    return text_;
  }
  std::string value_or(std::string_view fallback) const {
    return has_value() ? text_.str() : std::string(fallback);
  }
  // The text as a view, or none.
  std::optional<std::string_view> view() const noexcept {
    if (!has_value()) return std::nullopt;
    return text_.view();
  }
  void reset() noexcept { text_.set_absent(); }
  const ShortText& emplace(std::string_view text = {}) {
    *this = text;
    return text_;
  }

  friend bool operator==(const OptionalShortText& a, const OptionalShortText& b) noexcept {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || a.text_ == b.text_;
  }
  friend bool operator==(const OptionalShortText& a, std::nullopt_t) noexcept { return !a.has_value(); }
  friend bool operator==(const OptionalShortText& a, std::string_view b) noexcept {
    return a.has_value() && a.text_.view() == b;
  }
  friend bool operator==(const OptionalShortText& a, const std::string& b) noexcept {
    return a == std::string_view(b);
  }
  friend bool operator==(const OptionalShortText& a, const char* b) noexcept { return a == std::string_view(b); }
  friend bool operator==(const OptionalShortText& a, const std::optional<std::string>& b) noexcept {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || a.text_.view() == *b;
  }
  friend std::ostream& operator<<(std::ostream& out, const OptionalShortText& text) {
    if (!text.has_value()) return out << "(none)";
    return out << text.text_.view();
  }

 private:
  ShortText text_;
};

static_assert(sizeof(OptionalShortText) == 24);

}  // namespace korvane::registers
