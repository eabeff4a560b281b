#include "runtime/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "runtime/logging_internal.h"
#include "runtime/text.h"

namespace korvane::progress {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::u32string_view kTicks = U"⠁⠁⠉⠙⠚⠒⠂⠂⠒⠲⠴⠤⠄⠄⠤⠠⠠⠤⠦⠖⠒⠐⠐⠒⠓⠋⠉⠈⠈ ";
constexpr std::size_t kMaxLines = 7;
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kMinRedraw = std::chrono::milliseconds(50);  // at most 20 redraws a second

class Display {
 public:
  static Display& instance() {
    static Display* d = new Display();  // lives for the whole process
    return *d;
  }

  void write(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!drawing()) {
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
      return;
    }
    std::string out = clear_sequence();
    drawn_ = 0;
    out.append(text);
    // Redraw now unless that would pass the redraw cap; the ticker then
    // brings the lines back within one tick.
    if (Clock::now() - last_draw_ >= kMinRedraw) out += draw_locked();
    else dirty_ = true;
    emit(out);
  }

  void attach(const std::shared_ptr<StepSpan::State>& span) {
    std::lock_guard lock(mutex_);
    spans_.push_back(span);
    if (drawing() && !ticker_.joinable()) ticker_ = std::thread([this] { run(); });
    redraw_locked(false);
  }

  void detach(const StepSpan::State* span) {
    std::lock_guard lock(mutex_);
    std::erase_if(spans_, [&](const auto& s) { return s.get() == span; });
    // The last step gone: clear its line at once, whatever the cap.
    redraw_locked(spans_.empty());
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_locked();
  }

  void force(bool on) {
    std::lock_guard lock(mutex_);
    forced_ = on ? 1 : 0;
  }

 private:
  Display() { tty_ = ::isatty(STDERR_FILENO) == 1; }

  bool drawing() const { return forced_ >= 0 ? forced_ == 1 : tty_; }

  std::vector<std::string> lines_locked() const {
    std::vector<std::string> out;
    const auto now = Clock::now();
    const std::size_t shown = std::min(spans_.size(), kMaxLines);
    for (std::size_t i = 0; i < shown; ++i) {
      const auto& s = *spans_[i];
      std::string line;
      for (int d = 1; d < s.depth; ++d) line += "  ";
      if (s.depth > 0) line += "  ↳ ";
      const auto ticks = static_cast<std::size_t>((now - s.started) / kTick);
      utf8_append(line, kTicks[ticks % (kTicks.size() - 1)]);
      line += " step{step=\"" + s.name + "\"}";
      out.push_back(std::move(line));
    }
    if (spans_.size() > kMaxLines) {
      out.push_back("...and " + std::to_string(spans_.size() - kMaxLines) + " more not shown above.");
    }
    return out;
  }

  std::string clear_sequence() const {
    if (drawn_ == 0) return {};
    return "\x1b[" + std::to_string(drawn_) + "A\r\x1b[J";
  }

  std::size_t width() const {
    struct winsize ws {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
  }

  std::string draw_locked() {
    dirty_ = false;
    std::string out;
    const std::size_t cols = width();
    for (auto& line : lines_locked()) {
      // Keep every line on one row so the cursor arithmetic stays right.
      std::string cut;
      std::size_t used = 0;
      for (char32_t c : utf8_decode(line)) {
        const auto w = static_cast<std::size_t>(char_display_width(c));
        if (used + w + 1 > cols) break;
        used += w;
        utf8_append(cut, c);
      }
      out += cut;
      out += '\n';
      ++drawn_;
    }
    last_draw_ = Clock::now();
    return out;
  }

  void redraw_locked(bool force_now) {
    if (!drawing()) return;
    if (!force_now && Clock::now() - last_draw_ < kMinRedraw) {
      dirty_ = true;
      return;
    }
    dirty_ = false;
    std::string out = clear_sequence();
    drawn_ = 0;
    out += draw_locked();
    emit(out);
  }

  static void emit(const std::string& out) {
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait_for(lock, kTick);
      if (spans_.empty() && drawn_ == 0 && !dirty_) continue;
      redraw_locked(false);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<StepSpan::State>> spans_;
  std::thread ticker_;
  std::size_t drawn_ = 0;
  Clock::time_point last_draw_{};
  bool tty_ = false;
  bool dirty_ = false;
  int forced_ = -1;
};

}  // namespace

void write(std::string_view text) { Display::instance().write(text); }
void attach(const std::shared_ptr<StepSpan::State>& span) { Display::instance().attach(span); }
void detach(const StepSpan::State* span) { Display::instance().detach(span); }
std::u32string_view spinner_ticks() { return kTicks; }
std::vector<std::string> render_lines() { return Display::instance().lines(); }
void force_drawing(bool on) { Display::instance().force(on); }

}  // namespace korvane::progress
