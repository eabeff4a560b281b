// The raw-data source catalogue: plain-text listings of raw register files
// ("quarn_sas.txt", "eksterne_sas.txt", then the files named in
// TAMSEL_CATALOG_FILES, separated by ";"), one path per line, "#" comments.
// Every listed path is re-rooted under the raw-data root of this machine
// (the first root whose text contains "rawdata"), and configured register
// paths given as a bare file name or a file-name pattern are rewritten to
// the listed location. Anything that cannot be placed through the catalogue
// is resolved as an ordinary path list against the base directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvane {

struct SourceCatalog {
  // Lower-cased file name -> catalogue paths ("/" separators), in reading order.
  std::unordered_map<std::string, std::vector<std::string>> by_name;
  bool empty() const { return by_name.empty(); }
};

// Cuts at "/", trims every piece and drops blank ones: "a//b/ c /" -> a, b, c.
std::vector<std::string> split_path_segments(std::string_view text);

// The raw-data roots (base_paths entries, else base_path) and the base
// directory (the trimmed base_path when base_paths has no entries at all).
struct CatalogBase {
  std::vector<std::string> roots;
  std::optional<std::string> base_dir;
};
CatalogBase catalog_base(const std::optional<std::string>& base_path, const std::vector<std::string>& base_paths);

// The default catalogue files, then the TAMSEL_CATALOG_FILES entries.
std::vector<std::string> catalog_file_list();

// A listed path in slash form, moved under the first root containing
// "rawdata" after the "/rawdata/" marker (overlapping segments merged).
std::string reroot_catalog_path(std::string_view listed, const std::vector<std::string>& roots);

// Adds the lines of one catalogue text (CR LF or LF line ends). `taken`
// holds the lower-cased paths already read.
void add_catalog_text(SourceCatalog& catalog, std::string_view text, const std::vector<std::string>& roots,
                      std::vector<std::string>& taken);
// Reads every catalogue file of `files` (each resolved against the base
// directory); unreadable or non-UTF-8 files are skipped.
SourceCatalog build_source_catalog(const std::vector<std::string>& files, const CatalogBase& base);

std::string resolve_catalog_path(const SourceCatalog& catalog, const std::optional<std::string>& base_dir,
                                 std::string_view item);
std::string resolve_catalog_path_list(const SourceCatalog& catalog, const std::optional<std::string>& base_dir,
                                      std::string_view value);

// Loads the catalogue for one configuration and rewrites its register path
// values (the configuration layer applies it to each of them).
class SourceCatalogResolver {
 public:
  static SourceCatalogResolver load(const std::optional<std::string>& base_path,
                                    const std::vector<std::string>& base_paths);
  std::string rewrite(std::string_view value) const;
  void rewrite_in_place(std::string& value) const { value = rewrite(value); }
  void rewrite_in_place(std::optional<std::string>& value) const {
    if (value) *value = rewrite(*value);
  }
  const SourceCatalog& catalog() const { return catalog_; }
  const CatalogBase& base() const { return base_; }

 private:
  SourceCatalog catalog_;
  CatalogBase base_;
};

}  // namespace korvane
