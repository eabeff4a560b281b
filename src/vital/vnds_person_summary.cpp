#include "vital/vnds_person_summary.h"

#include <algorithm>

#include "artifacts/artifact_writer.h"
#include "columnar/builder.h"
#include "runtime/helpers.h"

namespace korvane::vital {

std::string_view vnds_event_type_label(VndsEventType type) {
  switch (type) {
    case VndsEventType::Immigration: return "Immigration";
    case VndsEventType::Emigration: return "Emigration";
    case VndsEventType::Unknown: return "Unknown";
  }
  return "Unknown";
}

VndsEventType classify_vnds_event(const std::optional<std::string>& code, const std::vector<std::string>& immigration,
                                  const std::vector<std::string>& emigration) {
  const std::optional<std::string_view> value = code ? std::optional<std::string_view>(*code) : std::nullopt;
  return static_cast<VndsEventType>(classify_by_code_lists(value, immigration, emigration));
}

VndsEventsByPerson group_vnds_events(std::vector<registers::VndsRecord> records) {
  VndsEventsByPerson out;
  for (auto& r : records) {
    auto& list = out[r.person_id];
    list.push_back(std::move(r));
  }
  return out;
}

std::vector<VndsPersonSummaryRow> summarize_vnds_persons(const VndsEventsByPerson& events,
                                                        const std::vector<std::string>& immigration,
                                                        const std::vector<std::string>& emigration) {
  std::vector<VndsPersonSummaryRow> rows;
  rows.reserve(events.size());
  const auto raise = [](std::optional<Date>& slot, const Date& d) {
    if (!slot || d >= *slot) slot = d;
  };
  for (const auto& [person, records] : events) {
    VndsPersonSummaryRow row;
    row.person_id = person;
    for (const auto& r : records) {
      if (!r.event_date) continue;
      const Date d = *r.event_date;
      const VndsEventType type = classify_vnds_event(r.event_code, immigration, emigration);
      if (!row.last_event_date || d >= *row.last_event_date) {
        row.last_event_date = d;
        row.last_event_type = type;
      }
      if (type == VndsEventType::Immigration) {
        row.ever_immigrated = true;
        raise(row.last_immigration, d);
      } else if (type == VndsEventType::Emigration) {
        row.ever_emigrated = true;
        raise(row.last_emigration, d);
      }
    }
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end(),
            [](const VndsPersonSummaryRow& a, const VndsPersonSummaryRow& b) { return a.person_id < b.person_id; });
  return rows;
}

columnar::SchemaPtr vnds_person_summary_schema() {
  using columnar::DataType;
  return columnar::make_schema({{"person_id", DataType::utf8(), false, {}},
                                {"last_event_date", DataType::date32(), true, {}},
                                {"last_event_type", DataType::utf8(), false, {}},
                                {"last_immigration", DataType::date32(), true, {}},
                                {"last_emigration", DataType::date32(), true, {}},
                                {"ever_immigrated", DataType::boolean(), false, {}},
                                {"ever_emigrated", DataType::boolean(), false, {}}});
}

VitalResult<void> write_vnds_person_summary(const std::vector<VndsPersonSummaryRow>& rows,
                                            const std::filesystem::path& path) {
  const auto schema = vnds_person_summary_schema();
  KORVANE_ASSIGN_OR_RETURN_WITH(auto writer, artifacts::create_parquet_artifact_writer(path, schema),
                                CohortBuilderError::io);
  const std::size_t chunk =
      static_cast<std::size_t>(std::max<std::uint64_t>(1, artifacts::report_writer_settings().chunk_rows));
  const auto date = [](columnar::Date32Builder& b, const std::optional<Date>& d) {
    if (d) {
      b.append(static_cast<std::int32_t>(registers::epoch_days(*d)));
    } else {
      b.append_null();
    }
  };
  for (std::size_t start = 0; start < rows.size(); start += chunk) {
    const std::size_t end = std::min(rows.size(), start + chunk);
    columnar::StringBuilder person, type;
    columnar::Date32Builder last, immigration, emigration;
    columnar::BooleanBuilder ever_in, ever_out;
    for (std::size_t i = start; i < end; ++i) {
      const auto& r = rows[i];
      person.append(r.person_id);
      date(last, r.last_event_date);
      type.append(vnds_event_type_label(r.last_event_type));
      date(immigration, r.last_immigration);
      date(emigration, r.last_emigration);
      ever_in.append(r.ever_immigrated);
      ever_out.append(r.ever_emigrated);
    }
    KORVANE_ASSIGN_OR_RETURN_WITH(auto batch,
                                  columnar::RecordBatch::make(schema, {person.finish(), last.finish(), type.finish(),
                                                                       immigration.finish(), emigration.finish(),
                                                                       ever_in.finish(), ever_out.finish()}),
                                  CohortBuilderError::io);
    KORVANE_RETURN_IF_ERROR_WITH(artifacts::write_report_parquet_batch(writer, batch), CohortBuilderError::io);
  }
  KORVANE_RETURN_IF_ERROR_WITH(artifacts::close_report_parquet_writer(writer), CohortBuilderError::io);
  return {};
}

}  // namespace korvane::vital
