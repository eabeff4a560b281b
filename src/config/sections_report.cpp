/*
 * Reads and writes the [report] section. The specs bind each key to a member and nest in one
 * another, with report_spec() at the top and the sub-table specs reached through record readers.
 * The two writers walk a filled ReportConfig by hand in the same key order, so a new key has to be
 * added to its spec, to the TOML writer and to the JSON writer. They differ on absent sub-tables:
 * TOML leaves them out, while JSON gives their key a null. Some records also carry a finish check
 * that refuses an array with too few values.
 */
#include "config/sections_report.h"

namespace korvane::config {
namespace {

// Whatever is not Csv comes out as "md", so a third format needs its own case here. The words have
// to match those that report_spec() accepts, or a written file would not read back.
const char* format_word(ReportFormat f) { return f == ReportFormat::Csv ? "csv" : "md"; }

std::vector<std::string> format_words(const std::vector<ReportFormat>& formats) {
  std::vector<std::string> out;
  for (auto f : formats) out.emplace_back(format_word(f));
  return out;
}

// For records whose array form needs every value (their optional values have
// no default there): a shorter array fails with its length.
template <class R>
std::function<ReadStatus(R&, const TomlValue&)> array_needs_all(std::string name, std::size_t count) {
  // The name is moved into the closure because the check is kept in a static spec and runs long
  // after this call has returned. The record itself is not looked at, only the raw value.
  return [name = std::move(name), count](R&, const TomlValue& v) -> ReadStatus {
    // Tables pass at once, since their optional keys may be left out. An array passes with `count`
    // values or more; this check does not refuse extra ones. With a count of 2, the array [1000]
    // fails with "invalid length 1, expected struct DescriptiveBootstrapConfig with 2 elements".
    if (v.kind != TomlKind::Array || v.array.size() >= count) return {};
    return std::unexpected(read_error("invalid length " + std::to_string(v.array.size()) + ", expected struct " +
                                          name + " with " + std::to_string(count) + " elements",
                                      v));
  };
}

}  // namespace

const RecordSpec<TypstInputConfig>& typst_input_spec() {
  using I = TypstInputConfig;
  // All seven keys are optional in a table, so an empty [report.typst.inputs] is valid and differs
  // from an absent one. The 7 given to the finish check is the number of keys declared here and
  // has to change with them.
  static const auto spec = RecordSpec<I>("TypstInputConfig")
                               .key("annual", &I::annual, optional_of(StringReader{}))
                               .key("components", &I::components, optional_of(StringReader{}))
                               .key("agebands", &I::agebands, optional_of(StringReader{}))
                               .key("gaps", &I::gaps, optional_of(StringReader{}))
                               .key("annual_sex", &I::annual_sex, optional_of(StringReader{}))
                               .key("component_gaps", &I::component_gaps, optional_of(StringReader{}))
                               .key("love_plot", &I::love_plot, optional_of(StringReader{}))
                               .finish(array_needs_all<I>("TypstInputConfig", 7));
  return spec;
}

const RecordSpec<TypstConfig>& typst_spec() {
  using T = TypstConfig;
  // The 8 in the finish check counts the required keys and the optional ones together. A table may
  // hold just `enabled` and `template_path`, but an array with only those two values is refused.
  static const auto spec = RecordSpec<T>("TypstConfig")
                               .required("enabled", &T::enabled, BoolReader{})
                               .required("template_path", &T::template_path, PathReader{})
                               .key("output_path", &T::output_path, optional_of(PathReader{}))
                               .key("cohort", &T::cohort, optional_of(StringReader{}))
                               .key("snapshot_year", &T::snapshot_year, optional_of(i32_reader()))
                               .key("root_dir", &T::root_dir, optional_of(PathReader{}))
                               .key("font_paths", &T::font_paths, optional_of(list_of(PathReader{})))
                               .key("inputs", &T::inputs, optional_of(record_reader(typst_input_spec())))
                               .finish(array_needs_all<T>("TypstConfig", 8));
  return spec;
}

const RecordSpec<DescriptiveBootstrapConfig>& descriptive_bootstrap_spec() {
  using B = DescriptiveBootstrapConfig;
  // A table without `seed` leaves the member empty rather than 0, so a seed of 0 stays distinct
  // from no seed at all.
  static const auto spec = RecordSpec<B>("DescriptiveBootstrapConfig")
                               .required("iterations", &B::iterations, u64_reader())
                               .key("seed", &B::seed, optional_of(u64_reader()))
                               .finish(array_needs_all<B>("DescriptiveBootstrapConfig", 2));
  return spec;
}

const RecordSpec<DstExportConfig>& dst_export_spec() {
  using D = DstExportConfig;
  // Each of the seven members is a plain value with its own default, so there is no finish check
  // for short arrays here, unlike in the specs above.
  static const auto spec = RecordSpec<D>("DstExportConfig", UnknownKeys::Skip)
                               .key("enabled", &D::enabled, BoolReader{})
                               .key("output_dir", &D::output_dir, PathReader{})
                               .key("include_ready", &D::include_ready, BoolReader{})
                               .key("include_review", &D::include_review, BoolReader{})
                               .key("max_parse_mb", &D::max_parse_mb, FloatReader{})
                               .key("skip_large_arrow_mb", &D::skip_large_arrow_mb, FloatReader{})
                               .key("min_cell_count", &D::min_cell_count, u64_reader());
  return spec;
}

const RecordSpec<ReportConfig>& report_spec() {
  using R = ReportConfig;
  // The nested specs are fetched while this one is built, on the first call, so they exist
  // whatever the order in which callers ask for them. `typst` and `descriptive_bootstrap` are
  // optional and stay empty when their table is missing; `dst_export` is a plain member and then
  // keeps its defaults.
  static const auto spec =
      RecordSpec<R>("ReportConfig")
          .key("output_dir", &R::output_dir, PathReader{})
          .key("formats", &R::formats,
               list_of(enum_reader<ReportFormat>({{"csv", ReportFormat::Csv}, {"md", ReportFormat::Md}})))
          .key("include_tables", &R::include_tables, BoolReader{})
          .key("include_recommendations", &R::include_recommendations, BoolReader{})
          .key("typst", &R::typst, optional_of(record_reader(typst_spec())))
          .key("descriptive_bootstrap", &R::descriptive_bootstrap,
               optional_of(record_reader(descriptive_bootstrap_spec())))
          .key("dst_export", &R::dst_export, record_reader(dst_export_spec()));
  return spec;
}

// Each open_table call returns the id under which the keys of that table are written, so the id
// passed decides where a key lands. The keys of a table are written before its sub-tables are
// opened, which suits TOML, where a bare key belongs to the last header above it.
void serialize_report_toml(TomlDocWriter& doc, TomlDocWriter::TableId root, const ReportConfig& report) {
  auto t = doc.open_table(root, "report");
  doc.write_string(t, "output_dir", report.output_dir);
  doc.write_strings(t, "formats", format_words(report.formats));
  doc.write_bool(t, "include_tables", report.include_tables);
  doc.write_bool(t, "include_recommendations", report.include_recommendations);
  if (const auto& ty = report.typst) {
    auto s = doc.open_table(t, "typst");
    doc.write_bool(s, "enabled", ty->enabled);
    doc.write_string(s, "template_path", ty->template_path);
    doc.write_string_if(s, "output_path", ty->output_path);
    doc.write_string_if(s, "cohort", ty->cohort);
    doc.write_int_if(s, "snapshot_year", ty->snapshot_year);
    doc.write_string_if(s, "root_dir", ty->root_dir);
    // Tests for presence, not for content: an empty list is still passed to the writer, and only
    // an absent one is skipped.
    if (ty->font_paths) doc.write_strings(s, "font_paths", *ty->font_paths);
    // The table is opened whenever `inputs` is present, even if all seven names are empty, so that
    // a present but empty table is not turned into a missing one.
    if (const auto& in = ty->inputs) {
      auto i = doc.open_table(s, "inputs");
      doc.write_string_if(i, "annual", in->annual);
      doc.write_string_if(i, "components", in->components);
      doc.write_string_if(i, "agebands", in->agebands);
      doc.write_string_if(i, "gaps", in->gaps);
      doc.write_string_if(i, "annual_sex", in->annual_sex);
      doc.write_string_if(i, "component_gaps", in->component_gaps);
      doc.write_string_if(i, "love_plot", in->love_plot);
    }
  }
  // Without this sub-table no header is written, since an empty [report.descriptive_bootstrap]
  // would lack the required `iterations` and could not be read back.
  if (const auto& b = report.descriptive_bootstrap) {
    auto s = doc.open_table(t, "descriptive_bootstrap");
    doc.write_uint(s, "iterations", b->iterations);
    doc.write_uint_if(s, "seed", b->seed);
  }
  // Opened without a condition because this member always holds a value. A configuration read
  // without the table therefore gains one when written, with the defaults filled in, such as 5 for
  // `min_cell_count`.
  auto d = doc.open_table(t, "dst_export");
  const auto& x = report.dst_export;
  doc.write_bool(d, "enabled", x.enabled);
  doc.write_string(d, "output_dir", x.output_dir);
  doc.write_bool(d, "include_ready", x.include_ready);
  doc.write_bool(d, "include_review", x.include_review);
  doc.write_double(d, "max_parse_mb", x.max_parse_mb);
  doc.write_double(d, "skip_large_arrow_mb", x.skip_large_arrow_mb);
  doc.write_uint(d, "min_cell_count", x.min_cell_count);
}

// Writes the same keys in the same order as the TOML writer, but keeps the keys of absent
// sub-tables and gives them null, so a reader of the JSON finds them in either case.
void write_report_json(JsonWriter& json, const ReportConfig& report) {
  json.begin_object();
  json.member("output_dir", report.output_dir);
  json.member("formats", format_words(report.formats));
  json.member("include_tables", report.include_tables);
  json.member("include_recommendations", report.include_recommendations);
  // The key is written before the test, so both branches have to supply exactly one value: an
  // object or null. The same holds for `font_paths`, `inputs` and `descriptive_bootstrap` below.
  json.key("typst");
  if (const auto& ty = report.typst) {
    json.begin_object();
    json.member("enabled", ty->enabled);
    json.member("template_path", ty->template_path);
    json.member("output_path", ty->output_path);
    json.member("cohort", ty->cohort);
    json.member("snapshot_year", ty->snapshot_year);
    json.member("root_dir", ty->root_dir);
    json.key("font_paths");
    // An empty list gives [] and an absent one gives null, so the two stay apart in the output.
    if (ty->font_paths) {
      json.begin_array();
      for (const auto& f : *ty->font_paths) json.string(f);
      json.end_array();
    } else {
      json.null();
    }
    json.key("inputs");
    if (const auto& in = ty->inputs) {
      json.begin_object();
      json.member("annual", in->annual);
      json.member("components", in->components);
      json.member("agebands", in->agebands);
      json.member("gaps", in->gaps);
      json.member("annual_sex", in->annual_sex);
      json.member("component_gaps", in->component_gaps);
      json.member("love_plot", in->love_plot);
      json.end_object();
    } else {
      json.null();
    }
    json.end_object();
  } else {
    json.null();
  }
  json.key("descriptive_bootstrap");
  if (const auto& b = report.descriptive_bootstrap) {
    json.begin_object();
    json.member("iterations", b->iterations);
    json.member("seed", b->seed);
    json.end_object();
  } else {
    json.null();
  }
  // No null branch is needed here, as `dst_export` is not optional.
  json.key("dst_export");
  json.begin_object();
  const auto& x = report.dst_export;
  json.member("enabled", x.enabled);
  json.member("output_dir", x.output_dir);
  json.member("include_ready", x.include_ready);
  json.member("include_review", x.include_review);
  json.member("max_parse_mb", x.max_parse_mb);
  json.member("skip_large_arrow_mb", x.skip_large_arrow_mb);
  json.member("min_cell_count", x.min_cell_count);
  json.end_object();
  json.end_object();
}

}  // namespace korvane::config
