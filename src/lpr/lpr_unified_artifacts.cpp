/*
 * Turns the contact cache's contacts and episodes into two Parquet files and reads them back into
 * the same structs. Two constant tables tie the enum values to their texts, so the writers and the
 * parsers of the readers share one vocabulary. On the way out, rows pass through column builders
 * chunk by chunk, as jobs of one artifact group that also holds the diagnosis files. On the way
 * in, batches are decoded row by row; a row lacking a required text is skipped, while a value that
 * cannot be interpreted in a required column discards the whole file.
 */
#include "lpr/lpr_unified_artifacts.h"

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "columnar/builder.h"
#include "lpr/lpr_artifact_files.h"
#include "lpr/lpr_diagnosis_artifacts.h"
#include "lpr/lpr_step.h"
#include "runtime/text.h"

namespace korvane::lpr {

namespace {

using columnar::DataType;
using columnar::Field;
using columnar::TimeUnit;

// The texts of one contact source. `label` goes into the contacts file and `name` into the
// episodes' JSON list, while `lower` is never written and serves parse_contact_source as one more
// accepted spelling.
struct SourceLabels {
  LprContactSource source;
  std::string_view label;
  std::string_view name;
  std::string_view lower;
};
// A new enum value needs a row here. Without one it would be written with the Admissions texts,
// the fallback of both lookups, and would read back as an admission.
constexpr std::array<SourceLabels, 3> kSources{{
    {LprContactSource::Admissions, "LPR_ADM", "Admissions", "admissions"},
    {LprContactSource::Visits, "LPR_BES", "Visits", "visits"},
    {LprContactSource::Contacts, "LPR3_CONTACTS", "Contacts", "contacts"},
}};

// The texts of one kind of care: `label` is what both files store, `name` is accepted on reading
// as well.
struct TypeLabels {
  LprPatientType type;
  std::string_view label;
  std::string_view name;
};
constexpr std::array<TypeLabels, 6> kTypes{{
    {LprPatientType::Inpatient, "inpatient", "Inpatient"},
    {LprPatientType::ElectiveOutpatient, "elective_outpatient", "ElectiveOutpatient"},
    {LprPatientType::AcuteOutpatient, "acute_outpatient", "AcuteOutpatient"},
    {LprPatientType::Emergency, "emergency", "Emergency"},
    {LprPatientType::Outpatient, "outpatient", "Outpatient"},
    {LprPatientType::Unknown, "unknown", "Unknown"},
}};

DataType ts_ms() { return DataType::timestamp(TimeUnit::Milli); }

// The count column is signed, so a count above the signed maximum is clamped instead of cast:
// 9223372036854775808 is stored as 9223372036854775807. A plain cast would turn it negative, and
// read_unified_episodes rejects a file with a negative count.
std::int64_t saturating_count(std::uint64_t count) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(count, max));
}

// A missing time still appends a null, because each column must end up with one entry per row.
void append_timestamp(columnar::TimestampBuilder& b, const std::optional<registers::DateTime>& value) {
  if (value) {
    b.append(timestamp_millis(*value));
  } else {
    b.append_null();
  }
}

}  // namespace

std::string_view contact_source_label(LprContactSource source) {
  for (const auto& s : kSources) {
    if (s.source == source) return s.label;
  }
  return "LPR_ADM";
}

std::string_view contact_source_name(LprContactSource source) {
  for (const auto& s : kSources) {
    if (s.source == source) return s.name;
  }
  return "Admissions";
}

std::string_view patient_type_label(LprPatientType type) {
  for (const auto& t : kTypes) {
    if (t.type == type) return t.label;
  }
  return "unknown";
}

// Accepts all three spellings, so it reads both the labels of the contacts file and the names in
// the episodes' JSON. Surrounding whitespace is dropped but case counts: " LPR_BES " gives Visits,
// "lpr_bes" gives none.
std::optional<LprContactSource> parse_contact_source(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  for (const auto& s : kSources) {
    if (t == s.label || t == s.name || t == s.lower) return s.source;
  }
  return std::nullopt;
}

// Unlike sources, types have no separate lower-case form: "acute_outpatient" and "AcuteOutpatient"
// match, "acuteoutpatient" does not. The text "unknown" parses to Unknown, whereas an unrecognised
// text gives none, so callers can tell the two apart.
std::optional<LprPatientType> parse_patient_type(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  for (const auto& p : kTypes) {
    if (t == p.label || t == p.name) return p.type;
  }
  return std::nullopt;
}

// Builds a compact JSON array of strings, without spaces; an empty list gives "[]". Quotes,
// backslashes and control characters are escaped, since JSON forbids them raw inside a string.
std::string json_string_list(const std::vector<std::string_view>& items) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (const char c : items[i]) {
      // The range test and the shifts below need the unsigned value: where char is signed, a UTF-8
      // byte from 0x80 up would be negative and pass as a control character.
      const auto u = static_cast<unsigned char>(c);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (u < 0x20) {
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 0xf];
          } else {
            // Everything else, multi-byte UTF-8 included, is copied byte for byte.
            out += c;
          }
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

// All or nothing: one item that is not a string rejects the list. "[]" gives an empty list, which
// differs from none.
std::optional<std::vector<std::string>> parse_json_string_list(std::string_view text) {
  // The last argument turns exceptions off, so malformed text comes back as a discarded value that
  // the next line tests.
  const auto json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (json.is_discarded() || !json.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(json.size());
  for (const auto& item : json) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The field order here must match the order of the arrays returned by write_contacts, and the
// names must match contact_columns and the lookups in read_unified_contacts.
columnar::SchemaPtr unified_contacts_schema() {
  return columnar::make_schema({
      Field{"person_id", DataType::utf8(), false, {}},
      Field{"contact_id", DataType::utf8(), false, {}},
      Field{"episode_id", DataType::utf8(), true, {}},
      Field{"source", DataType::utf8(), false, {}},
      Field{"start_timestamp", ts_ms(), true, {}},
      Field{"end_timestamp", ts_ms(), true, {}},
      Field{"patient_type", DataType::utf8(), false, {}},
  });
}

// Bound in the same way to write_episodes, episode_columns and read_unified_episodes. The two JSON
// columns may be null, though write_episodes always fills them, with "[]" for an empty list.
columnar::SchemaPtr unified_episodes_schema() {
  return columnar::make_schema({
      Field{"person_id", DataType::utf8(), false, {}},
      Field{"episode_id", DataType::utf8(), false, {}},
      Field{"start_timestamp", ts_ms(), true, {}},
      Field{"end_timestamp", ts_ms(), true, {}},
      Field{"patient_type", DataType::utf8(), false, {}},
      Field{"contact_count", DataType::int64(), false, {}},
      Field{"sources_json", DataType::utf8(), true, {}},
      Field{"source_episode_ids_json", DataType::utf8(), true, {}},
  });
}

namespace {

// The callback turns the contacts in [begin, end) into one array per schema field. Its builders
// are local to the call, so no state carries over from one chunk to the next.
Result<artifacts::ReportParquetWriter> write_contacts(const std::filesystem::path& path,
                                                      const std::vector<LprContact>& contacts) {
  return write_artifact_chunks_open(
      path, unified_contacts_schema(), contacts.size(), [&](std::size_t begin, std::size_t end) {
        const auto n = static_cast<std::int64_t>(end - begin);
        columnar::StringBuilder person, contact, episode, source, type;
        for (auto* b : {&person, &contact, &episode, &source, &type}) b->reserve(std::max<std::int64_t>(n, 1024), 1024);
        columnar::TimestampBuilder start(TimeUnit::Milli), stop(TimeUnit::Milli);
        start.reserve(n);
        stop.reserve(n);
        for (std::size_t i = begin; i < end; ++i) {
          const LprContact& c = contacts[i];
          person.append(c.person_id);
          contact.append(c.contact_id);
          append_optional_text(episode, c.episode_id);
          source.append(contact_source_label(c.source));
          append_timestamp(start, c.start);
          append_timestamp(stop, c.end);
          type.append(patient_type_label(c.patient_type));
        }
        // Schema order, not the order in which the builders were declared: the timestamps go
        // before the type.
        return std::vector<columnar::ArrayPtr>{person.finish(), contact.finish(), episode.finish(), source.finish(),
                                               start.finish(),  stop.finish(),    type.finish()};
      });
}

Result<artifacts::ReportParquetWriter> write_episodes(const std::filesystem::path& path,
                                                      const std::vector<LprEpisode>& episodes) {
  return write_artifact_chunks_open(
      path, unified_episodes_schema(), episodes.size(), [&](std::size_t begin, std::size_t end) {
        const auto n = static_cast<std::int64_t>(end - begin);
        columnar::StringBuilder person, episode, type, sources, ids;
        for (auto* b : {&person, &episode, &type, &sources, &ids}) b->reserve(std::max<std::int64_t>(n, 1024), 1024);
        columnar::TimestampBuilder start(TimeUnit::Milli), stop(TimeUnit::Milli);
        columnar::Int64Builder count;
        start.reserve(n);
        stop.reserve(n);
        count.reserve(n);
        // Scratch list shared by the rows of a chunk to save allocations. It holds views into the
        // label table or the current episode, so it has to be refilled before each use.
        std::vector<std::string_view> items;
        for (std::size_t i = begin; i < end; ++i) {
          const LprEpisode& e = episodes[i];
          person.append(e.person_id);
          episode.append(e.episode_id);
          append_timestamp(start, e.start);
          append_timestamp(stop, e.end);
          type.append(patient_type_label(e.patient_type));
          count.append(saturating_count(e.contact_count));
          items.clear();
          for (const auto s : e.sources) items.push_back(contact_source_name(s));
          sources.append(json_string_list(items));
          // assign replaces the source names left from the lines above, so no clear is needed
          // here.
          items.assign(e.source_episode_ids.begin(), e.source_episode_ids.end());
          ids.append(json_string_list(items));
        }
        return std::vector<columnar::ArrayPtr>{person.finish(), episode.finish(), start.finish(),   stop.finish(),
                                               type.finish(),   count.finish(),   sources.finish(), ids.finish()};
      });
}

// The column names handed to read_artifact_batches, built once on first use.
const std::vector<std::string>& contact_columns() {
  static const std::vector<std::string> names{"person_id",       "contact_id",    "episode_id",  "source",
                                              "start_timestamp", "end_timestamp", "patient_type"};
  return names;
}

const std::vector<std::string>& episode_columns() {
  static const std::vector<std::string> names{
      "person_id",    "episode_id",    "start_timestamp", "end_timestamp",
      "patient_type", "contact_count", "sources_json",    "source_episode_ids_json"};
  return names;
}

}  // namespace

// With no cache, both unified files and the diagnosis files are removed and the result reports
// zero files. Otherwise the returned names come from write_artifact_group, and the count is taken
// from that list so the two cannot disagree.
Result<LprArtifactsResult> write_lpr_cache_artifacts(const std::filesystem::path& output_dir,
                                                     const LprCachePayload* payload) {
  LprArtifactsResult result;
  if (!payload) {
    for (const auto name : {kUnifiedContactsFile, kUnifiedEpisodesFile}) {
      KORVANE_RETURN_IF_ERROR(remove_stale_artifact(output_dir, name));
    }
    KORVANE_RETURN_IF_ERROR(remove_stale_diagnosis_artifacts(output_dir));
    return result;
  }
  // The two files of the cache (also when a list is empty), then the
  // diagnosis artifacts: all built at once, put in place in this order.
  std::vector<ArtifactJob> jobs;
  // The jobs refer to `payload` rather than copying the lists, so they must run before this
  // function returns, as they do below.
  jobs.push_back({kUnifiedContactsFile, true, [&](const std::filesystem::path& path) {
                    return write_contacts(path, payload->contacts);
                  }});
  jobs.push_back({kUnifiedEpisodesFile, true, [&](const std::filesystem::path& path) {
                    return write_episodes(path, payload->episodes);
                  }});
  for (auto& job : diagnosis_artifact_jobs(*payload)) jobs.push_back(std::move(job));
  KORVANE_ASSIGN_OR_RETURN(result.files, write_artifact_group(output_dir, jobs));
  result.files_written = result.files.size();
  return result;
}

// Person, contact, source and type columns must be present; the episode and time columns may be
// missing from a batch.
std::optional<std::vector<LprContact>> read_unified_contacts(const std::filesystem::path& output_dir) {
  const auto path = locate_artifact(output_dir, kUnifiedContactsFile);
  if (!path) return std::nullopt;
  std::vector<LprContact> out;
  const bool ok = read_artifact_batches(*path, contact_columns(), [&](const columnar::RecordBatch& batch) {
    const auto person = batch_column(batch, "person_id");
    const auto contact = batch_column(batch, "contact_id");
    const auto source = batch_column(batch, "source");
    const auto type = batch_column(batch, "patient_type");
    if (!person || !contact || !source || !type) return false;
    const auto episode = batch_column(batch, "episode_id");
    const auto start = batch_column(batch, "start_timestamp");
    const auto stop = batch_column(batch, "end_timestamp");
    const auto& cols = batch.columns();
    for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
      auto person_id = text_cell(cols, person, row);
      auto contact_id = text_cell(cols, contact, row);
      const auto source_text = text_cell(cols, source, row);
      const auto type_text = text_cell(cols, type, row);
      // A row without one of the four required texts is dropped and reading goes on, in contrast
      // to an unknown source or type below, which ends the read with no result.
      if (!person_id || !contact_id || !source_text || !type_text) continue;
      LprContact c;
      c.person_id = std::move(*person_id);
      c.contact_id = std::move(*contact_id);
      c.episode_id = text_cell(cols, episode, row);
      const auto parsed_source = parse_contact_source(*source_text);
      if (!parsed_source) return false;
      c.source = *parsed_source;
      c.start = timestamp_cell(cols, start, row);
      c.end = timestamp_cell(cols, stop, row);
      const auto parsed_type = parse_patient_type(*type_text);
      if (!parsed_type) return false;
      c.patient_type = *parsed_type;
      out.push_back(std::move(c));
    }
    return true;
  });
  // Rows gathered before the failure are discarded too, so a caller never gets part of a file.
  if (!ok) return std::nullopt;
  return out;
}

// Follows read_unified_contacts, with stricter handling of the count and looser handling of the
// two JSON lists.
std::optional<std::vector<LprEpisode>> read_unified_episodes(const std::filesystem::path& output_dir) {
  const auto path = locate_artifact(output_dir, kUnifiedEpisodesFile);
  if (!path) return std::nullopt;
  std::vector<LprEpisode> out;
  const bool ok = read_artifact_batches(*path, episode_columns(), [&](const columnar::RecordBatch& batch) {
    const auto person = batch_column(batch, "person_id");
    const auto episode = batch_column(batch, "episode_id");
    const auto type = batch_column(batch, "patient_type");
    const auto count = batch_column(batch, "contact_count");
    if (!person || !episode || !type || !count) return false;
    const auto start = batch_column(batch, "start_timestamp");
    const auto stop = batch_column(batch, "end_timestamp");
    const auto sources = batch_column(batch, "sources_json");
    const auto ids = batch_column(batch, "source_episode_ids_json");
    const auto& cols = batch.columns();
    const columnar::Array& count_column = batch.column(*count);
    for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
      auto person_id = text_cell(cols, person, row);
      auto episode_id = text_cell(cols, episode, row);
      const auto type_text = text_cell(cols, type, row);
      if (!person_id || !episode_id || !type_text) continue;
      // The type is tested before the value is read as a 64-bit integer. Since incomplete rows
      // were skipped above, a null count rejects the file only on a row that has all its texts.
      if (count_column.type_id() != columnar::TypeId::Int64 || count_column.is_null(row)) return false;
      const std::int64_t contacts = count_column.value<std::int64_t>(row);
      // Must come before the cast to unsigned below, which would turn -1 into
      // 18446744073709551615.
      if (contacts < 0) return false;
      LprEpisode e;
      e.person_id = std::move(*person_id);
      e.episode_id = std::move(*episode_id);
      e.contact_count = static_cast<std::uint64_t>(contacts);
      // The source list is treated as optional detail: a null cell, malformed JSON or an unknown
      // name leaves it empty and keeps the episode.
      if (const auto text = text_cell(cols, sources, row)) {
        if (const auto names = parse_json_string_list(*text)) {
          for (const auto& name : *names) {
            const auto parsed = parse_contact_source(name);
            if (!parsed) {
              // Drops the names already accepted, so the list is complete or empty:
              // ["Visits","Other"] gives no sources rather than Visits alone.
              e.sources.clear();
              break;
            }
            e.sources.push_back(*parsed);
          }
        }
      }
      // The ids are taken over as they stand; a list that does not parse leaves them empty.
      if (const auto text = text_cell(cols, ids, row)) {
        if (auto list = parse_json_string_list(*text)) e.source_episode_ids.assign(list->begin(), list->end());
      }
      e.start = timestamp_cell(cols, start, row);
      e.end = timestamp_cell(cols, stop, row);
      const auto parsed_type = parse_patient_type(*type_text);
      if (!parsed_type) return false;
      e.patient_type = *parsed_type;
      out.push_back(std::move(e));
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace korvane::lpr
