// Page compression codecs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "columnar/buffer.h"
#include "columnar/parquet_metadata.h"
#include "runtime/error.h"

namespace korvane::columnar::parquet {

// Decompresses `in` into `out` (resized to exactly `uncompressed_size`).
Status decompress(Codec codec, std::string_view in, std::size_t uncompressed_size, Buffer& out);
// Compresses `in`, appending to `out`. `level` < 0 means the codec's default.
Status compress(Codec codec, int level, std::string_view in, std::string& out);

}  // namespace korvane::columnar::parquet
