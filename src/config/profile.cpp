/*
 * Builds two texts that describe a run: a label holding just the analysis settings that differ
 * from fixed defaults, and a row naming the study environment variables in effect. The two
 * functions share no state: the first works from its argument alone, the second asks for the
 * variables again on each call.
 */
#include "config/profile.h"

#include <cstdlib>

#include "config/pipeline_config.h"
#include "config/text.h"
#include "runtime/settings.h"

namespace korvane::config {

std::string cost_scheme_label(const std::optional<AnalysisConfig>& analysis) {
  if (!analysis) return "default";
  const std::string scheme = analysis->tariff_profile.value_or("dkk-proxy-v1");
  // A scheme "a b" with ages 4 and 17 gives the parts "tariff_a b" and "p4", so the label is
  // "tariff_a_b__p4"; an unset age adds nothing.
  std::vector<std::string> parts;
  if (scheme != "dkk-proxy-v1") parts.push_back("tariff_" + scheme);
  if (analysis->primary_max_age_dx && *analysis->primary_max_age_dx != 5)
    parts.push_back("p" + std::to_string(*analysis->primary_max_age_dx));
  if (analysis->expanded_max_age_dx && *analysis->expanded_max_age_dx != 17)
    parts.push_back("e" + std::to_string(*analysis->expanded_max_age_dx));
  if (parts.empty()) return "default";
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "__" : "") + parts[i];
  std::string out;
  for (std::size_t i = 0; i < joined.size();) {
    const unsigned char c = static_cast<unsigned char>(joined[i]);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out += keep ? static_cast<char>(c) : '_';
    // A multi-byte character becomes a single "_".
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    // The clamp keeps a character cut off at the end from moving the index past the string.
    i += std::min(n, joined.size() - i);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> active_study_env_overrides() {
  static const char* names[] = {"STUDY_PIPELINE_LOG_LEVEL",  "STUDY_PIPELINE_PROGRESS",   "STUDY_REPORT_OUTPUT_DIR",
                                "STUDY_ANALYSIS_INPUT_DIR", "STUDY_ANALYSIS_OUTPUT_DIR", "STUDY_MFR_SOURCE_PATH"};
  std::string value;
  for (const char* name : names) {
    const auto v = settings::environment_value(name);
    // Blank or malformed values count as unset.
    if (!v || !is_valid_utf8(*v) || trim_unicode(*v).empty()) continue;
    if (!value.empty()) value += ",";
    value += name;
  }
  return {{"overrides", value.empty() ? "none" : value}};
}

}  // namespace korvane::config
