#include "stage/input_stamps.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "config/digest.h"
#include "runtime/atomic_file.h"
#include "stage/json_text.h"

namespace korvane {
namespace {

constexpr std::uint64_t kStampsFormatVersion = 1;

// Size and modification time of `file`, recorded under `path`.
InputFileStamp stamp_as(const std::filesystem::path& file, std::string path) {
  InputFileStamp stamp;
  stamp.path = std::move(path);
  std::error_code ec;
  const auto status = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(status)) return stamp;
  stamp.exists = true;
  if (std::filesystem::is_regular_file(status)) {
    stamp.size_bytes = std::filesystem::file_size(file, ec);
    if (ec) stamp.size_bytes = 0;
  }
  const auto mtime = std::filesystem::last_write_time(file, ec);
  if (!ec) {
    const auto since = std::chrono::file_clock::to_sys(mtime).time_since_epoch();
    stamp.modified_unix_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  }
  return stamp;
}

InputFileStamp stamp_one(const std::filesystem::path& file) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(file, ec);
  return stamp_as(file, (ec ? file : absolute).lexically_normal().generic_string());
}

// Stamps as a JSON integer: the format keeps negative times apart.
json::Value signed_value(std::int64_t v) {
  if (v >= 0) return json::Value::from_unsigned(static_cast<std::uint64_t>(v));
  json::Value out;
  out.kind = json::Kind::Negative;
  out.negative_value = v;
  return out;
}

std::optional<std::int64_t> signed_of(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->kind == json::Kind::Unsigned && v->unsigned_value <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->unsigned_value);
  }
  if (v->kind == json::Kind::Negative) return v->negative_value;
  return std::nullopt;
}

json::Value stamp_list(const std::vector<InputFileStamp>& stamps) {
  json::Value list = json::Value::array();
  for (const auto& f : stamps) {
    json::Value item = json::Value::object();
    item.add("path", json::Value::from_string(f.path));
    item.add("exists", json::Value::from_bool(f.exists));
    item.add("size_bytes", json::Value::from_unsigned(f.size_bytes));
    item.add("modified_unix_ns", signed_value(f.modified_unix_ns));
    list.push(std::move(item));
  }
  return list;
}

// The stamps of a list, or nothing when an item is not a stamp.
std::optional<std::vector<InputFileStamp>> stamps_of(const json::Value& list) {
  std::vector<InputFileStamp> out;
  for (const auto& item : list.items) {
    const json::Value* p = item.find("path");
    const json::Value* exists = item.find("exists");
    const json::Value* size = item.find("size_bytes");
    const auto mtime = signed_of(item.find("modified_unix_ns"));
    if (p == nullptr || p->kind != json::Kind::String || exists == nullptr || exists->kind != json::Kind::Bool ||
        size == nullptr || size->kind != json::Kind::Unsigned || !mtime) {
      return std::nullopt;
    }
    out.push_back(InputFileStamp{p->text, exists->boolean, size->unsigned_value, *mtime});
  }
  return out;
}

}  // namespace

std::string InputStamps::digest() const {
  std::string text;
  for (const auto& f : files) {
    text += fmt::format("{}\t{}\t{}\t{}\n", f.path, f.exists ? 1 : 0, f.size_bytes, f.modified_unix_ns);
  }
  return config::sha256_hex(text);
}

InputStamps stamp_input_files(const std::vector<std::filesystem::path>& files) {
  InputStamps out;
  out.files.reserve(files.size());
  for (const auto& f : files) out.files.push_back(stamp_one(f));
  std::sort(out.files.begin(), out.files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  out.files.erase(std::unique(out.files.begin(), out.files.end(),
                              [](const auto& a, const auto& b) { return a.path == b.path; }),
                  out.files.end());
  return out;
}

std::vector<InputFileStamp> stamp_output_files(const std::filesystem::path& dir,
                                               const std::vector<std::string>& folders) {
  std::vector<InputFileStamp> out;
  for (const auto& folder : folders) {
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(dir / folder, ec);
    if (ec) continue;
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec) || is_temporary_name(it->path().filename().string())) continue;
      out.push_back(stamp_as(it->path(), it->path().lexically_relative(dir).generic_string()));
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return out;
}

Status write_input_stamps(const std::filesystem::path& path, const InputStamps& stamps) {
  json::Value doc = json::Value::object();
  doc.add("format_version", json::Value::from_unsigned(kStampsFormatVersion));
  doc.add("inputs_sha256", json::Value::from_string(stamps.digest()));
  doc.add("files", stamp_list(stamps.files));
  doc.add("outputs", stamp_list(stamps.outputs));
  return write_file_atomic(path, json::write_pretty(doc) + "\n");
}

std::optional<InputStamps> read_input_stamps(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc || doc->kind != json::Kind::Object) return std::nullopt;
  const json::Value* version = doc->find("format_version");
  const json::Value* files = doc->find("files");
  const json::Value* outputs = doc->find("outputs");
  if (version == nullptr || version->kind != json::Kind::Unsigned || version->unsigned_value != kStampsFormatVersion ||
      files == nullptr || files->kind != json::Kind::Array ||
      (outputs != nullptr && outputs->kind != json::Kind::Array)) {
    return std::nullopt;
  }
  InputStamps out;
  auto inputs = stamps_of(*files);
  if (!inputs) return std::nullopt;
  out.files = std::move(*inputs);
  if (outputs != nullptr) {
    auto written = stamps_of(*outputs);
    if (!written) return std::nullopt;
    out.outputs = std::move(*written);
  }
  return out;
}

std::optional<std::string> output_change_since(const std::filesystem::path& record, const std::filesystem::path& dir) {
  const auto recorded = read_input_stamps(record);
  if (!recorded) return std::nullopt;
  for (const auto& written : recorded->outputs) {
    const InputFileStamp now = stamp_as(dir / written.path, written.path);
    if (!now.exists) return fmt::format("no longer found: {}", written.path);
    if (now != written) return fmt::format("changed: {}", written.path);
  }
  return std::nullopt;
}

std::optional<std::string> input_change_since(const std::filesystem::path& record, const InputStamps& current) {
  const auto recorded = read_input_stamps(record);
  if (!recorded) return "no record of the files the earlier run read";
  return first_input_change(*recorded, current);
}

std::optional<std::string> first_input_change(const InputStamps& recorded, const InputStamps& current) {
  std::size_t i = 0, j = 0;
  while (i < recorded.files.size() || j < current.files.size()) {
    if (j == current.files.size() || (i < recorded.files.size() && recorded.files[i].path < current.files[j].path)) {
      return fmt::format("no longer found: {}", recorded.files[i].path);
    }
    if (i == recorded.files.size() || current.files[j].path < recorded.files[i].path) {
      return fmt::format("new: {}", current.files[j].path);
    }
    const auto& a = recorded.files[i];
    const auto& b = current.files[j];
    if (a != b) {
      if (a.exists && !b.exists) return fmt::format("no longer found: {}", a.path);
      if (!a.exists && b.exists) return fmt::format("new: {}", b.path);
      return fmt::format("changed: {}", a.path);
    }
    ++i;
    ++j;
  }
  return std::nullopt;
}

}  // namespace korvane
