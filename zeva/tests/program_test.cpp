/*
 * Tests the program container: building 15-byte headers by hand, CRC-32, decode errors in their
 * message and structured forms, and acceptance of two magics. It also checks that input/output
 * counts and jump targets are recomputed from the code rather than read from the header.
 * Encode/decode round trips must reproduce the Program, and scan_program must report structural
 * violations in the exact display text.
 */
#include "bytecode/program.hpp"

#include <gtest/gtest.h>

namespace zeva {
namespace {

using Bytes = std::vector<uint8_t>;

// Layout: 4 magic bytes, a version, two count bytes, then the code length and CRC as big-endian
// 32-bit words, 15 bytes in all.
Bytes header(const char* magic, uint8_t version, uint32_t length, uint32_t crc) {
  Bytes b(magic, magic + 4);
  b.push_back(version);
  b.push_back(7);  // counts are informative only
  b.push_back(9);
  // Starting from i = 3 writes the most significant byte first, so length 10 becomes 00 00 00 0A.
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(length >> (8 * i)));
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  return b;
}

TEST(Container, Crc32) {
  const std::string s = "123456789";
  // 0xCBF43926 is the standard CRC-32 check value for "123456789"; empty input gives 0.
  EXPECT_EQ(crc32_of({reinterpret_cast<const uint8_t*>(s.data()), s.size()}), 0xCBF43926u);
  EXPECT_EQ(crc32_of({}), 0u);
  EXPECT_EQ(crc32_of(Bytes{0xFF}), 0xFF000000u);
}

// The checks run in order: header length, magic, version, code length, then CRC. Each case trips
// only the first failing check.
TEST(Container, ErrorsInBothForms) {
  struct Case {
    Bytes bytes;
    const char* message;
    const char* structured;
  };
  // The header announces 10 code bytes, but resizing to 15 + 9 leaves only 9.
  Bytes ten_announced_nine = header("DUVO", 1, 10, 0);
  ten_announced_nine.resize(15 + 9);
  Bytes ten_announced_eleven = header("DUVO", 1, 10, 0);
  ten_announced_eleven.resize(15 + 11);
  // One code byte 0xFF against a stored CRC of 0; its computed CRC 0xFF000000 appears in decimal,
  // 4278190080, in the structured form.
  Bytes bad_crc = header("DUVO", 1, 1, 0);
  bad_crc.push_back(0xFF);
  // 14 bytes is one short of a full header.
  const Case cases[] = {
      {Bytes(14, 'D'), "DUVO header is truncated", "TruncatedHeader"},
      {{}, "DUVO header is truncated", "TruncatedHeader"},
      {header("TNBD", 1, 0, 0), "not an DUVO file (wrong magic bytes)", "BadMagic"},
      // The magic is checked before the version.
      {header("XXXX", 9, 0, 0), "not an DUVO file (wrong magic bytes)", "BadMagic"},
      {header("DUVO", 2, 0, 0), "unsupported DUVO version 2 (expected 1)",
       "UnsupportedVersion { found: 2, expected: 1 }"},
      {ten_announced_nine, "instruction stream length mismatch: header says 10 bytes, got 9",
       "LengthMismatch { expected: 10, got: 9 }"},
      {ten_announced_eleven, "instruction stream length mismatch: header says 10 bytes, got 11",
       "LengthMismatch { expected: 10, got: 11 }"},
      {bad_crc, "CRC-32 mismatch: expected 0x00000000, computed 0xFF000000",
       "ChecksumMismatch { expected: 0, got: 4278190080 }"},
  };
  for (const auto& c : cases) {
    auto p = decode_container(c.bytes);
    ASSERT_FALSE(p.has_value()) << c.structured;
    EXPECT_EQ(p.error().message(), c.message);
    EXPECT_EQ(p.error().structured(), c.structured);
  }
}

TEST(Container, AcceptsBothMagicsAndRecomputesCounts) {
  // The alternate magic with version 1, zero length and a zero CRC, which matches the CRC of empty
  // code.
  Bytes legacy = {0x54, 0x4E, 0x42, 0x43, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  auto empty = decode_container(legacy);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->code.empty());
  EXPECT_TRUE(empty->targets.empty());
  EXPECT_EQ(empty->input_count, 0);

  // TARGET; INPUT r0; OUTPUT r1; TARGET — header counts (7, 9) are ignored.
  Bytes code{0x00, 0x0E, 0x00, 0x0F, 0x01, 0x00};
  Bytes c = header("DUVO", 1, static_cast<uint32_t>(code.size()), crc32_of(code));
  c.insert(c.end(), code.begin(), code.end());
  auto p = decode_container(c);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->targets, (std::vector<size_t>{0, 5}));
  EXPECT_EQ(p->input_count, 1);
  EXPECT_EQ(p->output_count, 1);

  // Undecodable code still reads; the scan stops at it.
  Bytes odd{0x00, 0x0D, 0x00};
  Bytes c2 = header("DUVO", 1, 3, crc32_of(odd));
  c2.insert(c2.end(), odd.begin(), odd.end());
  auto q = decode_container(c2);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->targets, (std::vector<size_t>{0}));
}

// 300 two-byte input instructions push the input count past a byte, so it is stored as 255. The
// encoded header carries 255 and 1 in its count bytes.
TEST(Container, CountsSaturateAndRoundTrip) {
  Bytes code;
  for (int i = 0; i < 300; ++i) code.insert(code.end(), {0x0E, 0x01});
  code.insert(code.end(), {0x00, 0x0F, 0x02, 0xFF});
  Program p = program_from_code(code);
  EXPECT_EQ(p.input_count, 255);
  EXPECT_EQ(p.output_count, 1);
  auto bytes = encode_container(p);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(bytes->size(), 15 + code.size());
  EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + 7), (Bytes{'D', 'U', 'V', 'O', 1, 255, 1}));
  auto back = decode_container(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, p);
}

struct ScanCase {
  Bytes code;
  // A null display means the code must scan without a violation.
  const char* display;  // nullptr: no violation
};

// The first violation by byte offset is the one reported, as the swapped 0x07/0x0D pair shows. An
// unclosed loop is reported at the outermost open RANGE/ITER and takes precedence over a bad jump
// label. Labels index the target list from 0, so label 1 with one target is undefined.
TEST(Scan, StructuralViolations) {
  const ScanCase cases[] = {
      {{0x08},
       "unmatched loop: RANGE/ITER at byte 0x0000 has no corresponding NEXT (1 loop(s) still open at end of program)"},
      {{0x08, 0x08, 0x07},
       "unmatched loop: RANGE/ITER at byte 0x0000 has no corresponding NEXT (1 loop(s) still open at end of program)"},
      {{0x07}, "loop instruction at byte 0x0000 executed outside any active loop"},
      {{0x06, 0x00}, "loop instruction at byte 0x0000 executed outside any active loop"},
      {{0x08, 0x05, 0x00, 0x07}, nullptr},
      {{0x10, 0x10, 0x07, 0x0D}, "loop instruction at byte 0x0002 executed outside any active loop"},
      {{0x10, 0x10, 0x0D, 0x07}, "unknown opcode 0x0d at byte 0x0002"},
      {{0x12, 0x01}, "truncated instruction at byte 0x0000"},
      {{0x10, 0x10, 0x10, 0x01, 0x01, 0x00},
       "jump at byte 0x0003 references undefined target label 1 (program has 1 targets)"},
      {{0x01, 0x00, 0x00}, nullptr},
      {{0x01, 0x05, 0x01, 0x07}, "jump at byte 0x0000 references undefined target label 5 (program has 0 targets)"},
      // An open loop hides every bad jump.
      {{0x01, 0x05, 0x08},
       "unmatched loop: RANGE/ITER at byte 0x0002 has no corresponding NEXT (1 loop(s) still open at end of program)"},
  };
  for (const auto& c : cases) {
    auto s = scan_program(c.code);
    if (!c.display) {
      EXPECT_FALSE(s.violation.has_value());
      continue;
    }
    ASSERT_TRUE(s.violation.has_value()) << c.display;
    EXPECT_EQ(s.violation->display(), c.display);
  }
}

}  // namespace
}  // namespace zeva
