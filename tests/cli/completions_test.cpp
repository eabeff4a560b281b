// Completion scripts: each shell's own syntax check, and what they complete.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "cli/command_tree.h"
#include "cli/completions.h"
#include "test_support.h"

namespace korvane::cli {
namespace {

using ::testing::HasSubstr;
using testing::run_shell;
using testing::shell_quote;
using testing::TempDir;

const std::vector<std::string> kNames{"korvane_cli", "korvane"};

std::string script(CompletionShell shell) {
  return generate_completions(build_cli_command(), shell, kNames);
}

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    out.insert(line.substr(0, line.find('\t')));  // fish adds "\tdescription"
  }
  return out;
}

bool have(const char* program) {
  return run_shell(std::string("command -v ") + program).status == 0;
}

TEST(Completions, EveryScriptNamesEverySubcommandOptionAndWord) {
  const CommandDef root = build_cli_command();
  for (CompletionShell shell : {CompletionShell::Bash, CompletionShell::Elvish, CompletionShell::Fish,
                                CompletionShell::Powershell, CompletionShell::Zsh}) {
    SCOPED_TRACE(std::string(enum_word(shell)));
    const std::string s = script(shell);
    EXPECT_EQ(s, script(shell)) << "deterministic";
    for (const std::string& name : kNames) EXPECT_THAT(s, HasSubstr(name));
    for (const CommandDef& sub : root.subcommands) {
      EXPECT_THAT(s, HasSubstr(sub.name)) << sub.name;
      for (const ArgDef& a : sub.args) {
        if (a.positional) continue;
        // fish writes "-l name", the others "--name".
        EXPECT_TRUE(s.find("--" + a.long_name) != std::string::npos ||
                    s.find("-l " + a.long_name) != std::string::npos)
            << a.long_name;
        for (const std::string& word : a.choices) EXPECT_THAT(s, HasSubstr(word));
      }
    }
  }
}

struct SyntaxCheck {
  CompletionShell shell;
  const char* program;
  const char* command;  // %s is the script path
};

TEST(Completions, ScriptsPassTheirShellsSyntaxCheck) {
  const SyntaxCheck checks[] = {
      {CompletionShell::Bash, "bash", "bash -n %s"},
      {CompletionShell::Zsh, "zsh", "zsh -n %s"},
      {CompletionShell::Fish, "fish", "fish --no-execute %s"},
  };
  TempDir dir;
  for (const SyntaxCheck& c : checks) {
    SCOPED_TRACE(c.program);
    if (!have(c.program)) {
      ADD_FAILURE() << c.program << " is not installed (scripts/setup installs it)";
      continue;
    }
    const auto path = dir.path() / (std::string("korvane.") + c.program);
    testing::write_text(path, script(c.shell));
    std::string command = c.command;
    command.replace(command.find("%s"), 2, shell_quote(path.string()));
    const auto r = run_shell(command);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

struct CompletionCase {
  std::vector<std::string> words;  // the last word is the one being completed
  std::set<std::string> expected;  // must all be offered
  std::set<std::string> absent = {};  // must not be offered
};

const std::vector<CompletionCase>& completion_cases() {
  static const std::vector<CompletionCase> cases = {
      {{"korvane", ""},
       {"prepare", "results", "study", "config", "config-source", "check", "clean",
        "manifest-inspect", "manifest-diff", "completions", "help"}},
      {{"korvane", "conf"}, {"config", "config-source"}, {"check"}},
      {{"korvane", "-"}, {"-v", "--verbose", "-q", "--quiet", "-h", "--help"}, {"--format"}},
      {{"korvane", "config", "c.toml", "--format", ""}, {"json", "toml"}},
      {{"korvane", "-v", "study", "--resume-policy", ""}, {"auto", "strict"}},
      {{"korvane", "clean", "c.toml", "--target", "re"}, {"report", "results"}, {"all"}},
      {{"korvane", "manifest-inspect", "--stage", ""}, {"prepare", "analysis"}},
      {{"korvane", "completions", "--shell", ""}, {"bash", "elvish", "fish", "powershell", "zsh"}},
      {{"korvane", "check", "c.toml", "--cohort-source", ""}, {"build", "files"}},
      {{"korvane", "manifest-inspect", "--st"}, {"--stage"}, {"--shell"}},
      {{"korvane", "results", "c.toml", "--"},
       {"--analysis-arg", "--analysis-input-dir", "--print-plan", "--verbose", "--help"},
       {"--output-dir", "--cohort-source"}},
      {{"korvane", "prepare", "--"},
       {"--print-plan", "--resume-policy", "--bef-source-path", "--external-root", "--quiet"},
       {"--analysis-arg"}},
      {{"korvane_cli", "help", "manifest"}, {"manifest-inspect", "manifest-diff"}},
  };
  return cases;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

void expect_offers(const CompletionCase& c, const std::set<std::string>& offered, const std::string& raw) {
  for (const std::string& word : c.expected) EXPECT_TRUE(offered.contains(word)) << word << " in\n" << raw;
  for (const std::string& word : c.absent) EXPECT_FALSE(offered.contains(word)) << word << " in\n" << raw;
}

TEST(Completions, BashCompletesSubcommandsOptionsAndWords) {
  ASSERT_TRUE(have("bash"));
  TempDir dir;
  const auto path = dir.path() / "korvane.bash";
  testing::write_text(path, script(CompletionShell::Bash));
  for (const CompletionCase& c : completion_cases()) {
    SCOPED_TRACE(joined(c.words));
    std::string words;
    for (const auto& w : c.words) words += shell_quote(w) + " ";
    const std::string program = "source " + shell_quote(path.string()) + "; COMP_WORDS=(" + words +
                                "); COMP_CWORD=" + std::to_string(c.words.size() - 1) +
                                "; _korvane_cli; printf '%s\\n' \"${COMPREPLY[@]}\"";
    const auto r = run_shell("bash -c " + shell_quote(program));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_offers(c, lines_of(r.out), r.out);
  }
  // Both executable names are registered.
  const auto r = run_shell("bash -c " + shell_quote("source " + shell_quote(path.string()) +
                                                    "; complete -p korvane korvane_cli"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("-F _korvane_cli"));
}

TEST(Completions, BashHandlesTheEqualsForm) {
  TempDir dir;
  const auto path = dir.path() / "korvane.bash";
  testing::write_text(path, script(CompletionShell::Bash));
  // Readline splits "--format=" into "--format" and "=".
  for (const std::string& words : {std::string("korvane config c --format = ''"),
                                   std::string("korvane config c --format =")}) {
    SCOPED_TRACE(words);
    const std::string program = "source " + shell_quote(path.string()) + "; COMP_WORDS=(" + words +
                                "); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _korvane_cli; "
                                "printf '%s\\n' \"${COMPREPLY[@]}\"";
    const auto r = run_shell("bash -c " + shell_quote(program));
    EXPECT_EQ(lines_of(r.out), (std::set<std::string>{"json", "toml"})) << r.err;
  }
}

TEST(Completions, BashLeavesPathsToFileNameCompletion) {
  // An empty reply makes bash fall back to file names ("-o default").
  TempDir dir;
  const auto path = dir.path() / "korvane.bash";
  testing::write_text(path, script(CompletionShell::Bash));
  for (const std::string& words : {std::string("korvane config c.toml --output ''"),
                                   std::string("korvane prepare ''"),
                                   std::string("korvane check c.toml --quarn-root ''"),
                                   std::string("korvane manifest-diff --left ''")}) {
    SCOPED_TRACE(words);
    const std::string program = "source " + shell_quote(path.string()) + "; COMP_WORDS=(" + words +
                                "); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _korvane_cli; "
                                "echo ${#COMPREPLY[@]}";
    const auto r = run_shell("bash -c " + shell_quote(program));
    EXPECT_EQ(r.out, "0\n") << r.err;
  }
}

TEST(Completions, FishCompletesSubcommandsOptionsAndWords) {
  ASSERT_TRUE(have("fish"));
  TempDir dir;
  const auto path = dir.path() / "korvane.fish";
  testing::write_text(path, script(CompletionShell::Fish));
  for (const CompletionCase& c : completion_cases()) {
    SCOPED_TRACE(joined(c.words));
    const std::string line = joined(c.words);
    const std::string program =
        "source " + shell_quote(path.string()) + "; complete -C" + shell_quote(line);
    const auto r = run_shell("fish --no-config -c " + shell_quote(program));
    ASSERT_EQ(r.status, 0) << r.err;
    expect_offers(c, lines_of(r.out), r.out);
  }
}

TEST(Completions, ElvishCompleterOffersSubcommandsOptionsAndWords) {
  // elvish is not part of the required toolset; check it where it exists.
  if (!have("elvish")) GTEST_SKIP() << "elvish is not installed";
  // The edit: module exists only in interactive shells: drop the lines that
  // register the completer and call the completer itself.
  std::string definition;
  std::istringstream in(script(CompletionShell::Elvish));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("set edit:")) definition += line + "\n";
  }
  TempDir dir;
  for (const CompletionCase& c : completion_cases()) {
    SCOPED_TRACE(joined(c.words));
    std::string call = "$korvane_cli-completer";
    for (const auto& w : c.words) call += " '" + w + "'";
    const auto path = dir.path() / "korvane.elv";
    testing::write_text(path, definition + "put (" + call + ") | each {|w| echo $w }\n");
    const auto r = run_shell("elvish " + shell_quote(path.string()));
    ASSERT_EQ(r.status, 0) << r.err;
    // elvish filters the candidates by the typed prefix itself.
    std::set<std::string> offered;
    for (const std::string& w : lines_of(r.out))
      if (w.starts_with(c.words.back())) offered.insert(w);
    expect_offers(c, offered, r.out);
  }
}

TEST(Completions, ZshDeclaresValuesForEveryEnumeration) {
  const std::string s = script(CompletionShell::Zsh);
  EXPECT_THAT(s, HasSubstr("#compdef korvane_cli korvane\n"));
  EXPECT_THAT(s, HasSubstr("'--format=[Output format]:FORMAT:(json toml)'"));
  EXPECT_THAT(s, HasSubstr("'--resume-policy=:RESUME_POLICY:(auto strict)'"));
  EXPECT_THAT(s, HasSubstr("'--target=[Which output directories to clean]:TARGET:(report results all)'"));
  EXPECT_THAT(s, HasSubstr("'--cohort-source=:COHORT_SOURCE:(build files)'"));
  EXPECT_THAT(s, HasSubstr("'*--analysis-arg=:ANALYSIS_ARGS:_default'"));
  EXPECT_THAT(s, HasSubstr("'(-q --quiet)*'{-v,--verbose}'[Increase logging verbosity]'"));
  EXPECT_THAT(s, HasSubstr("'::CONFIG:_files'"));  // optional for prepare and study
  EXPECT_THAT(s, HasSubstr("':CONFIG:_files'"));
  EXPECT_THAT(s, HasSubstr("compdef _korvane_cli korvane_cli korvane"));
}

TEST(Completions, ZshCompletesInAnInteractiveShell) {
  // An interactive zsh on a pseudo-terminal (zsh/zpty) loads the script with
  // compinit; a wrapper of compadd records the candidates that match the word
  // being completed, then Tab is typed after each command line.
  ASSERT_TRUE(have("zsh"));
  TempDir dir;
  const std::string d = dir.path().string();
  testing::write_text(dir.path() / "_korvane_cli", script(CompletionShell::Zsh));
  testing::write_text(dir.path() / "setup.zsh",
                      "fpath=(" + d + " $fpath)\n"
                      "autoload -Uz compinit && compinit -u -d " + d + "/zcompdump\n"
                      "compadd() {\n"
                      "  local -a hits\n"
                      "  builtin compadd -A hits \"$@\"\n"
                      "  (( ${#hits} )) && print -rl -- \"${hits[@]}\" >> " + d + "/offered\n"
                      "  builtin compadd \"$@\"\n"
                      "}\n"
                      "bindkey '^I' complete-word\n");
  for (const CompletionCase& c : completion_cases()) {
    SCOPED_TRACE(joined(c.words));
    std::filesystem::remove(dir.path() / "offered");
    testing::write_text(dir.path() / "drive.zsh",
                        "zmodload zsh/zpty\n"
                        "zpty z zsh -f -i\n"
                        "zpty -w z 'source " + d + "/setup.zsh'\n"
                        "zpty -w -n z '" + joined(c.words) + "'$'\\t'\n"
                        "for i in {1..200}; do [[ -s " + d + "/offered ]] && break; sleep 0.05; done\n"
                        "sleep 0.3\n"
                        "zpty -d z\n");
    const auto r = run_shell("timeout 20 zsh -f " + shell_quote(d + "/drive.zsh"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string offered = testing::read_text(dir.path() / "offered");
    expect_offers(c, lines_of(offered), offered);
  }
}

TEST(Completions, ZshRegistersBothNamesThroughCompinit) {
  // Installed as "_korvane_cli" on the function path, compinit picks up the
  // #compdef line for both executable names.
  ASSERT_TRUE(have("zsh"));
  TempDir dir;
  testing::write_text(dir.path() / "_korvane_cli", script(CompletionShell::Zsh));
  const auto r = run_shell(
      "cd " + shell_quote(dir.path().string()) +
      " && zsh -f -c 'fpath=($PWD $fpath); autoload -Uz compinit && compinit -u -d ./zcompdump; "
      "print -r -- ${_comps[korvane]} ${_comps[korvane_cli]}'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "_korvane_cli _korvane_cli\n");
}

}  // namespace
}  // namespace korvane::cli
