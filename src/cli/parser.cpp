/*
 * Turns an argument list into matched values, or into a ready text with an exit status for help
 * and usage errors. The Parser walks the words once from left to right: each is sorted into
 * option, subcommand or positional, looked up in the command definitions and stored under its
 * argument's id. The chosen subcommand decides which definitions apply to the words after it. When
 * the words run out, defaults are filled in and missing required arguments reported. The rendering
 * functions build their text from the same definitions, so usage lines and tips follow the
 * declarations.
 */
#include "cli/parser.h"

#include <algorithm>
#include <filesystem>

#include "runtime/text.h"

namespace korvane::cli {
namespace {

constexpr const char* kHelpSubcommandAbout =
    "Print this message or the help of the given subcommand(s)";

// "--format <FORMAT>", "--yes", "<CONFIG>" as usage and messages show them.
std::string arg_display(const ArgDef& a) {
  if (a.positional) return "<" + a.value_name + ">";
  std::string out = "--" + a.long_name;
  if (a.takes_value()) out += " <" + a.value_name + ">";
  return out;
}

std::string possible_values(const ArgDef& a) {
  return "[possible values: " + join_strings(a.choices, ", ") + "]";
}

// Levenshtein distance in bytes, kept in a single row. `diag` holds the value up and to the left,
// which the row has already overwritten. "confg" against "config" gives 1, for one insertion.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// Changes ASCII letters alone, independent of the locale; other bytes pass through.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The candidate the user most likely meant: the same word in another case, a
// word it abbreviates, or one a small typo away.
std::optional<std::string> similar(std::string_view given, const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates)
    if (lower(c) == lower(given)) return c;
  // Leading dashes are left out when judging length, so that "--" does not make a one-letter
  // option look long enough to be an abbreviation. The comparisons themselves use the full word,
  // as the candidates carry dashes too.
  const std::string_view bare = given.substr(given.find_first_not_of('-') == std::string_view::npos
                                                 ? given.size()
                                                 : given.find_first_not_of('-'));
  if (bare.size() >= 2) {
    for (const std::string& c : candidates)
      if (c.starts_with(given)) return c;
  }
  std::optional<std::string> best;
  // Allows one edit, or a quarter of the bare length if that is more: 5 letters allow 1 edit, 12
  // allow 3. The strict comparison below keeps the earliest candidate on a tie. "--formt" has 5
  // bare letters and is 1 edit from "--format", so it is suggested.
  std::size_t best_distance = std::max<std::size_t>(1, bare.size() / 4) + 1;
  for (const std::string& c : candidates) {
    const std::size_t d = edit_distance(given, c);
    if (d < best_distance) best = c, best_distance = d;
  }
  return best;
}

std::string usage_line(const CommandDef& root, const CommandDef* sub, std::string_view bin) {
  std::string out = "Usage: " + std::string(bin);
  if (sub == nullptr) {
    out += " [OPTIONS]";
    if (!root.subcommands.empty()) out += root.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return out;
  }
  out += " " + sub->name + " [OPTIONS]";
  // Required options are spelled out because "[OPTIONS]" would hide that the command fails without
  // them.
  for (const ArgDef& a : sub->args)
    if (!a.positional && a.required) out += " " + arg_display(a);
  for (const ArgDef* p : sub->positionals())
    out += p->required ? " <" + p->value_name + ">" : " [" + p->value_name + "]";
  return out;
}

struct HelpRow {
  std::string left;
  std::string right;
};

void append_rows(std::string& out, std::string_view heading, const std::vector<HelpRow>& rows) {
  if (rows.empty()) return;
  // The right column starts two spaces after the longest left part: with left parts of 6 and 10
  // bytes, the shorter row gets 4 + 2 = 6 spaces. Lengths are in bytes, so non-ASCII text on the
  // left would shift the column.
  std::size_t width = 0;
  for (const HelpRow& r : rows) width = std::max(width, r.left.size());
  out += "\n";
  out += heading;
  out += ":\n";
  for (const HelpRow& r : rows) {
    std::string line = "  " + r.left;
    if (!r.right.empty()) line += std::string(width - r.left.size() + 2, ' ') + r.right;
    out += line + "\n";
  }
}

HelpRow option_row(const ArgDef& a) {
  HelpRow row;
  // Four spaces stand in for "-x, " so that the long names line up.
  row.left = a.short_name != 0 ? std::string("-") + a.short_name + ", " : std::string("    ");
  row.left += "--" + a.long_name;
  if (a.takes_value()) row.left += " <" + a.value_name + ">";
  if (a.kind == ArgKind::Counter || a.repeatable) row.left += "...";
  std::vector<std::string> parts;
  if (!a.help.empty()) parts.push_back(a.help);
  if (a.default_value) parts.push_back("[default: " + *a.default_value + "]");
  if (!a.choices.empty()) parts.push_back(possible_values(a));
  row.right = join_strings(parts, " ");
  return row;
}

HelpRow help_flag_row() { return {"-h, --help", "Print help"}; }

}  // namespace

// Uses the file name of args[0] without its directories, so "/usr/bin/tool" shows as "tool". An
// absent or empty name falls back to the declared one, and invalid UTF-8 is replaced before it
// reaches a message.
std::string display_name(const CommandDef& root, const std::vector<std::string>& args) {
  if (args.empty() || args.front().empty()) return root.name;
  std::string name = std::filesystem::path(args.front()).filename().string();
  return name.empty() ? root.name : utf8_lossy(name);
}

std::string render_help(const CommandDef& root, const CommandDef* sub, std::string_view bin) {
  std::string out;
  const CommandDef& cmd = sub != nullptr ? *sub : root;
  if (!cmd.about.empty()) out += cmd.about + "\n\n";
  out += usage_line(root, sub, bin) + "\n";

  if (sub == nullptr) {
    std::vector<HelpRow> commands;
    for (const CommandDef& c : root.subcommands) commands.push_back({c.name, c.about});
    // "help" is not among the root's subcommands, since the parser handles that word itself; its
    // row is therefore added here.
    commands.push_back({"help", kHelpSubcommandAbout});
    append_rows(out, "Commands", commands);
  }

  std::vector<HelpRow> arguments;
  for (const ArgDef* p : cmd.positionals()) {
    arguments.push_back({p->required ? "<" + p->value_name + ">" : "[" + p->value_name + "]",
                         p->help});
  }
  append_rows(out, "Arguments", arguments);

  // Options under their headings, in order of first appearance; the global
  // counters and -h close the main "Options" list.
  std::vector<std::pair<std::string, std::vector<HelpRow>>> sections{{"Options", {}}};
  // Finds the section or appends a new one. The reference holds only until the next new heading,
  // because growing the vector can move its elements; use it at once, as the loop below does.
  const auto section = [&](const std::string& heading) -> std::vector<HelpRow>& {
    for (auto& [name, rows] : sections)
      if (name == heading) return rows;
    return sections.emplace_back(heading, std::vector<HelpRow>{}).second;
  };
  for (const ArgDef& a : cmd.args)
    if (!a.positional) section(a.help_heading.empty() ? "Options" : a.help_heading).push_back(option_row(a));
  // The root's own help has listed the global arguments in the loop above already; a subcommand's
  // help must fetch them from the root.
  if (sub != nullptr) {
    for (const ArgDef& a : root.args)
      if (a.global) sections.front().second.push_back(option_row(a));
  }
  sections.front().second.push_back(help_flag_row());
  for (const auto& [heading, rows] : sections) append_rows(out, heading, rows);
  return out;
}

std::string render_usage_error(const CommandDef& root, const CommandDef* sub,
                               std::string_view bin, std::string_view message) {
  std::string out = "error: ";
  out += message;
  out += "\n\n" + usage_line(root, sub, bin) + "\n\n";
  out += "For more information, try '--help'.\n";
  return out;
}

namespace {

// State of a single parse. It keeps references to the definitions and the arguments, so both must
// outlive it, and run() moves the result out, so an instance serves one call. The handlers return
// a ParserExit to stop the parse and nullopt to go on.
class Parser {
 public:
  Parser(const CommandDef& root, const std::vector<std::string>& args)
      : root_(root), args_(args), bin_(display_name(root, args)) {}

  std::expected<ParsedCommandLine, ParserExit> run() {
    // A bare call that is set to show help counts as a usage error: the help text goes to standard
    // error with status 2, unlike the status 0 of a requested help.
    if (args_.size() <= 1 && root_.help_on_bare_invocation) {
      return std::unexpected(ParserExit{2, false, render_help(root_, nullptr, bin_)});
    }
    bool only_positionals = false;
    for (i_ = 1; i_ < args_.size(); ++i_) {
      const std::string& tok = args_[i_];
      std::optional<ParserExit> stop;
      // The first "--" is dropped, and later words are positionals even with a leading dash. A
      // second "--" is then a positional itself.
      if (!only_positionals && tok == "--") {
        only_positionals = true;
        continue;
      }
      if (!only_positionals && tok.starts_with("--")) {
        stop = long_option(tok);
      } else if (!only_positionals && tok.size() > 1 && tok[0] == '-') {
        stop = short_cluster(tok);
      } else if (sub_ == nullptr && !only_positionals) {
        stop = subcommand_word(tok);
      } else {
        // Also reached after "--" with no subcommand chosen, where the word is rejected as
        // unexpected.
        stop = positional(tok);
      }
      if (stop) return std::unexpected(std::move(*stop));
      if (done_) break;
    }
    if (sub_ == nullptr) {
      if (root_.subcommand_required) {
        std::vector<std::string> names;
        for (const CommandDef& c : root_.subcommands) names.push_back(c.name);
        names.push_back("help");
        return std::unexpected(error("a subcommand is required but one was not provided\n  [subcommands: " +
                                     join_strings(names, ", ") + "]"));
      }
    } else if (auto stop = finish_subcommand()) {
      return std::unexpected(std::move(*stop));
    }
    // Gives unused flags and counters an entry with zero occurrences, so the decoder finds their
    // ids. try_emplace leaves entries from the command line as they are.
    for (const ArgDef& a : root_.args) {
      if (!a.takes_value()) result_.root.try_emplace(a.id);
    }
    return std::move(result_);
  }

 private:
  // The usage line follows `sub_` at this moment: before a subcommand is recognised it shows the
  // root's form, afterwards the subcommand's.
  ParserExit error(std::string message) const {
    return {2, false, render_usage_error(root_, sub_, bin_, message)};
  }
  ParserExit help(const CommandDef* sub) const {
    return {0, true, render_help(root_, sub, bin_)};
  }

  // Global arguments live with the root; all others with the subcommand.
  ArgMatches& matches_for(const ArgDef& a) { return a.global ? result_.root : result_.sub; }

  // The subcommand's own option wins over a global one of the same name. Once a subcommand is
  // chosen, the root's options that are not global can no longer be used.
  const ArgDef* lookup_long(std::string_view name) const {
    if (sub_ != nullptr)
      if (const ArgDef* a = sub_->find_long(name)) return a;
    const ArgDef* a = root_.find_long(name);
    return a != nullptr && (a->global || sub_ == nullptr) ? a : nullptr;
  }

  const ArgDef* lookup_short(char c) const {
    if (sub_ != nullptr)
      if (const ArgDef* a = sub_->find_short(c)) return a;
    const ArgDef* a = root_.find_short(c);
    return a != nullptr && (a->global || sub_ == nullptr) ? a : nullptr;
  }

  std::optional<ParserExit> unknown_argument(const std::string& tok) const {
    std::string message = "unexpected argument '" + utf8_lossy(tok) + "' found";
    // The value after "=" is cut off so that it does not distort the search for a similar name;
    // "--formt=json" is compared as "--formt".
    const std::string name = tok.substr(0, tok.find('='));
    if (name.starts_with("--")) {
      const CommandDef& cmd = sub_ != nullptr ? *sub_ : root_;
      // "--help" is listed by hand because long_option() handles it without a definition.
      std::vector<std::string> candidates{"--help"};
      for (const ArgDef& a : cmd.args)
        if (!a.positional) candidates.push_back("--" + a.long_name);
      for (const ArgDef& a : root_.args)
        if (a.global) candidates.push_back("--" + a.long_name);
      if (name == "--config" && cmd.find_arg("config") != nullptr) {
        message += "\n\n  tip: the configuration file is given as a plain argument, without '--config'";
      } else if (auto tip = similar(name, candidates); tip && *tip != name) {
        message += "\n\n  tip: a similar argument exists: '" + *tip + "'";
      }
    }
    return error(message);
  }

  std::optional<ParserExit> long_option(const std::string& tok) {
    // Splits at the first "=", so a value may contain more of them. In "--format=json" the sign is
    // at index 8 and the name takes 8 - 2 = 6 characters. "--format=" gives an empty value, which
    // differs from giving none.
    const std::size_t eq = tok.find('=');
    const std::string name = tok.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    std::optional<std::string> inline_value;
    if (eq != std::string::npos) inline_value = tok.substr(eq + 1);
    if (name == "help") {
      if (inline_value) {
        return error("unexpected value '" + utf8_lossy(*inline_value) +
                     "' for '--help' found; no more were expected");
      }
      return help(sub_);
    }
    const ArgDef* def = lookup_long(name);
    if (def == nullptr) return unknown_argument(tok);
    return occurrence(*def, inline_value);
  }

  std::optional<ParserExit> short_cluster(const std::string& tok) {
    // Handles letters one by one, so "-vv" raises a counter v twice. The first letter that takes a
    // value claims the rest of the word, which means an "h" inside that value does not ask for
    // help.
    for (std::size_t k = 1; k < tok.size(); ++k) {
      const char c = tok[k];
      if (c == 'h') return help(sub_);
      const ArgDef* def = lookup_short(c);
      if (def == nullptr) return unknown_argument(std::string("-") + tok.substr(k, 1));
      if (def->takes_value()) {
        std::optional<std::string> inline_value;
        if (k + 1 < tok.size()) {
          // For an option o with a value, "-ofile" and "-o=file" both give "file". When nothing
          // follows the letter, occurrence() takes the next word.
          inline_value = tok.substr(tok[k + 1] == '=' ? k + 2 : k + 1);
        }
        return occurrence(*def, inline_value);
      }
      if (k + 1 < tok.size() && tok[k + 1] == '=') {
        return error("unexpected value '" + utf8_lossy(tok.substr(k + 2)) + "' for '" +
                     arg_display(*def) + "' found; no more were expected");
      }
      if (auto stop = occurrence(*def, std::nullopt)) return stop;
    }
    return std::nullopt;
  }

  // Records one use of an option, from either the long or the short form. Flags and counters take
  // no value and just count; the other kinds store a checked value, given inline or as the next
  // word.
  std::optional<ParserExit> occurrence(const ArgDef& def, std::optional<std::string> inline_value) {
    ArgMatches& matches = matches_for(def);
    MatchedArg& m = matches[def.id];
    if (!def.takes_value()) {
      if (inline_value) {
        return error("unexpected value '" + utf8_lossy(*inline_value) + "' for '" +
                     arg_display(def) + "' found; no more were expected");
      }
      // Looks only at what was given earlier on the line, within the same root or subcommand
      // values. Two exclusive arguments must therefore name each other to be caught in both
      // orders.
      for (const std::string& other : def.conflicts_with) {
        auto it = matches.find(other);
        if (it != matches.end() && it->second.occurrences > 0) {
          const ArgDef* o = (def.global ? root_ : *sub_).find_arg(other);
          return error("the argument '" + arg_display(def) + "' cannot be used with '" +
                       (o != nullptr ? arg_display(*o) : other) + "'");
        }
      }
      if (def.kind == ArgKind::Flag && m.occurrences > 0) {
        return error("the argument '" + arg_display(def) + "' cannot be used multiple times");
      }
      // The count stops at 255; further repeats are accepted without effect.
      if (m.occurrences < 255) ++m.occurrences;
      return std::nullopt;
    }

    std::string value;
    if (inline_value) {
      value = std::move(*inline_value);
    } else {
      const bool has_next = i_ + 1 < args_.size();
      const std::string* next = has_next ? &args_[i_ + 1] : nullptr;
      // A next word that looks like an option is not taken as the value, so a forgotten value does
      // not swallow the option behind it. A lone "-" and an empty word are accepted. A value such
      // as "-5" has to be written with "=", as the tip shows.
      if (next == nullptr || (next->size() > 1 && (*next)[0] == '-')) {
        std::string message =
            "a value is required for '" + arg_display(def) + "' but none was supplied";
        if (!def.choices.empty()) message += "\n  " + possible_values(def);
        if (next != nullptr) {
          message += "\n\n  tip: a value starting with '-' is given as '--" + def.long_name +
                     "=" + utf8_lossy(*next) + "'";
        }
        return error(message);
      }
      value = *next;
      // Steps over the consumed word; otherwise run() would read it again as a positional or
      // subcommand.
      ++i_;
    }
    if (m.occurrences > 0 && !def.repeatable) {
      return error("the argument '" + arg_display(def) + "' cannot be used multiple times");
    }
    if (auto stop = check_value(def, value)) return stop;
    ++m.occurrences;
    m.values.push_back(std::move(value));
    return std::nullopt;
  }

  // Shared by options and positionals. UTF-8 is checked first, which lets the later message quote
  // the value unchanged. Choices match exactly, including case: "JSON" for a choice "json" is
  // refused, with "json" as the tip.
  std::optional<ParserExit> check_value(const ArgDef& def, const std::string& value) const {
    if (!is_valid_utf8(value)) {
      return error("invalid UTF-8 was detected in the value '" + utf8_lossy(value) + "' of '" +
                   arg_display(def) + "'");
    }
    if (def.kind == ArgKind::Enumeration &&
        std::find(def.choices.begin(), def.choices.end(), value) == def.choices.end()) {
      std::string message = "invalid value '" + value + "' for '" + arg_display(def) + "'\n  " +
                            possible_values(def);
      if (auto tip = similar(value, def.choices)) {
        message += "\n\n  tip: a similar value exists: '" + *tip + "'";
      }
      return error(message);
    }
    return std::nullopt;
  }

  std::optional<ParserExit> subcommand_word(const std::string& tok) {
    // "help" alone and "help help" show the root's help, and "help" with a subcommand shows that
    // one's. A further word after the target is rejected.
    if (tok == "help") {
      done_ = true;
      if (i_ + 1 >= args_.size()) return help(nullptr);
      const std::string& target = args_[i_ + 1];
      const CommandDef* sub = root_.find_subcommand(target);
      if (sub == nullptr && target != "help") return unknown_subcommand(target);
      if (i_ + 2 < args_.size()) return unknown_argument(args_[i_ + 2]);
      return help(sub);
    }
    sub_ = root_.find_subcommand(tok);
    if (sub_ == nullptr) return unknown_subcommand(tok);
    result_.subcommand = tok;
    return std::nullopt;
  }

  std::optional<ParserExit> unknown_subcommand(const std::string& tok) const {
    std::string message = "unrecognized subcommand '" + utf8_lossy(tok) + "'";
    std::vector<std::string> names;
    for (const CommandDef& c : root_.subcommands) names.push_back(c.name);
    if (auto tip = similar(tok, names)) {
      message += "\n\n  tip: a similar subcommand exists: '" + *tip + "'";
    }
    return error(message);
  }

  // Positionals fill the declared slots in order, one word per slot, and options may stand between
  // them. With two slots, a third word is reported as unexpected.
  std::optional<ParserExit> positional(const std::string& tok) {
    if (sub_ == nullptr) return unknown_argument(tok);
    const std::vector<const ArgDef*> slots = sub_->positionals();
    if (next_positional_ >= slots.size()) return unknown_argument(tok);
    const ArgDef& def = *slots[next_positional_++];
    if (auto stop = check_value(def, tok)) return stop;
    MatchedArg& m = result_.sub[def.id];
    ++m.occurrences;
    m.values.push_back(tok);
    return std::nullopt;
  }

  // Completes the subcommand's values after the last word. Anything given already has an entry and
  // is skipped; an optional argument without a default stays absent, which is how the decoder can
  // tell that it was not given.
  std::optional<ParserExit> finish_subcommand() {
    std::vector<std::string> missing;
    for (const ArgDef& a : sub_->args) {
      if (result_.sub.contains(a.id)) continue;
      if (!a.takes_value()) {
        result_.sub[a.id];
      } else if (a.default_value) {
        // Zero occurrences tell a default from a typed value, which has at least one. The default
        // does not pass through check_value(), so its declaration must hold a valid choice.
        result_.sub[a.id] = MatchedArg{{*a.default_value}, 0, true};
      } else if (a.required) {
        missing.push_back(arg_display(a));
      }
    }
    // Missing arguments are collected first so that one message names them together.
    if (!missing.empty()) {
      return error("the following required arguments were not provided:\n  " +
                   join_strings(missing, "\n  "));
    }
    return std::nullopt;
  }

  const CommandDef& root_;
  const std::vector<std::string>& args_;
  std::string bin_;
  // Null until subcommand_word() recognises a name; this decides between reading a word as a
  // subcommand and as a positional.
  const CommandDef* sub_ = nullptr;
  ParsedCommandLine result_;
  // Index of the current word, shared by the run() loop and by occurrence(), which moves it past a
  // separate value.
  std::size_t i_ = 1;
  // Next free positional slot of the subcommand; it goes up by one for each accepted slot and does
  // not go back.
  std::size_t next_positional_ = 0;
  bool done_ = false;
};

}  // namespace

std::expected<ParsedCommandLine, ParserExit> parse_command_line(const CommandDef& root,
                                                                const std::vector<std::string>& args) {
  // The temporary Parser lives to the end of this expression, and the result is moved out of it,
  // so no reference to it remains.
  return Parser(root, args).run();
}

}  // namespace korvane::cli
