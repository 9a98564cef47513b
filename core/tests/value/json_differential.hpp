// Differential check of the JSON reader against Python's json module on
// mutated JSON texts: both must accept and refuse the same texts, and what
// both accept must be the same value.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/src/value/value.hpp"
#include "core/tests/value/oracle.hpp"

namespace va::test {

// Built once and shared by every round. The seeds reach the edges of the format: both 64-bit
// integer bounds and 2^64, -0 and -0.0, simple escapes and surrogate pairs, raw multi-byte UTF-8,
// duplicate and empty keys, deep nesting, stray whitespace, and 1e308 near the double limit.
inline const std::vector<std::string>& json_seeds() {
  static const std::vector<std::string> seeds = {
      R"({"a":[1,2.5,-0,1e3,"x\u00e9\ud83d\ude00"],"b":{"c":null,"d":true},"e":"\"\\"})",
      R"([9223372036854775807,-9223372036854775808,18446744073709551616,1.5e-7,0.1,-0.0])",
      R"({"k":{"k":{"k":[[[[{"z":false}]]]]}},"k2":"\t\n\r\b\f\/"})",
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
      "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
      R"({"dup":1,"dup":[2],"":{}})",
      "  [ 1 ,\n 2 ]\r\n",
      "1e308",
  };
  return seeds;
}

// Byte-level edits, splices and insertions of JSON fragments.
inline std::string mutate(std::mt19937& rng, const std::vector<std::string>& seeds) {
  static const char* const kFragments[] = {
      "[",    "]",    "{",    "}",    "\"", ",",  ":",   "\\",       "\\u",    "d800",
      "dc00", "e",    "E+",   "-",    ".",  "0",  "9",   "null",     "tru",    "1e400",
      "\x01", "\xC3", "\xA9", "\xFF", " ",  "\n", "NaN", "Infinity", "{\"a\":"};
  std::string s = seeds[rng() % seeds.size()];
  const int edits = 1 + int(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    // The position ranges up to size inclusive, so inserts can append at the end; the erase and
    // overwrite cases skip a position equal to size.
    const std::size_t at = rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0: s.insert(at, kFragments[rng() % (sizeof kFragments / sizeof kFragments[0])]); break;
      case 1:
        // Erases 1 to 3 bytes; std::string::erase stops at the end when fewer bytes are left.
        if (at < s.size()) s.erase(at, 1 + rng() % 3);
        break;
      case 2:
        if (at < s.size()) s[at] = char(rng());
        break;
      case 3: {
        const std::string& other = seeds[rng() % seeds.size()];
        // A splice of up to 11 bytes from another seed; `from` may equal that seed's size, which
        // makes the splice empty.
        const std::size_t from = rng() % (other.size() + 1);
        s.insert(at, other.substr(from, rng() % 12));
        break;
      }
      default:
        // Overwrites one byte with the first character of a fragment.
        if (at < s.size()) s[at] = kFragments[rng() % (sizeof kFragments / sizeof kFragments[0])][0];
    }
  }
  return s;
}

// Python prints, per input line (hex), "ok <json>" or "err"; "skip" for the
// one thing it accepts by design and we do not (lone surrogates in escapes).
inline const char* kPythonJudge =
    "/usr/bin/python3 -c '\n"
    "import sys, json\n"
    "def refuse(s): raise ValueError(s)\n"
    "def real(s):\n"
    "    x = float(s)\n"
    "    if x in (float(\"inf\"), float(\"-inf\")): raise ValueError(s)\n"
    "    return x\n"
    "def integer(s): return -0.0 if s == \"-0\" else int(s)\n"
    "def lone_surrogate(x):\n"
    "    todo = [x]\n"
    "    while todo:\n"
    "        y = todo.pop()\n"
    "        if isinstance(y, str):\n"
    "            try: y.encode(\"utf-8\")\n"
    "            except UnicodeEncodeError: return True\n"
    "        elif isinstance(y, (list, tuple)): todo.extend(y)\n"
    "    return False\n"
    "for line in sys.stdin:\n"
    "    try:\n"
    "        text = bytes.fromhex(line.strip()).decode(\"utf-8\")\n"
    "    except ValueError:\n"
    "        print(\"err\"); continue\n"
    "    try:\n"
    "        kw = dict(parse_constant=refuse, parse_float=real, parse_int=integer)\n"
    "        # Every key and string, duplicates included, must be proper text.\n"
    "        if lone_surrogate(json.loads(text, object_pairs_hook=lambda p: p, **kw)):\n"
    "            print(\"skip\"); continue\n"
    "        v = json.loads(text, **kw)\n"
    "    except (ValueError, RecursionError):\n"
    "        print(\"err\"); continue\n"
    "    print(\"ok \" + json.dumps(v, ensure_ascii=True, allow_nan=False))\n"
    "'";

// Runs `count` mutated texts through both readers; gives the number of
// texts both accepted.
inline int json_differential_round(std::mt19937& rng, int count) {
  // All texts go through one Python process as hex lines, so raw newlines and invalid UTF-8
  // survive the line protocol. The judge maps "-0" to -0.0 and refuses infinite floats, which
  // lines it up with our Float(-0.0) and our range error.
  std::vector<std::string> texts;
  std::string input;
  for (int i = 0; i < count; ++i) {
    texts.push_back(mutate(rng, json_seeds()));
    input += to_hex(texts.back()) + "\n";
  }
  // If the process fails, the test is marked failed and the round reports no agreements.
  const auto out = run_filter(kPythonJudge, input);
  EXPECT_TRUE(out);
  if (!out) return 0;
  std::istringstream lines(*out);
  std::string line;
  int both = 0;
  for (const auto& text : texts) {
    if (!std::getline(lines, line)) {
      ADD_FAILURE() << "python judged fewer texts than given";
      return both;
    }
    // Python accepted a lone surrogate, which this reader refuses, so the text is left out of the
    // count of agreements.
    if (line == "skip") continue;
    auto ours = Value::deserialize_json(text);
    if (line == "err") {
      EXPECT_FALSE(ours) << "we accept what python refuses: " << to_hex(text) << " -> "
                         << (ours ? ours->debug() : "");
      continue;
    }
    if (!ours) {
      // Deeper than our nesting limit is refused by design.
      if (ours.error().code == JsonError::Code::RecursionLimitExceeded) continue;
      ADD_FAILURE() << "we refuse what python accepts: " << to_hex(text) << ": " << ours.error().display();
      continue;
    }
    // Skips the three characters of "ok ". The rest is Python's own JSON, read back by our reader,
    // so comparing digests compares values: differences in key order or in how a number is spelled
    // do not matter.
    auto theirs = Value::deserialize_json(std::string_view(line).substr(3));
    if (!theirs) {
      ADD_FAILURE() << "cannot read python's output " << line;
      continue;
    }
    EXPECT_EQ(ours->digest(), theirs->digest())
        << to_hex(text) << ": ours " << ours->debug() << ", python's " << theirs->debug();
    ++both;
  }
  return both;
}

}  // namespace va::test
