/*
 * Checks that columns of text lists survive a trip through a Parquet file unchanged. A seeded
 * generator builds a batch, the writer turns it into a file in a temporary directory, and the
 * readers' results are compared with slices of that same batch in memory. One test varies codec,
 * dictionary, row group and page size and reads whole, in batches and through a row filter;
 * another inspects the footer of a tiny hand-built table; the last covers columns without present
 * items and the refusal of null lists. Writes must end in a successful close before the file is
 * read.
 */
#include <gtest/gtest.h>

#include <random>

#include "columnar/builder.h"
#include "columnar/parquet/arrow_schema.h"
#include "columnar/parquet_reader.h"
#include "columnar/parquet_writer.h"
#include "test_tables.h"

using namespace korvane;
using namespace korvane::columnar;
using korvane::columnar::testing::temp_dir;

namespace {

// Lists of text with every shape: null lists (when nullable), empty lists,
// null items, long lists and repeated texts (dictionary) or distinct ones.
RecordBatch list_batch(std::int64_t rows, std::uint32_t seed, bool nullable, int distinct) {
  std::mt19937 rng(seed);
  // Takes a plain remainder instead of a standard distribution, whose results differ between
  // libraries, so a seed gives the same table everywhere. n must not be zero.
  auto pick = [&](unsigned n) { return rng() % n; };
  StringBuilder id;
  ListUtf8Builder causes, codes;
  for (std::int64_t r = 0; r < rows; ++r) {
    id.append(std::to_string(r));
    // Both columns draw from the one generator in turn, so their lists differ within a row. Adding
    // or reordering a pick changes every later value.
    for (ListUtf8Builder* b : {&causes, &codes}) {
      const unsigned shape = pick(10);
      // Without nullable, shape 0 falls through to an ordinary short list, so neither column then
      // holds a null list.
      if (shape == 0 && nullable) {
        b->append_null();
        continue;
      }
      b->start_list();
      // About one list in ten is empty by shape and one in ten has 40 items; the rest have 0 to 4,
      // so empty lists also come from pick(5).
      const unsigned len = shape == 1 ? 0 : shape == 2 ? 40 : pick(5);
      for (unsigned k = 0; k < len; ++k) {
        // With distinct 20 the texts are I0 to I19. With distinct 0 they carry row and position,
        // as in item-12-3æ, so none repeats within a column.
        if (pick(6) == 0) b->append_null_item();
        else b->append_item(distinct > 0 ? "I" + std::to_string(pick(static_cast<unsigned>(distinct)))
                                         : "item-" + std::to_string(r) + "-" + std::to_string(k) + "æ");
      }
    }
  }
  // codes stays nullable in every case, so with nullable false one file holds a REQUIRED list
  // column beside an OPTIONAL one.
  auto schema = make_schema({{"id", DataType::utf8(), false, {}},
                             {"causes", DataType::list_utf8(), nullable, {}},
                             {"codes", DataType::list_utf8(), true, {}}});
  return *RecordBatch::make(schema, {id.finish(), causes.finish(), codes.finish()});
}

void expect_same(const RecordBatch& got, const RecordBatch& want) {
  // The counts must agree before the loop indexes got by want's columns. A failed ASSERT returns
  // from this helper only; the calling test goes on.
  ASSERT_EQ(got.num_columns(), want.num_columns());
  ASSERT_EQ(got.num_rows(), want.num_rows());
  for (std::size_t c = 0; c < want.num_columns(); ++c) {
    EXPECT_EQ(got.column(c).type().name(), want.column(c).type().name());
    EXPECT_TRUE(arrays_equal(got.column(c), want.column(c))) << "column " << want.schema()->field(c).name;
  }
}

}  // namespace

// Lists through both codecs, with and without dictionaries, REQUIRED and
// OPTIONAL lists, small pages and several row groups, read back whole and
// in batches that cross row groups.
TEST(ParquetLists, RoundTrip) {
  auto dir = temp_dir("parquet_lists");
  struct Case {
    const char* codec;
    bool dictionary;
    bool nullable;
    int distinct;
    std::int64_t rows, row_group, page;
  };
  // Row groups both split and exceed the tables: 5000 rows cut at 1500 give three full groups and
  // one of 500, while a limit of 100000 leaves a single group.
  const Case cases[] = {
      {"snappy", true, true, 20, 5000, 1500, 2048},
      {"zstd", true, false, 20, 5000, 100000, 1 << 20},
      {"snappy", false, true, 0, 4000, 1000, 4096},
      {"zstd(3)", false, false, 0, 3000, 700, 1000},
      {"zstd", true, true, 0, 3000, 1000, 512},  // mostly distinct: falls back to PLAIN
      {"uncompressed", true, true, 3, 1, 10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.codec << " dict=" << c.dictionary << " nullable=" << c.nullable
                                      << " distinct=" << c.distinct);
    const RecordBatch data = list_batch(c.rows, 7, c.nullable, c.distinct);
    ParquetWriterOptions o;
    o.codec = *parse_codec(c.codec);
    o.dictionary = c.dictionary;
    o.max_row_group_rows = c.row_group;
    o.page_size = c.page;
    auto path = dir / "lists.parquet";
    // Written in uneven pieces, so row groups take slices of several batches.
    auto w = ParquetWriter::open(path, data.schema(), o);
    ASSERT_TRUE(w) << w.error().message();
    // For 5000 rows the seventh piece starts at 4662 with 338 rows left, so this relies on slice
    // stopping at the batch's end. With groups of 1500, the first takes 777 rows of one piece and
    // 723 of the next.
    for (std::int64_t at = 0; at < c.rows; at += 777) ASSERT_TRUE((*w)->write(data.slice(at, 777)));
    ASSERT_TRUE((*w)->close());

    auto whole = read_parquet_table(path);
    ASSERT_TRUE(whole) << whole.error().message();
    expect_same(*whole, data);
    EXPECT_EQ(whole->schema()->field(1).nullable, c.nullable);

    ParquetReadOptions ro;
    // 333 does not divide the row group sizes: with groups of 1500, the fifth batch covers rows
    // 1332 to 1664 and so crosses the first boundary.
    ro.batch_size = 333;
    auto batches = read_parquet_batches(path, ro);
    ASSERT_TRUE(batches);
    std::int64_t at = 0;
    for (const auto& b : *batches) {
      expect_same(b, data.slice(at, b.num_rows()));
      at += b.num_rows();
    }
    // Catches a reader that stops early, which the comparisons in the loop would not notice.
    EXPECT_EQ(at, c.rows);

    // Every third row by its id: lists are kept or passed over whole, also
    // where a list runs across pages.
    auto filter = std::make_shared<RowFilter>();
    filter->column = 0;
    // The ids hold table-wide row numbers, but the pushed values are positions within the array
    // handed in. They are pushed in ascending order.
    filter->select = [](const Array& ids, std::vector<std::uint32_t>& rows) {
      for (std::int64_t i = 0; i < ids.length(); ++i) {
        if (std::stoll(std::string(ids.string_value(i))) % 3 == 1) rows.push_back(static_cast<std::uint32_t>(i));
      }
    };
    ro.row_filter = filter;
    auto filtered = read_parquet_batches(path, ro);
    ASSERT_TRUE(filtered) << filtered.error().to_string();
    std::vector<RecordBatch> kept;
    // Starts at 1 to match the filter's remainder of 1. The one-row table holds only id 0, so
    // there both sides are empty.
    for (std::int64_t r = 1; r < c.rows; r += 3) kept.push_back(data.slice(r, 1));
    std::int64_t got = 0;
    for (const auto& b : *filtered) {
      // Compared row by row, so the result does not depend on how the reader cuts filtered
      // batches.
      for (std::int64_t i = 0; i < b.num_rows(); ++i) expect_same(b.slice(i, 1), kept[static_cast<std::size_t>(got + i)]);
      got += b.num_rows();
    }
    EXPECT_EQ(got, static_cast<std::int64_t>(kept.size()));
  }
}

// The footer: the three-level layout, values counted per level, item
// bounds in the statistics, and the Arrow schema naming a list of text.
TEST(ParquetLists, FooterLayoutAndStatistics) {
  auto dir = temp_dir("parquet_list_footer");
  ListUtf8Builder b;
  // Builds four rows: [b, null, a], null, [] and [c]. No call ends a list; the next start_list or
  // append_null does, so two start_list calls in a row leave an empty one.
  b.start_list();
  b.append_item("b");
  b.append_null_item();
  b.append_item("a");
  b.append_null();
  b.start_list();
  b.start_list();
  b.append_item("c");
  auto schema = make_schema({{"causes", DataType::list_utf8(), true, {}}});
  const RecordBatch data = *RecordBatch::make(schema, {b.finish()});
  ASSERT_TRUE(write_parquet_file(dir / "f.parquet", data));
  auto file = *ParquetFile::open(dir / "f.parquet");
  const auto& m = file->metadata();
  // The elements are the root, then causes, list and element, each nested in the one before. Only
  // element is a leaf with a physical type, so the row group has one column chunk.
  ASSERT_EQ(m.schema.size(), 4u);
  EXPECT_EQ(m.schema[1].name, "causes");
  EXPECT_FALSE(m.schema[1].type);
  EXPECT_EQ(m.schema[1].repetition, parquet::Repetition::OPTIONAL);
  EXPECT_EQ(m.schema[1].converted_type, parquet::ConvertedType::LIST);
  EXPECT_EQ(m.schema[1].logical_type.kind, parquet::LogicalType::Kind::List);
  EXPECT_EQ(m.schema[2].name, "list");
  EXPECT_EQ(m.schema[2].repetition, parquet::Repetition::REPEATED);
  EXPECT_EQ(m.schema[3].name, "element");
  EXPECT_EQ(m.schema[3].repetition, parquet::Repetition::OPTIONAL);
  EXPECT_EQ(m.schema[3].type, parquet::PhysicalType::BYTE_ARRAY);
  EXPECT_EQ(m.schema[3].logical_type.kind, parquet::LogicalType::Kind::String);
  ASSERT_EQ(m.row_groups.size(), 1u);
  const auto& cm = *m.row_groups[0].columns[0].meta_data;
  EXPECT_EQ(cm.path_in_schema, (std::vector<std::string>{"causes", "list", "element"}));
  EXPECT_EQ(cm.num_values, 6);  // b, null, a | null list | empty | c
  ASSERT_TRUE(cm.statistics);
  // The bounds come from the present items across lists; the null item and the null list take no
  // part.
  EXPECT_EQ(cm.statistics->min_value, "a");
  EXPECT_EQ(cm.statistics->max_value, "c");
  EXPECT_FALSE(cm.statistics->null_count);
  std::string arrow;
  for (const auto& [k, v] : m.key_value_metadata) {
    if (k == "ARROW:schema") arrow = v;
  }
  auto fields = parquet::decode_arrow_schema(arrow);
  ASSERT_TRUE(fields);
  ASSERT_EQ(fields->size(), 1u);
  ASSERT_TRUE((*fields)[0].type);
  EXPECT_EQ((*fields)[0].type->id, TypeId::ListUtf8);
  auto back = read_parquet_table(dir / "f.parquet");
  ASSERT_TRUE(back);
  expect_same(*back, data);
}

// Columns without a single present item, an empty table, and null lists
// refused by a REQUIRED list column.
TEST(ParquetLists, ColumnsWithoutItemsAndRequiredLists) {
  auto dir = temp_dir("parquet_list_edges");
  auto schema = make_schema({{"causes", DataType::list_utf8(), true, {}}});
  struct Case {
    const char* name;
    int shape;  // 0 null lists, 1 empty lists, 2 lists of null items, 3 no rows
  };
  for (const Case& c : {Case{"null lists", 0}, Case{"empty lists", 1}, Case{"null items", 2}, Case{"no rows", 3}}) {
    SCOPED_TRACE(c.name);
    ListUtf8Builder b;
    for (int r = 0; r < (c.shape == 3 ? 0 : 2000); ++r) {
      if (c.shape == 0) {
        b.append_null();
        continue;
      }
      b.start_list();
      // Gives 1, 2 or 3 null items in turn, so these lists are never empty and stay distinct from
      // shape 1.
      if (c.shape == 2) for (int k = 0; k <= r % 3; ++k) b.append_null_item();
    }
    const RecordBatch data = *RecordBatch::make(schema, {b.finish()});
    ParquetWriterOptions o;
    // 2000 rows make groups of 900, 900 and 200, so a whole row group, not just a page, lacks any
    // present item.
    o.max_row_group_rows = 900;
    o.page_size = 100;
    ASSERT_TRUE(write_parquet_file(dir / "e.parquet", data, o));
    auto back = read_parquet_table(dir / "e.parquet");
    ASSERT_TRUE(back) << back.error().message();
    expect_same(*back, data);
  }

  auto required = make_schema({{"causes", DataType::list_utf8(), false, {}}});
  auto w = ParquetWriter::open(dir / "r.parquet", required);
  ASSERT_TRUE(w);
  ListUtf8Builder b;
  b.start_list();
  b.append_null();
  // Built with the nullable schema, under which a null list is legal. The refusal therefore has to
  // come from the writer, which was opened with the required one.
  auto with_null = RecordBatch::make(schema, {b.finish()});
  ASSERT_TRUE(with_null);
  auto bad = (*w)->write(*with_null);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "column 'causes' is not nullable but the batch holds nulls");
}
