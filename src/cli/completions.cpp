#include "cli/completions.h"

#include <fmt/format.h>

#include "runtime/text.h"

namespace korvane::cli {
namespace {

constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand(s)";
constexpr const char* kHelpFlagAbout = "Print help";

std::string identifier(std::string_view name) {
  std::string out;
  for (char c : name) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += word ? c : '_';
  }
  return out;
}

// Options accepted after a subcommand: its own, then the global ones.
std::vector<const ArgDef*> options_of(const CommandDef& root, const CommandDef& sub) {
  std::vector<const ArgDef*> out;
  for (const ArgDef& a : sub.args)
    if (!a.positional) out.push_back(&a);
  for (const ArgDef& a : root.args)
    if (a.global) out.push_back(&a);
  return out;
}

std::vector<std::string> option_words(const std::vector<const ArgDef*>& options) {
  std::vector<std::string> out;
  for (const ArgDef* a : options) {
    if (a->short_name != 0) out.push_back(std::string("-") + a->short_name);
    out.push_back("--" + a->long_name);
  }
  out.push_back("-h");
  out.push_back("--help");
  return out;
}

std::vector<std::string> root_option_words(const CommandDef& root) {
  std::vector<const ArgDef*> options;
  for (const ArgDef& a : root.args) options.push_back(&a);
  return option_words(options);
}

std::vector<std::string> subcommand_words(const CommandDef& root) {
  std::vector<std::string> out;
  for (const CommandDef& c : root.subcommands) out.push_back(c.name);
  out.push_back("help");
  return out;
}

// ---- bash ------------------------------------------------------------------

std::string bash(const CommandDef& root, const std::vector<std::string>& names) {
  const std::string fn = "_" + identifier(names.front());
  std::string s;
  s += fmt::format("# bash completion for {}\n", names.front());
  s += fmt::format("{}() {{\n", fn);
  s += R"(    local cur prev sub i
    COMPREPLY=()
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev=""
    if (( COMP_CWORD > 0 )); then
        prev="${COMP_WORDS[COMP_CWORD-1]}"
    fi
    # "--option=value" arrives as three words: --option, =, value.
    if [[ "${cur}" == "=" ]]; then
        cur=""
    elif [[ "${prev}" == "=" ]] && (( COMP_CWORD > 1 )); then
        prev="${COMP_WORDS[COMP_CWORD-2]}"
    fi
    sub=""
    for (( i = 1; i < COMP_CWORD; i++ )); do
        case "${COMP_WORDS[i]}" in
            -*|=) ;;
            *) sub="${COMP_WORDS[i]}"; break ;;
        esac
    done
    case "${sub}" in
)";
  s += "        \"\")\n";
  s += fmt::format("            COMPREPLY=( $(compgen -W \"{} {}\" -- \"${{cur}}\") )\n",
                   join_strings(root_option_words(root), " "), join_strings(subcommand_words(root), " "));
  s += "            return 0\n            ;;\n";
  s += "        help)\n";
  s += fmt::format("            COMPREPLY=( $(compgen -W \"{}\" -- \"${{cur}}\") )\n",
                   join_strings(subcommand_words(root), " "));
  s += "            return 0\n            ;;\n";
  for (const CommandDef& sub : root.subcommands) {
    const auto options = options_of(root, sub);
    s += fmt::format("        {})\n", sub.name);
    s += "            case \"${prev}\" in\n";
    std::vector<std::string> free_values;  // paths and texts: file names
    for (const ArgDef* a : options) {
      if (a->kind == ArgKind::Enumeration) {
        s += fmt::format("                --{})\n", a->long_name);
        s += fmt::format("                    COMPREPLY=( $(compgen -W \"{}\" -- \"${{cur}}\") )\n",
                         join_strings(a->choices, " "));
        s += "                    return 0\n                    ;;\n";
      } else if (a->takes_value()) {
        free_values.push_back("--" + a->long_name);
      }
    }
    if (!free_values.empty()) {
      s += fmt::format("                {})\n", join_strings(free_values, "|"));
      s += "                    return 0\n                    ;;\n";
    }
    s += "            esac\n";
    s += "            if [[ \"${cur}\" == -* ]]; then\n";
    s += fmt::format("                COMPREPLY=( $(compgen -W \"{}\" -- \"${{cur}}\") )\n",
                     join_strings(option_words(options), " "));
    s += "            fi\n";
    s += "            return 0\n            ;;\n";
  }
  s += "    esac\n}\n\n";
  // An empty reply falls back to file names (paths and the configuration file).
  s += fmt::format("complete -F {} -o bashdefault -o default {}\n", fn, join_strings(names, " "));
  return s;
}

// ---- zsh -------------------------------------------------------------------

std::string zsh_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else if (c == '[' || c == ']' || c == ':' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

std::string zsh_option_line(const CommandDef& root, const ArgDef& a) {
  std::string desc = a.help.empty() ? std::string() : "[" + zsh_escape(a.help) + "]";
  std::string value;
  if (a.takes_value()) {
    std::string action;
    if (a.kind == ArgKind::Enumeration) {
      action = "(" + join_strings(a.choices, " ") + ")";
    } else if (a.kind == ArgKind::Path) {
      action = "_files";
    } else {
      action = "_default";
    }
    value = ":" + a.value_name + ":" + action;
  }
  const std::string repeat = (a.kind == ArgKind::Counter || a.repeatable) ? "*" : "";
  std::string exclusions;
  if (!a.conflicts_with.empty()) {
    exclusions = "(";
    std::vector<std::string> words;
    for (const std::string& id : a.conflicts_with) {
      if (const ArgDef* other = root.find_arg(id)) {
        if (other->short_name != 0) words.push_back(std::string("-") + other->short_name);
        words.push_back("--" + other->long_name);
      }
    }
    exclusions = "(" + join_strings(words, " ") + ")";
  }
  const std::string eq = a.takes_value() ? "=" : "";
  if (a.short_name != 0) {
    return fmt::format("'{}{}'{{-{},--{}{}}}'{}{}'", exclusions, repeat, a.short_name, a.long_name,
                       eq, desc, value);
  }
  return fmt::format("'{}{}--{}{}{}{}'", exclusions, repeat, a.long_name, eq, desc, value);
}

std::string zsh(const CommandDef& root, const std::vector<std::string>& names) {
  const std::string fn = "_" + identifier(names.front());
  std::string s;
  s += fmt::format("#compdef {}\n\n", join_strings(names, " "));
  s += fmt::format("{}() {{\n", fn);
  s += "    local curcontext=\"$curcontext\" state line ret=1\n";
  s += "    typeset -A opt_args\n\n";
  s += "    _arguments -C -s -S \\\n";
  for (const ArgDef& a : root.args) s += "        " + zsh_option_line(root, a) + " \\\n";
  s += fmt::format("        '(-)'{{-h,--help}}'[{}]' \\\n", kHelpFlagAbout);
  s += "        ':command:->command' \\\n";
  s += "        '*::argument:->argument' && ret=0\n\n";
  s += "    case $state in\n";
  s += "        (command)\n";
  s += "            local -a commands\n";
  s += "            commands=(\n";
  for (const CommandDef& c : root.subcommands) {
    s += c.about.empty() ? fmt::format("                '{}'\n", c.name)
                         : fmt::format("                '{}:{}'\n", c.name, zsh_escape(c.about));
  }
  s += fmt::format("                'help:{}'\n", zsh_escape(kHelpAbout));
  s += "            )\n";
  s += fmt::format("            _describe -t commands '{} command' commands && ret=0\n",
                   names.front());
  s += "            ;;\n";
  s += "        (argument)\n";
  s += fmt::format("            curcontext=\"${{curcontext%:*:*}}:{}-command-$line[1]:\"\n",
                   names.front());
  s += "            case $line[1] in\n";
  for (const CommandDef& sub : root.subcommands) {
    s += fmt::format("                ({})\n", sub.name);
    s += "                    _arguments -s -S \\\n";
    for (const ArgDef* a : options_of(root, sub)) s += "                        " + zsh_option_line(root, *a) + " \\\n";
    s += fmt::format("                        '(-)'{{-h,--help}}'[{}]' \\\n", kHelpFlagAbout);
    for (const ArgDef* p : sub.positionals()) {
      s += fmt::format("                        '{}:{}:_files' \\\n", p->required ? "" : ":",
                       p->value_name);
    }
    s += "                        && ret=0\n";
    s += "                    ;;\n";
  }
  s += "                (help)\n";
  s += "                    local -a commands\n";
  s += fmt::format("                    commands=({})\n", join_strings(subcommand_words(root), " "));
  s += "                    _describe -t commands 'command' commands && ret=0\n";
  s += "                    ;;\n";
  s += "            esac\n";
  s += "            ;;\n";
  s += "    esac\n";
  s += "    return ret\n";
  s += "}\n\n";
  s += fmt::format("if [ \"$funcstack[1]\" = \"{}\" ]; then\n", fn);
  s += fmt::format("    {} \"$@\"\n", fn);
  s += "else\n";
  s += fmt::format("    compdef {} {}\n", fn, join_strings(names, " "));
  s += "fi\n";
  return s;
}

// ---- fish ------------------------------------------------------------------

std::string fish_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

std::string fish(const CommandDef& root, const std::vector<std::string>& names) {
  const std::string id = identifier(names.front());
  const std::string subfn = "__" + id + "_subcommand";
  std::string s;
  s += fmt::format("# fish completion for {}\n\n", names.front());
  s += fmt::format("# The first word that is not an option is the subcommand.\nfunction {}\n", subfn);
  s += "    set -l tokens (commandline -opc)\n";
  s += "    set -e tokens[1]\n";
  s += "    for t in $tokens\n";
  s += "        switch $t\n";
  s += "            case '-*'\n";
  s += "                continue\n";
  s += "            case '*'\n";
  s += "                echo $t\n";
  s += "                return 0\n";
  s += "        end\n";
  s += "    end\n";
  s += "    return 1\n";
  s += "end\n\n";
  s += fmt::format("function __{}_needs_subcommand\n", id);
  s += fmt::format("    not {} >/dev/null\n", subfn);
  s += "end\n\n";
  s += fmt::format("function __{}_using_subcommand\n", id);
  s += fmt::format("    set -l sub ({})\n", subfn);
  s += "    test \"$sub\" = \"$argv[1]\"\n";
  s += "end\n\n";

  const std::string needs = fmt::format("-n __{}_needs_subcommand", id);
  const auto using_sub = [&](std::string_view name) {
    return fmt::format("-n '__{}_using_subcommand {}'", id, name);
  };
  const auto option_line = [&](const std::string& condition, const ArgDef& a) {
    std::string line = "    complete -c $cmd " + condition;
    if (a.short_name != 0) line += fmt::format(" -s {}", a.short_name);
    line += " -l " + a.long_name;
    if (a.kind == ArgKind::Enumeration) {
      line += " -x -a " + fish_quote(join_strings(a.choices, " "));
    } else if (a.kind == ArgKind::Path) {
      line += " -r -F";
    } else if (a.kind == ArgKind::Text) {
      line += " -r";
    }
    if (!a.help.empty()) line += " -d " + fish_quote(a.help);
    return line + "\n";
  };

  s += fmt::format("for cmd in {}\n", join_strings(names, " "));
  for (const ArgDef& a : root.args) s += option_line("", a);
  s += fmt::format("    complete -c $cmd -s h -l help -d {}\n", fish_quote(kHelpFlagAbout));
  for (const CommandDef& c : root.subcommands) {
    s += fmt::format("    complete -c $cmd {} -f -a {}", needs, c.name);
    if (!c.about.empty()) s += " -d " + fish_quote(c.about);
    s += "\n";
  }
  s += fmt::format("    complete -c $cmd {} -f -a help -d {}\n", needs, fish_quote(kHelpAbout));
  for (const CommandDef& c : root.subcommands) {
    const std::string cond = using_sub(c.name);
    if (c.positionals().empty()) s += fmt::format("    complete -c $cmd {} -f\n", cond);
    for (const ArgDef& a : c.args)
      if (!a.positional) s += option_line(cond, a);
  }
  std::vector<std::string> sub_names;
  for (const CommandDef& c : root.subcommands) sub_names.push_back(c.name);
  s += fmt::format("    complete -c $cmd {} -f -a {}\n", using_sub("help"),
                   fish_quote(join_strings(sub_names, " ")));
  s += "end\n";
  s += "set -e cmd\n";
  return s;
}

// ---- elvish ----------------------------------------------------------------

std::string elvish_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string elvish_list(const std::vector<std::string>& words) {
  std::vector<std::string> quoted;
  for (const std::string& w : words) quoted.push_back(elvish_quote(w));
  return "[" + join_strings(quoted, " ") + "]";
}

std::string elvish(const CommandDef& root, const std::vector<std::string>& names) {
  std::string s;
  s += fmt::format("# elvish completion for {}\n", names.front());
  s += "use str\n\n";
  s += fmt::format("var {}-completer = {{|@words|\n", identifier(names.front()));
  s += "    var sub = ''\n";
  s += "    for word $words[1..-1] {\n";
  s += "        if (and (eq $sub '') (not (str:has-prefix $word '-'))) {\n";
  s += "            set sub = $word\n";
  s += "        }\n";
  s += "    }\n";
  s += "    var prev = $words[-2]\n";
  s += "    var cur = $words[-1]\n";
  s += "    var values = [\n";
  std::vector<std::string> path_keys;
  for (const CommandDef& c : root.subcommands) {
    for (const ArgDef* a : options_of(root, c)) {
      const std::string key = elvish_quote(c.name + " --" + a->long_name);
      if (a->kind == ArgKind::Enumeration) {
        s += fmt::format("        &{}={}\n", key, elvish_list(a->choices));
      } else if (a->takes_value()) {
        path_keys.push_back(key);
      }
    }
  }
  s += "    ]\n";
  s += "    var files = [\n";
  for (const std::string& key : path_keys) s += fmt::format("        &{}=$true\n", key);
  s += "    ]\n";
  s += "    var options = [\n";
  s += fmt::format("        &''={}\n", elvish_list(root_option_words(root)));
  for (const CommandDef& c : root.subcommands) {
    s += fmt::format("        &{}={}\n", elvish_quote(c.name),
                     elvish_list(option_words(options_of(root, c))));
  }
  s += "    ]\n";
  s += fmt::format("    var commands = {}\n", elvish_list(subcommand_words(root)));
  s += "    var key = $sub' '$prev\n";
  s += "    if (has-key $values $key) {\n";
  s += "        all $values[$key]\n";
  s += "    } elif (has-key $files $key) {\n";
  s += "        edit:complete-filename $cur\n";
  s += "    } elif (and (str:has-prefix $cur '-') (has-key $options $sub)) {\n";
  s += "        all $options[$sub]\n";
  s += "    } elif (or (eq $sub '') (eq $sub 'help')) {\n";
  s += "        all $commands\n";
  s += "    } else {\n";
  s += "        edit:complete-filename $cur\n";
  s += "    }\n";
  s += "}\n";
  for (const std::string& name : names) {
    s += fmt::format("set edit:completion:arg-completer[{}] = ${}-completer\n", name,
                     identifier(names.front()));
  }
  return s;
}

// ---- PowerShell ------------------------------------------------------------

std::string ps_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string ps_array(const std::vector<std::string>& words) {
  std::vector<std::string> quoted;
  for (const std::string& w : words) quoted.push_back(ps_quote(w));
  return "@(" + join_strings(quoted, ", ") + ")";
}

std::string powershell(const CommandDef& root, const std::vector<std::string>& names) {
  std::vector<std::string> quoted_names;
  for (const std::string& n : names) quoted_names.push_back(ps_quote(n));
  std::string s;
  s += fmt::format("# PowerShell completion for {}\n", names.front());
  s += "using namespace System.Management.Automation\n\n";
  s += fmt::format("Register-ArgumentCompleter -Native -CommandName {} -ScriptBlock {{\n",
                   join_strings(quoted_names, ", "));
  s += "    param($wordToComplete, $commandAst, $cursorPosition)\n\n";
  s += "    # Words before the one being completed.\n";
  s += "    $words = @()\n";
  s += "    $elements = $commandAst.CommandElements\n";
  s += "    for ($i = 1; $i -lt $elements.Count; $i++) {\n";
  s += "        if ($elements[$i].Extent.EndOffset -lt $cursorPosition) {\n";
  s += "            $words += $elements[$i].ToString()\n";
  s += "        }\n";
  s += "    }\n";
  s += "    $sub = ''\n";
  s += "    foreach ($word in $words) {\n";
  s += "        if (-not $word.StartsWith('-')) { $sub = $word; break }\n";
  s += "    }\n";
  s += "    $prev = if ($words.Count -gt 0) { $words[$words.Count - 1] } else { '' }\n\n";
  s += "    $values = @{\n";
  std::vector<std::string> path_keys;
  for (const CommandDef& c : root.subcommands) {
    for (const ArgDef* a : options_of(root, c)) {
      const std::string key = ps_quote(c.name + " --" + a->long_name);
      if (a->kind == ArgKind::Enumeration) {
        s += fmt::format("        {} = {}\n", key, ps_array(a->choices));
      } else if (a->takes_value()) {
        path_keys.push_back(key);
      }
    }
  }
  s += "    }\n";
  s += fmt::format("    $fileOptions = {}\n", "@(" + join_strings(path_keys, ", ") + ")");
  s += "    $options = @{\n";
  s += fmt::format("        '' = {}\n", ps_array(root_option_words(root)));
  for (const CommandDef& c : root.subcommands) {
    s += fmt::format("        {} = {}\n", ps_quote(c.name),
                     ps_array(option_words(options_of(root, c))));
  }
  s += "    }\n";
  s += fmt::format("    $commands = {}\n\n", ps_array(subcommand_words(root)));
  s += "    $key = \"$sub $prev\"\n";
  s += "    $candidates = @()\n";
  s += "    $type = [CompletionResultType]::ParameterValue\n";
  s += "    if ($values.ContainsKey($key)) {\n";
  s += "        $candidates = $values[$key]\n";
  s += "    } elseif ($fileOptions -contains $key) {\n";
  s += "        return\n";
  s += "    } elseif ($wordToComplete.StartsWith('-') -and $options.ContainsKey($sub)) {\n";
  s += "        $candidates = $options[$sub]\n";
  s += "        $type = [CompletionResultType]::ParameterName\n";
  s += "    } elseif ($sub -eq '' -or $sub -eq 'help') {\n";
  s += "        $candidates = $commands\n";
  s += "        $type = [CompletionResultType]::Command\n";
  s += "    } else {\n";
  s += "        return\n";
  s += "    }\n";
  s += "    $candidates | Where-Object { $_ -like \"$wordToComplete*\" } | ForEach-Object {\n";
  s += "        [CompletionResult]::new($_, $_, $type, $_)\n";
  s += "    }\n";
  s += "}\n";
  return s;
}

}  // namespace

std::string generate_completions(const CommandDef& root, CompletionShell shell,
                                 const std::vector<std::string>& names) {
  const std::vector<std::string> fallback{root.name};
  const std::vector<std::string>& n = names.empty() ? fallback : names;
  switch (shell) {
    case CompletionShell::Bash: return bash(root, n);
    case CompletionShell::Elvish: return elvish(root, n);
    case CompletionShell::Fish: return fish(root, n);
    case CompletionShell::Powershell: return powershell(root, n);
    case CompletionShell::Zsh: return zsh(root, n);
  }
  return {};
}

}  // namespace korvane::cli
