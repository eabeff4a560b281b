// Tables of every column type for the reader and writer tests.
#pragma once

#include <filesystem>
#include <random>
#include <string>

#include "columnar/builder.h"
#include "columnar/record_batch.h"

namespace korvane::columnar::testing {

// A fresh empty directory under the build tree.
inline std::filesystem::path temp_dir(const std::string& name) {
  // Two callers passing the same name share one directory, and the later call wipes what the
  // earlier one wrote, so names must differ between tests.
  auto dir = std::filesystem::path(KORVANE_BINARY_DIR) / "test-tmp" / name;
  // Clearing first keeps files of an earlier run out of the result. A path that does not exist is
  // no error here.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// `rows` rows of every flat type; every column but "id" has nulls.
// `distinct` bounds the distinct values (small: dictionary pages).
inline RecordBatch all_types_batch(std::int64_t rows, std::uint32_t seed, int distinct = 1 << 30) {
  std::mt19937 rng(seed);
  // Both helpers draw from the one generator, so adding, dropping or moving a draw changes every
  // value after it for the same seed.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Values lie in 0 to distinct - 1, so distinct must be above zero. The default gives up to
  // 1073741823, small enough for the 64-bit products below to fit.
  auto val = [&]() { return static_cast<std::int64_t>(rng() % static_cast<unsigned>(distinct)); };
  StringBuilder id;
  BooleanBuilder b;
  Int32Builder i32;
  Int64Builder i64;
  UInt32Builder u32;
  UInt64Builder u64;
  Float32Builder f32;
  Float64Builder f64;
  StringBuilder s;
  StringBuilder ls(true);
  Date32Builder d32;
  Date64Builder d64;
  // Unit and zone must agree with the ts_ fields of the schema below.
  TimestampBuilder ts_s(TimeUnit::Second), ts_ms(TimeUnit::Milli), ts_us(TimeUnit::Micro, "UTC"), ts_ns(TimeUnit::Nano);
  for (std::int64_t r = 0; r < rows; ++r) {
    // Ids are unique, and all have ten digits for the first nine billion rows, so their text order
    // is also row order.
    id.append(std::to_string(1000000000 + r));
    // One draw in five makes a null, and a null row skips its value draw.
    bool null = pick(5) == 0;
    null ? b.append_null() : b.append(pick(2) == 1);
    null = pick(5) == 0;
    null ? i32.append_null() : i32.append(static_cast<std::int32_t>(val()) - 500);
    null = pick(5) == 0;
    null ? i64.append_null() : i64.append(val() * 1000003 - (std::int64_t{1} << 40));
    null = pick(5) == 0;
    // Results run from 4294967280 to 4294967294, beyond the int32 range, so a signed reading would
    // show. At most 15 values are distinct, whatever the bound.
    null ? u32.append_null() : u32.append(0xfffffff0u + static_cast<std::uint32_t>(val() % 15));
    null = pick(5) == 0;
    null ? u64.append_null() : u64.append(~std::uint64_t{0} - static_cast<std::uint64_t>(val()));
    null = pick(5) == 0;
    null ? f32.append_null() : f32.append(static_cast<float>(val()) / 7.0f);
    null = pick(5) == 0;
    null ? f64.append_null() : f64.append(static_cast<double>(val()) / 3.0 - 1e6);
    null = pick(5) == 0;
    // The final accented letter keeps even a zero-length run from giving an empty or pure ASCII
    // string.
    null ? s.append_null() : s.append(std::string(static_cast<std::size_t>(val() % 13), static_cast<char>('a' + val() % 26)) + "é");
    null = pick(5) == 0;
    null ? ls.append_null() : ls.append("L" + std::to_string(val()));
    null = pick(5) == 0;
    null ? d32.append_null() : d32.append(static_cast<std::int32_t>(val() % 40000) - 10000);
    null = pick(5) == 0;
    // Scaling whole days keeps each value on a day boundary, before or after the epoch: -10000
    // becomes -864000000000.
    null ? d64.append_null() : d64.append((val() % 40000 - 10000) * 86400000LL);
    null = pick(5) == 0;
    null ? ts_s.append_null() : ts_s.append(val() * 37 - 100000);
    null = pick(5) == 0;
    null ? ts_ms.append_null() : ts_ms.append(val() * 3600001 - 5);
    null = pick(5) == 0;
    null ? ts_us.append_null() : ts_us.append(val() * 1000001);
    null = pick(5) == 0;
    null ? ts_ns.append_null() : ts_ns.append(val() * 1000000007 - 3);
  }
  auto schema = make_schema({
      {"id", DataType::utf8(), false, {}},
      {"flag", DataType::boolean(), true, {}},
      {"i32", DataType::int32(), true, {}},
      {"i64", DataType::int64(), true, {}},
      {"u32", DataType::uint32(), true, {}},
      {"u64", DataType::uint64(), true, {}},
      {"f32", DataType::float32(), true, {}},
      {"f64", DataType::float64(), true, {}},
      {"text", DataType::utf8(), true, {}},
      {"large", DataType::large_utf8(), true, {}},
      {"d32", DataType::date32(), true, {}},
      {"d64", DataType::date64(), true, {}},
      {"ts_s", DataType::timestamp(TimeUnit::Second), true, {}},
      {"ts_ms", DataType::timestamp(TimeUnit::Milli), true, {}},
      {"ts_us", DataType::timestamp(TimeUnit::Micro, "UTC"), true, {}},
      {"ts_ns", DataType::timestamp(TimeUnit::Nano), true, {}},
  });
  // The finished columns are matched to the fields by position, so this list and the schema must
  // change together.
  return *RecordBatch::make(schema, {id.finish(), b.finish(), i32.finish(), i64.finish(), u32.finish(), u64.finish(),
                                     f32.finish(), f64.finish(), s.finish(), ls.finish(), d32.finish(), d64.finish(),
                                     ts_s.finish(), ts_ms.finish(), ts_us.finish(), ts_ns.finish()});
}

}  // namespace korvane::columnar::testing
