#include <gtest/gtest.h>

#include "columnar/cell.h"
#include "columnar/csv.h"
#include "runtime/atomic_file.h"
#include "test_tables.h"

using namespace korvane;
using namespace korvane::columnar;

namespace {

// All records of a text, the header included, fields joined by '|'.
Result<std::vector<std::string>> records(std::string text) {
  CsvReadOptions o;
  o.has_header = false;
  KORVANE_ASSIGN_OR_RETURN(auto r, CsvReader::from_string(std::move(text), "t.csv", o));
  std::vector<std::string> out;
  std::vector<std::string_view> f;
  for (;;) {
    KORVANE_ASSIGN_OR_RETURN(const bool more, r.next(f));
    if (!more) break;
    std::string line;
    for (std::size_t i = 0; i < f.size(); ++i) line += (i ? "|" : "") + std::string(f[i]);
    out.push_back(line);
  }
  return out;
}

}  // namespace

TEST(Csv, ReadsRfc4180Records) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a,b\n1,2\n", {"a|b", "1|2"}},
      {"a,b\r\n1,2\r\n", {"a|b", "1|2"}},
      {"a,b\n1,2", {"a|b", "1|2"}},
      {"\xEF\xBB\xBF" "a,b\n", {"a|b"}},
      {"\"x,y\",\"say \"\"hi\"\"\"\n", {"x,y|say \"hi\""}},
      {"\"line\nbreak\",\"cr\r\nlf\"\n", {"line\nbreak|cr\r\nlf"}},
      {",\n,,\n", {"|", "||"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"\"\"\n", {""}},
      {"a\"b,c\n", {"a\"b|c"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = records(c.text);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Csv, ErrorsNameLineAndField) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"a,b\n1,\"open\n", "t.csv: line 2, field 2: unterminated quoted field"},
      {"a\n\"x\"y\n", "t.csv: line 2, field 1: unexpected character after a closing quote"},
      {"a,b\n\"1\n2\",3\n4,\"x\"z\n", "t.csv: line 4, field 2: unexpected character after a closing quote"},
  };
  for (const auto& c : cases) {
    auto got = records(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().to_string(), c.message);
  }
}

TEST(Csv, StreamsLargeFilesAcrossBufferRefills) {
  auto dir = columnar::testing::temp_dir("csv_stream");
  std::string text = "id,note\n";
  for (int i = 0; i < 60000; ++i) text += std::to_string(i) + ",\"q\"\"" + std::string(static_cast<std::size_t>(i % 50), 'x') + "\nz\"\n";
  ASSERT_TRUE(write_file_atomic(dir / "big.csv", text));
  auto r = CsvReader::open(dir / "big.csv");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->column_index("note"), 1u);
  std::vector<std::string_view> f;
  int n = 0;
  while (*r->next(f)) {
    ASSERT_EQ(f.size(), 2u);
    ASSERT_EQ(f[0], std::to_string(n));
    ASSERT_EQ(f[1], "q\"" + std::string(static_cast<std::size_t>(n % 50), 'x') + "\nz");
    ++n;
  }
  EXPECT_EQ(n, 60000);
  EXPECT_EQ(r->line(), 1u + 2 * 59999 + 1);
}

TEST(Csv, WriterQuotesOnlyWhenNeeded) {
  std::string out;
  for (std::string_view f : {"plain", "a,b", "say \"x\"", "cr\r", "lf\n", "", " sp "}) {
    append_csv_field(out, f);
    out += '|';
  }
  EXPECT_EQ(out, "plain|\"a,b\"|\"say \"\"x\"\"\"|\"cr\r\"|\"lf\n\"|| sp |");
}

TEST(Csv, TypedTablesRoundTripThroughTheCanonicalForm) {
  auto dir = columnar::testing::temp_dir("csv_typed");
  const RecordBatch data = columnar::testing::all_types_batch(700, 4);
  auto w = CsvWriter::open(dir / "t.csv");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write_batch(data.slice(0, 300), true));
  ASSERT_TRUE(w->write_batch(data.slice(300, 400), false));
  ASSERT_TRUE(w->close());
  CsvTableOptions o;
  o.schema = data.schema();
  o.batch_size = 256;
  auto r = CsvTableReader::open(dir / "t.csv", o);
  ASSERT_TRUE(r) << r.error().to_string();
  std::vector<RecordBatch> parts;
  while (true) {
    auto b = r->next();
    ASSERT_TRUE(b.has_value()) << b.error().to_string();
    if (!*b) break;
    parts.push_back(**b);
  }
  ASSERT_EQ(parts.size(), 3u);
  auto got = concatenate_batches(parts);
  for (std::size_t c = 0; c < data.num_columns(); ++c) {
    const Array& want = data.column(c);
    for (std::int64_t i = 0; i < data.num_rows(); ++i) {
      // Empty texts read back as nulls; otherwise the canonical text agrees.
      ASSERT_EQ(format_cell(got.column(c), i), format_cell(want, i)) << data.schema()->field(c).name << " row " << i;
    }
  }
}

TEST(Csv, TypedReadErrors) {
  struct Case {
    std::string text;
    std::string spec;
    std::string message;
  };
  const Case cases[] = {
      {"a,b\n1,2\n", "a:int32,c:utf8", "t.csv: no column named 'c' in the header"},
      {"a,b\n1,2\nx,3\n", "a:int32", "t.csv: line 3, column 'a': 'x' is not a valid int32"},
      {"a\n2021-02-30\n", "a:date32", "t.csv: line 2, column 'a': '2021-02-30' is not a valid date32[day]"},
      {"a,b\n1\n", "a:int32", "t.csv: line 2: expected 2 fields, found 1"},
      {"a\n\n", "a:int32!", "t.csv: line 2, column 'a': empty value in a column that is not nullable"},
      {"a\n3000000000\n", "a:int32", "t.csv: line 2, column 'a': '3000000000' is not a valid int32"},
      // The first bad cell in file order is reported: the earlier row wins
      // over an earlier column, and the earlier column within a row.
      {"a,b\n1,2\n3,y\nx,4\n", "a:int32,b:int32", "t.csv: line 3, column 'b': 'y' is not a valid int32"},
      {"a,b\n1,2\nx,y\n", "a:int32,b:int32", "t.csv: line 3, column 'a': 'x' is not a valid int32"},
      {"a,b\n1,2\n3,\n,4\n", "a:int32!,b:int32!",
       "t.csv: line 3, column 'b': empty value in a column that is not nullable"},
      {"a,b\n1,x\n2\n", "a:int32,b:int32", "t.csv: line 2, column 'b': 'x' is not a valid int32"},
      {"a,b\n1,2\n2\n3,x\n", "a:int32,b:int32", "t.csv: line 3: expected 2 fields, found 1"},
      {"a,b\nx,1\n\"2,3\n", "a:int32,b:utf8", "t.csv: line 2, column 'a': 'x' is not a valid int32"},
      // Dates whose day count fits but whose count in the unit does not.
      {"a\n2000-01-01T00:00:00\n9999999999-12-31T00:00:00\n", "a:timestamp[us]",
       "t.csv: line 3, column 'a': '9999999999-12-31T00:00:00' is not a valid timestamp[us]"},
      {"a\n-9999999999-01-01 00:00:00.5\n", "a:timestamp[ms]",
       "t.csv: line 2, column 'a': '-9999999999-01-01 00:00:00.5' is not a valid timestamp[ms]"},
      {"a\n9999999999-12-31\n", "a:date64", "t.csv: line 2, column 'a': '9999999999-12-31' is not a valid date64[ms]"},
  };
  for (const auto& c : cases) {
    auto schema = parse_schema_spec(c.spec);
    ASSERT_TRUE(schema) << c.spec;
    CsvTableOptions o;
    o.schema = *schema;
    auto reader = CsvReader::from_string(c.text, "t.csv");
    ASSERT_TRUE(reader);
    auto t = CsvTableReader::from_reader(std::move(*reader), o);
    std::string err;
    if (!t) {
      err = t.error().to_string();
    } else {
      while (true) {
        auto b = t->next();
        if (!b) { err = b.error().to_string(); break; }
        if (!*b) break;
      }
    }
    EXPECT_EQ(err, c.message) << c.text;
  }
  EXPECT_FALSE(parse_schema_spec("a:int8"));
  EXPECT_FALSE(parse_schema_spec("novalue"));
  auto s = parse_schema_spec("id:utf8!, when:timestamp[us], tags:list<utf8>");
  ASSERT_TRUE(s);
  EXPECT_FALSE((*s)->field(0).nullable);
  EXPECT_EQ((*s)->field(1).type, DataType::timestamp(TimeUnit::Micro));
  EXPECT_EQ((*s)->field(2).type.id, TypeId::ListUtf8);
}
