// The hash feed of each kind and the SipHash-1-3 digest, checked against
// Python's hash() of the same bytes (SipHash-1-3, zero key, under
// PYTHONHASHSEED=0).
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/src/value/siphash.hpp"
#include "core/src/value/value.hpp"
#include "core/tests/value/oracle.hpp"

namespace va {
namespace {

using test::from_hex;

// Digest of raw bytes written in one call on a fresh hasher; every test compares against it, so a
// digest never depends on what an earlier call wrote.
uint64_t sip(std::string_view bytes) {
  SipHasher13 h;
  h.write(bytes);
  return h.finish();
}

// One kind's expected feed, meaning the exact bytes that Value::hash must write; from_hex turns
// the spaced hex back into those bytes.
struct FeedCase {
  const char* name;
  Value value;
  const char* feed;  // hex, spaces for readability
};

// Both the feed test and the Python comparison use these cases, so each expected feed is checked
// against our digest and against Python's hash of the same bytes. Every feed opens with an
// eight-byte little-endian kind tag. Integer 5 is tag 02 followed by 05 as eight little-endian
// bytes, and -2 follows as two's complement fe ff…. A string is its bytes followed by ff, with no
// length. Bytes values carry an eight-byte length instead. Infinities write only the sign byte.
// Object keys are fed in byte order ("B" 0x42, then "a", then "ab") whatever order they were given
// in.
std::vector<FeedCase> feed_cases() {
  // A default-constructed Value is the null kind, whose whole feed is tag 08 with nothing after
  // it.
  const Value null;
  return {
      {"integer", Value::from_i64(5), "0200000000000000 0500000000000000"},
      {"negative integer", Value::from_i64(-2), "0200000000000000 feffffffffffffff"},
      {"string", Value::from_string("ab"), "0100000000000000 6162 ff"},
      {"empty string", Value::from_string(""), "0100000000000000 ff"},
      {"bytes", Value::from_bytes("ab"), "0000000000000000 0200000000000000 6162"},
      // Sign byte, then the full bit pattern of the number.
      {"float 2.5", Value::from_f64(2.5), "0300000000000000 00 0000000000000440"},
      {"float 2.0", Value::from_f64(2.0), "0300000000000000 00 0000000000000040"},
      {"float -1.25", Value::from_f64(-1.25), "0300000000000000 01 000000000000f4bf"},
      {"float 0.0", Value::from_f64(0.0), "0300000000000000 00 0000000000000000"},
      {"float -0.0", Value::from_f64(-0.0), "0300000000000000 01 0000000000000080"},
      {"float +inf", Value::from_f64(INFINITY), "0300000000000000 00"},
      {"float -inf", Value::from_f64(-INFINITY), "0300000000000000 01"},
      {"boolean", Value::from_bool(true), "0400000000000000 01"},
      {"timestamp", Value::from_datetime(DateTime(1, 2, 3)), "0500000000000000 01000000 02000000 03000000"},
      {"timestamp before 1970", Value::from_datetime(DateTime(-1, 86399, 1'500'000'000)),
       "0500000000000000 ffffffff 7f510100 002f6859"},
      {"null", null, "0800000000000000"},
      {"empty array", Value::from_vec({}), "0700000000000000 0000000000000000"},
      {"empty object", Value::from_pairs({}), "0600000000000000 0000000000000000"},
      {"object", Value::from_pairs({{"a", Value::from_i64(1)}}),
       "0600000000000000 0100000000000000 61ff 0200000000000000 0100000000000000"},
      {"object key order", Value::from_pairs({{"ab", null}, {"B", null}, {"a", null}}),
       "0600000000000000 0300000000000000 42ff 0800000000000000 61ff 0800000000000000 6162ff "
       "0800000000000000"},
      {"array", Value::from_vec({null, Value::from_bool(false)}),
       "0700000000000000 0200000000000000 0800000000000000 0400000000000000 00"},
      {"nested", Value::from_vec({Value::from_pairs({{"k", Value::from_vec({})}})}),
       "0700000000000000 0100000000000000 0600000000000000 0100000000000000 6bff 0700000000000000 "
       "0000000000000000"},
  };
}

// Checks digests, not feeds: the expected hex run through a bare hasher must land on
// Value::digest. Any byte added, dropped or reordered in a kind's feed fails under that case's
// name.
TEST(HashTest, EachKindWritesItsFeed) {
  for (const auto& c : feed_cases()) {
    EXPECT_EQ(c.value.digest(), sip(from_hex(c.feed))) << c.name;
  }
}

// Digest equality should mean sameness. Pairs marked false must differ: 1 and 1.0 differ by tag 02
// against 03, and 0.0 and -0.0 by sign byte 00 against 01. Pairs marked true must match, so NaN
// has to write exactly the +0.0 feed.
TEST(HashTest, DigestStandsForSameness) {
  struct Pair {
    const char* name;
    Value a, b;
    bool same;
  };
  // Two-key maps that differ only in the ratio; a shared digest would mean a fraction was lost
  // inside a nested value. The "string boundaries" pair relies on the ff end mark: a ff bc ff
  // versus ab ff c ff.
  const auto args = [](double x) {
    return Value::from_pairs({{"host", Value::from_string("10.0.0.1")}, {"ratio", Value::from_f64(x)}});
  };
  const Pair pairs[] = {
      // Arguments that differ only in a fraction must not share a source.
      {"2.5 / 2.0", Value::from_f64(2.5), Value::from_f64(2.0), false},
      {"1.25 / 1.75", Value::from_f64(1.25), Value::from_f64(1.75), false},
      {"maps differing in a fraction", args(0.25), args(0.75), false},
      {"0.0 / -0.0", Value::from_f64(0.0), Value::from_f64(-0.0), false},
      {"inf / -inf", Value::from_f64(INFINITY), Value::from_f64(-INFINITY), false},
      {"Integer 1 / Float 1.0", Value::from_i64(1), Value::from_f64(1.0), false},
      {"String / Bytes", Value::from_string("ab"), Value::from_bytes("ab"), false},
      {"empty array / empty object", Value::from_vec({}), Value::from_pairs({}), false},
      {"string boundaries", Value::from_vec({Value::from_string("a"), Value::from_string("bc")}),
       Value::from_vec({Value::from_string("ab"), Value::from_string("c")}), false},
      {"equal maps built in another order", args(0.5),
       Value::from_pairs({{"ratio", Value::from_f64(0.5)}, {"host", Value::from_string("10.0.0.1")}}), true},
      {"NaN and +0.0", Value::from_f64(std::nan("")), Value::from_f64(0.0), true},
  };
  for (const auto& p : pairs) {
    EXPECT_EQ(p.a.digest() == p.b.digest(), p.same) << p.name;
  }
}

// Value::hash appends to the hasher it is given and neither finishes nor resets it, so two values
// written in turn digest as their two feeds joined end to end.
TEST(HashTest, FeedsOfSeveralValuesConcatenate) {
  // Callers write several feeds into one hasher (source type, then arguments).
  SipHasher13 h;
  Value::from_i64(5).hash(h);
  Value::from_string("ab").hash(h);
  EXPECT_EQ(h.finish(), sip(from_hex("0200000000000000 0500000000000000 0100000000000000 6162 ff")));
}

// Pins the SipHash-1-3 core apart from Value. The inputs are 1, 16, 11 and 23 bytes long: a lone
// tail, exactly two 8-byte blocks with no tail, one block plus a 3-byte tail, and two blocks plus
// a 7-byte tail.
TEST(SipHashTest, KnownDigests) {
  // Produced by Python's hash() of these bytes with PYTHONHASHSEED=0.
  const std::pair<const char*, uint64_t> known[] = {
      {"00", 7541581120933061747ULL},
      {"02000000000000000500000000000000", 13428765425388777894ULL},
      {"01000000000000006162ff", 18247594048773516021ULL},
      {"000102030405060708090a0b0c0d0e0f10111213141516", 3977570258815460607ULL},
  };
  for (const auto& [hex, digest] : known) EXPECT_EQ(sip(from_hex(hex)), digest) << hex;
}

// Random inputs of 0 to 69 bytes are written in pieces of 0 to 10 bytes. The hasher has to carry
// partial 8-byte blocks across writes, and a zero-length write has to change nothing. The fixed
// seed makes any failing round reproducible.
TEST(SipHashTest, SplitWritesGiveTheSameDigest) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::string bytes(rng() % 70, '\0');
    for (auto& b : bytes) b = char(rng());
    SipHasher13 h;
    std::size_t i = 0;
    while (i < bytes.size()) {
      // Clamped to what is left, so the last piece never reads past the end; an input of length 0
      // skips the loop and finishes at once.
      const std::size_t n = std::min<std::size_t>(rng() % 11, bytes.size() - i);
      h.write(std::string_view(bytes).substr(i, n));
      i += n;
    }
    EXPECT_EQ(h.finish(), sip(bytes)) << round;
  }
}

// Typed writes must equal writing the value's low 1, 4 or 8 bytes least significant first. They
// are mixed with raw chunks in random order and count, so buffering across block edges is
// exercised too.
TEST(SipHashTest, TypedWritesEqualTheirLittleEndianBytes) {
  std::mt19937_64 rng(13);
  for (int round = 0; round < 300; ++round) {
    SipHasher13 h;
    std::string bytes;
    for (int op = int(rng() % 12); op > 0; --op) {
      const uint64_t v = rng();
      switch (rng() % 4) {
        case 0:
          h.write_u8(uint8_t(v));
          bytes.push_back(char(v));
          break;
        case 1:
          h.write_u32_le(uint32_t(v));
          // Shifting by 8*i takes byte i from the low end, so 0x0A0B0C0D pushes 0D 0C 0B 0A.
          for (int i = 0; i < 4; ++i) bytes.push_back(char(v >> (8 * i)));
          break;
        case 2:
          h.write_u64_le(v);
          for (int i = 0; i < 8; ++i) bytes.push_back(char(v >> (8 * i)));
          break;
        default: {
          // A run of v%20 copies of one byte, taken from bits 8–15 of v; the run may be empty.
          std::string chunk(v % 20, char(v >> 8));
          h.write(chunk);
          bytes += chunk;
        }
      }
    }
    EXPECT_EQ(h.finish(), sip(bytes)) << test::to_hex(bytes);
  }
}

// All feeds plus 80 random strings of lengths 1 to 80 go to a single Python process, and their
// answers are compared line by line in the same order.
TEST(SipHashTest, AgreesWithPythonHash) {
  if (!test::have_program("/usr/bin/python3")) GTEST_SKIP() << "python3 not installed";
  std::vector<std::string> inputs;
  std::vector<uint64_t> ours;
  for (const auto& c : feed_cases()) {
    inputs.push_back(from_hex(c.feed));
    ours.push_back(c.value.digest());
  }
  std::mt19937 rng(11);
  for (int len = 1; len <= 80; ++len) {
    std::string bytes(len, '\0');
    for (auto& b : bytes) b = char(rng());
    inputs.push_back(bytes);
    ours.push_back(sip(bytes));
  }
  std::string input;
  // One hex line per input, because raw bytes could contain newlines that would split an input
  // across lines.
  for (const auto& b : inputs) input += test::to_hex(b) + "\n";
  // Python's hash of bytes is a signed integer. Masking it with 2**64-1 yields the same unsigned
  // 64-bit number that finish returns.
  const auto out = test::run_filter(
      "PYTHONHASHSEED=0 /usr/bin/python3 -c 'import sys\n"
      "for line in sys.stdin: print(hash(bytes.fromhex(line.strip())) & (2**64 - 1))'",
      input);
  ASSERT_TRUE(out);
  std::istringstream lines(*out);
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    uint64_t theirs = 0;
    // If Python printed fewer numbers than it was given, the test stops at that index instead of
    // comparing against 0.
    ASSERT_TRUE(lines >> theirs) << i;
    // Python maps a hash of -1 to -2; no input here comes near it, but be exact.
    if (ours[i] == ~uint64_t{0}) {
      // An all-ones digest is -1 as signed. Python reports -2 instead, which is all ones except
      // the lowest bit, i.e. ~uint64_t{1}.
      EXPECT_EQ(theirs, ~uint64_t{1});
    } else {
      EXPECT_EQ(ours[i], theirs) << "input " << i << ": " << test::to_hex(inputs[i]);
    }
  }
}

}  // namespace
}  // namespace va
