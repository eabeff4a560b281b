#include "registers/population.h"

#include <limits>

#include "registers/row_macros.h"
#include "registers/text.h"

namespace korvane::registers {

const std::vector<std::string_view>& population_person_aliases() {
  static const std::vector<std::string_view> aliases = {"CPR",        "cpr",        "PNR",       "pnr",
                                                        "CPRNUMMER",  "cprnummer",  "CPR_NUMMER", "cpr_nummer",
                                                        "PERSON_ID",  "person_id"};
  return aliases;
}

std::expected<PopulationTableColumns, RegisterFieldError> resolve_population_table_columns(const ColumnIndex& index) {
  const auto p = index.find_first(population_person_aliases());
  if (!p) return missing_column(kPopulationTableRegister, join_aliases(population_person_aliases()));
  return PopulationTableColumns{*p};
}

std::expected<RelationColumns, RegisterFieldError> resolve_population_relation_columns(const ColumnIndex& index) {
  RelationColumns c;
  const auto p = index.find_first({"CPR_POP1"});
  if (!p) return missing_column(kPopulationRelationRegister, "CPR_POP1");
  const auto r = index.find_first({"CPR_POP2"});
  if (!r) return missing_column(kPopulationRelationRegister, "CPR_POP2");
  const auto k = index.find_first({"SLAEGT_TYPE"});
  if (!k) return missing_column(kPopulationRelationRegister, "SLAEGT_TYPE");
  c.person_id = *p, c.relative_id = *r, c.kind = *k;
  c.register_code = index.find_first({"REGISTER", "register"});
  return c;
}

std::expected<RelationColumns, RegisterFieldError> resolve_population_partner_relation_columns(const ColumnIndex& index) {
  RelationColumns c;
  c.partner = true;
  const auto p = index.find_first({"CPR_POP3"});
  if (!p) return missing_column(kPopulationPartnerRegister, "CPR_POP3");
  const auto r = index.find_first({"CPR_POP4"});
  if (!r) return missing_column(kPopulationPartnerRegister, "CPR_POP4");
  const auto k = index.find_first({"REGISTER"});
  if (!k) return missing_column(kPopulationPartnerRegister, "REGISTER");
  c.person_id = *p, c.relative_id = *r, c.kind = *k;
  return c;
}

RowResult<RelationRow> decode_population_row(SasRow row, const RelationColumns& columns) {
  RelationRow out;
  KORVANE_ROW_TRY(person, row_value(row, columns.person_id));
  out.person = sas_value_to_key_text(person);
  KORVANE_ROW_TRY(relative, row_value(row, columns.relative_id));
  out.relative = sas_value_to_key_text(relative);
  KORVANE_ROW_TRY(kind, row_value(row, columns.kind));
  out.kind_code = sas_value_to_i32(kind);
  if (columns.partner) {
    out.register_code = out.kind_code;
  } else if (columns.register_code) {
    KORVANE_ROW_TRY(reg, row_value(row, *columns.register_code));
    out.register_code = sas_value_to_i32(reg);
  }
  return out;
}

std::optional<RelationRecord> relation_record(const RelationRow& row, bool partner) {
  if (!row.person || !row.relative) return std::nullopt;
  const std::string_view person = trim_ws(*row.person);
  const std::string_view relative = trim_ws(*row.relative);
  if (person.empty() || relative.empty()) return std::nullopt;
  RelationRecord r{std::string(person), std::string(relative), row.register_code, RelationKind::Unclassified};
  if (partner) {
    r.kind = RelationKind::Partner;
    if (!r.register_code) r.register_code = row.kind_code;
  } else {
    switch (row.kind_code.value_or(0)) {
      case 1: r.kind = RelationKind::Mother; break;
      case 2: r.kind = RelationKind::Father; break;
      case 3: r.kind = RelationKind::Sibling; break;
      default: r.kind = RelationKind::Unclassified; break;
    }
  }
  return r;
}

void fold_population_person(PopulationIdShard& shard, const std::optional<std::string>& key_text) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (shard.total_rows < kMax) ++shard.total_rows;
  const std::string_view t = key_text ? trim_ws(*key_text) : std::string_view();
  if (t.empty()) {
    if (shard.missing_persons < kMax) ++shard.missing_persons;
    return;
  }
  shard.person_ids.emplace(t);
}

}  // namespace korvane::registers
