/*
 * Tests the TOML parser in two ways: against Python's tomllib on a list of documents, and against
 * fixed expectations for error positions and source spans. For the comparison, the parsed
 * documents are turned into tagged JSON, written to a file beside a small Python script, and the
 * script parses the same texts and prints any difference. A rejected document is stored as null,
 * so both readers must also agree on what is invalid. The comparison needs /usr/bin/python3 with
 * tomllib.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/toml_document.h"

namespace korvane::config {
namespace {

// A tagged form of a parsed value that Python can rebuild from tomllib's
// result: ["s", text], ["i", "digits"], ["f", number|"nan"|"inf"|"-inf"],
// ["b", flag], ["d"], arrays as lists, tables as objects.
nlohmann::json tagged(const TomlValue& v) {
  // The tags keep kinds apart that would compare equal in Python, such as 1, 1.0 and True.
  switch (v.kind) {
    case TomlKind::String: return {"s", v.text};
    case TomlKind::Integer: {
      __int128 x = v.integer;
      bool neg = x < 0;
      // The magnitude is taken in unsigned arithmetic because the smallest 128-bit value has no
      // positive counterpart. For -17 the cast gives 2^128 - 17, and 0 minus that wraps round to
      // 17.
      unsigned __int128 m = neg ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(x)
                                : static_cast<unsigned __int128>(x);
      std::string digits;
      // The digits come out last first, hence the insertion at the front. The test sits at the end
      // of the loop so that zero still yields "0".
      do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
        m /= 10;
      } while (m > 0);
      return {"i", (neg ? "-" : "") + digits};
    }
    case TomlKind::Float:
      // JSON has no form for these values, and NaN is not equal to itself, so they travel as text.
      // The sign of a NaN is dropped on both sides.
      if (std::isnan(v.number)) return {"f", "nan"};
      if (std::isinf(v.number)) return {"f", v.number < 0 ? "-inf" : "inf"};
      return {"f", v.number};
    case TomlKind::Boolean: return {"b", v.boolean};
    // Only the kind is passed on, not the date or time itself. The explicit array call makes this
    // a list with one element.
    case TomlKind::DateTime: return nlohmann::json::array({"d"});
    case TomlKind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : v.array) out.push_back(tagged(item));
      return out;
    }
    case TomlKind::Table: {
      nlohmann::json out = nlohmann::json::object();
      // The JSON object does not keep the order of entries, so the comparison is by key and not by
      // position.
      for (const auto& e : v.table.entries) out[e.key] = tagged(*e.value);
      return out;
    }
  }
  return nullptr;
}

// Tests bool before int because Python's bool is a subclass of int; otherwise true would be tagged
// as an integer. The script prints a line for a document that differs and ends with "done" and the
// number of cases.
const char* kPython = R"PY(
import json, math, sys, tomllib, datetime
def tag(v):
    if isinstance(v, bool): return ["b", v]
    if isinstance(v, str): return ["s", v]
    if isinstance(v, int): return ["i", str(v)]
    if isinstance(v, float):
        if math.isnan(v): return ["f", "nan"]
        if math.isinf(v): return ["f", "inf" if v > 0 else "-inf"]
        return ["f", v]
    if isinstance(v, (datetime.datetime, datetime.date, datetime.time)): return ["d"]
    if isinstance(v, list): return [tag(x) for x in v]
    if isinstance(v, dict): return {k: tag(x) for k, x in v.items()}
    raise TypeError(type(v))
cases = json.load(open(sys.argv[1], encoding='utf-8'))
for i, case in enumerate(cases):
    try:
        doc = tomllib.loads(case["text"])
        py = tag(doc)
    except tomllib.TOMLDecodeError:
        py = None
    ours = case["ours"]
    if py != ours:
        print("case", i, "differs:", repr(case["text"]), json.dumps(py), json.dumps(ours))
print("done", len(cases))
)PY";

// No expected results are stored, as tomllib's answer decides, so a new case is just its text. The
// texts must be valid UTF-8, because dumping them to JSON throws on other bytes.
const std::vector<std::string> kDocuments = {
    "",
    "# comment only\n",
    "a = 1\r\nb = 'x'\r\n",
    "key = \"value\"\nbare_key-1 = 1\n\"quoted key\" = 2\n'literal key' = 3\n\"\" = 4\n",
    "a.b.c = 1\na.b.d = 2\na . e = 3\n",
    "site.\"google.com\" = true\n",
    "s = \"tab\\t nl\\n quote\\\" bs\\\\ u\\u00e9 U\\U0001F600\"\n",
    "s = \"\"\"\nfirst\n  second\\\n    third \\\n\n  fourth\"\"\"\n",
    "s = \"\"\"two quotes \"\" and end\"\"\"\"\"\n",
    "s = '''\nraw \\n text ''with'' quotes'''\n",
    "s = '''four''''\n",
    "l = 'C:\\Users\\x'\n",
    "i = [+99, 42, 0, -17, 1_000, 5_349_221, 0xDEADBEEF, 0xdead_beef, 0o755, 0b1101, -0, +0]\n",
    "big = 170141183460469231731687303715884105727\nsmall = -170141183460469231731687303715884105728\n",
    "f = [+1.0, 3.1415, -0.01, 5e+22, 1e06, -2E-2, 6.626e-34, 224_617.445_991_228, 0.0, -0.0, 1e-400]\n",
    "f = [inf, +inf, -inf, nan, +nan, -nan]\n",
    "b = [true, false]\n",
    "d = [1979-05-27T07:32:00Z, 1979-05-27T00:32:00.999999-07:00, 1979-05-27 07:32:00, 1979-05-27, 07:32:00, "
    "00:32:00.5, 1979-05-27t07:32:00z]\n",
    "a = [ [1, 2], [\"a\", 'b'], [1.0, [true]], [], ]\n",
    "a = [\n  1, # one\n  2,\n\n  # trailing comment\n]\n",
    "t = { x = 1, y = { z = \"a\" }, w.v = 2 }\n",
    "t = {}\n",
    "[a]\nx = 1\n[a.b]\ny = 2\n[c.d.e]\nz = 3\n[c]\nw = 4\n",
    "[[fruits]]\nname = \"apple\"\n[fruits.physical]\ncolor = \"red\"\n[[fruits.varieties]]\nname = \"red "
    "delicious\"\n[[fruits.varieties]]\nname = \"granny\"\n[[fruits]]\nname = \"banana\"\n",
    "[fruit]\napple.color = \"red\"\napple.taste.sweet = true\n[fruit.apple.texture]\nsmooth = true\n",
    "[ spaced . header ]\nk = 1\n",
    "k = \"\\u0000 null\"\n",
    // invalid documents: both readers reject them (integers beyond 128 bits
    // and floats beyond the double range, which Python keeps, are covered by ErrorPositions)
    "a = 1\na = 2\n",
    "[a]\n[a]\n",
    "a.b = 1\n[a]\nc = 2\n",
    "a = {b = 1}\n[a]\nc = 2\n",
    "a = [1]\n[[a]]\n",
    "[[a]]\n[a]\n",
    "a = 01\n",
    "a = 1__0\n",
    "a = _1\n",
    "a = 0x\n",
    "a = +0x10\n",
    "a = 1.\n",
    "a = .1\n",
    "a = 1e\n",
    "a = \"unterminated\n",
    "a = \"bad \\q escape\"\n",
    "a = \"\\uD800\"\n",
    "a = 'ctrl \x01'\n",
    "a = \"x\" b = 1\n",
    "a =\n",
    "= 1\n",
    "a = {b = 1,}\n",
    "a = {b = 1\n}\n",
    "a = [1 2]\n",
    "a = truee\n",
    "a = 1979-02-30\n",
    "a = 24:00:00\n",
    "a = 1\rb = 2\n",
    "[a.b]\n[a]\nb.c = 1\n",
    "a = { b = { c = 1 } }\na.b.d = 2\n",
    "k = \"\"\"a\"\"\"\"\"\"\n",
};

TEST(TomlParser, AgreesWithPythonTomllib) {
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& text : kDocuments) {
    auto doc = parse_toml(text);
    cases.push_back({{"text", text}, {"ours", doc ? tagged(*doc) : nlohmann::json(nullptr)}});
  }
  const std::string dir = KORVANE_BINARY_DIR;
  // Both streams are temporaries that close at once, so the files are complete before Python
  // starts.
  std::ofstream(dir + "/toml_cases.json") << cases.dump();
  std::ofstream(dir + "/toml_cases.py") << kPython;
  // Error output is merged into the pipe, so a Python traceback also makes the comparison of the
  // output fail.
  const std::string cmd = "/usr/bin/python3 " + dir + "/toml_cases.py " + dir + "/toml_cases.json 2>&1";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  pclose(pipe);
  // The closing line must be the whole output; one "differs" line or a script that stops early
  // breaks the equality.
  EXPECT_EQ(out, "done " + std::to_string(kDocuments.size()) + "\n");
}

TEST(TomlParser, ErrorPositions) {
  struct Case {
    const char* text;
    std::size_t line, column;
    const char* message;
  };
  // Columns count characters from 1, not bytes. In the second case the two-byte é is one column,
  // which puts the stray y at 9 instead of 10.
  for (const Case& c : {Case{"a = 1\nb = 2\na = 3\n", 3, 1, "duplicate key `a`"},
                        Case{"x = \"é\" y\n", 1, 9, "expected newline, `#`"},
                        Case{"[t]\nv = 12345678901234567890123456789012345678901\n", 2, 5, "integer number overflowed"},
                        Case{"v = 1e999\n", 1, 5, "floating-point number overflowed"}}) {
    auto doc = parse_toml(c.text);
    ASSERT_FALSE(doc) << c.text;
    // The error carries an offset into the text, which is turned into a line and column only here.
    const auto lc = toml_line_column(c.text, doc.error().span.begin);
    EXPECT_EQ(lc.line, c.line) << c.text;
    EXPECT_EQ(lc.column, c.column) << c.text;
    EXPECT_EQ(doc.error().message, c.message);
  }
}

TEST(TomlParser, SpansOfKeysAndValues) {
  const std::string text = "[sec]\nkey = [1, 2]\n";
  auto doc = parse_toml(text);
  ASSERT_TRUE(doc);
  const TomlEntry* sec = doc->table.find("sec");
  ASSERT_NE(sec, nullptr);
  // The span of a table's value covers its header line text, not its body. Spans are half-open, so
  // end minus begin is the length.
  EXPECT_EQ(text.substr(sec->value->span.begin, sec->value->span.end - sec->value->span.begin), "[sec]");
  const TomlEntry* key = sec->value->table.find("key");
  EXPECT_EQ(text.substr(key->key_span.begin, key->key_span.end - key->key_span.begin), "key");
  EXPECT_EQ(text.substr(key->value->span.begin, key->value->span.end - key->value->span.begin), "[1, 2]");
  // "key = " takes six columns, so the value starts at column 7, and the six carets match the six
  // characters of "[1, 2]".
  EXPECT_EQ(format_toml_error(text, key->value->span, "msg"),
            "TOML parse error at line 2, column 7\n  |\n2 | key = [1, 2]\n  |       ^^^^^^\nmsg");
}

}  // namespace
}  // namespace korvane::config
