/*
 * Renders an Error and its causes as a list, one line or a multi-line report, following cause()
 * from the outermost error until it is null.
 */
#include "runtime/error.h"

namespace korvane {

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out;
  for (const Error* e = this; e != nullptr; e = e->cause()) out.push_back(e->message());
  return out;
}

std::string Error::to_string() const {
  std::string out;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (!out.empty()) out += ": ";
    out += e->message();
  }
  return out;
}

std::string Error::report() const {
  std::string out = "Error: " + message_ + "\n";
  if (cause_ == nullptr) return out;
  out += "\nCaused by:\n";
  int index = 0;
  // A single cause is printed without a number; two or more are numbered from 0, the outermost
  // cause first.
  const bool numbered = cause_->cause() != nullptr;
  for (const Error* e = cause_.get(); e != nullptr; e = e->cause(), ++index) {
    out += numbered ? "    " + std::to_string(index) + ": " : std::string("    ");
    out += e->message();
    out += "\n";
  }
  return out;
}

}  // namespace korvane
