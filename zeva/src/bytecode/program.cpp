/*
 * Reads and writes the container format and works out program facts from raw code.
 * decode_container checks a 15-byte header before building a Program: magic, version, two count
 * bytes, then the big-endian length and CRC-32 of the code. encode_container writes the same
 * layout. decode_container builds its Program through program_from_code, which calls scan_program
 * to list TARGET offsets and count INPUT and OUTPUT instructions. scan_program also records the
 * first structural violation, which program_from_code drops.
 */
#include "bytecode/program.hpp"

#include <zlib.h>

#include <algorithm>

#include "bytecode/instruction.hpp"
#include "common/text.hpp"

namespace zeva {

std::string DecodeError::message() const {
  switch (kind) {
    case Kind::BadMagic: return "not an DUVO file (wrong magic bytes)";
    case Kind::UnsupportedVersion:
      return "unsupported DUVO version " + to_decimal(got) + " (expected " + to_decimal(expected) + ")";
    case Kind::TruncatedHeader: return "DUVO header is truncated";
    case Kind::LengthMismatch:
      return "instruction stream length mismatch: header says " + to_decimal(expected) + " bytes, got " +
             to_decimal(got);
    case Kind::ChecksumMismatch:
      return "CRC-32 mismatch: expected 0x" + to_hex(expected, 8, true) + ", computed 0x" + to_hex(got, 8, true);
  }
  return {};
}

// Renders the kind and its fields in StructText syntax, for example LengthMismatch { expected: 10,
// got: 8 }.
std::string DecodeError::structured() const {
  switch (kind) {
    case Kind::BadMagic: return "BadMagic";
    case Kind::TruncatedHeader: return "TruncatedHeader";
    case Kind::UnsupportedVersion:
      return StructText("UnsupportedVersion").field("found", got).field("expected", expected).str();
    case Kind::LengthMismatch: return StructText("LengthMismatch").field("expected", expected).field("got", got).str();
    case Kind::ChecksumMismatch:
      return StructText("ChecksumMismatch").field("expected", expected).field("got", got).str();
  }
  return {};
}

uint32_t crc32_of(std::span<const uint8_t> bytes) {
  // crc32(0, Z_NULL, 0) returns zlib's initial CRC value, which each chunk then extends.
  uLong crc = crc32(0L, Z_NULL, 0);
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    // zlib's crc32 takes its length as uInt, so input is fed in chunks of at most 2^30 bytes so
    // that any buffer size stays within that type.
    const uInt chunk = left > (1u << 30) ? (1u << 30) : static_cast<uInt>(left);
    crc = crc32(crc, p, chunk);
    p += chunk;
    left -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

ProgramScan scan_program(std::span<const uint8_t> code) {
  ProgramScan s;
  struct Jump {
    size_t pc;
    uint16_t label;
  };
  std::vector<Jump> jumps;
  std::vector<size_t> open_loops;
  // Counts saturate at 255 so they fit the uint8_t fields and the container's one-byte count
  // fields.
  auto bump = [](uint8_t& n) {
    if (n < 255) ++n;
  };
  InstructionWalker w(code);
  for (;;) {
    WalkItem it = w.next();
    if (it.kind == WalkItem::Kind::End) break;
    if (it.kind == WalkItem::Kind::Undecodable) {
      // An undecodable byte ends the scan, because the offsets after it may not be instruction
      // starts. A violation found earlier is kept.
      if (!s.violation)
        s.violation =
            it.truncated ? VerifyError::truncated_instruction(it.pc) : VerifyError::bad_opcode(it.pc, it.byte);
      return s;
    }
    const Instruction& ins = it.instruction;
    switch (ins.op) {
      // Targets are recorded in code order, so a target's index is the number that jump operands
      // use.
      case Opcode::TARGET: s.targets.push_back(it.pc); break;
      case Opcode::INPUT: bump(s.input_count); break;
      case Opcode::OUTPUT: bump(s.output_count); break;
      case Opcode::JUMP1:
      case Opcode::JUMPI1:
      case Opcode::JUMP2:
      // Jumps are checked after the walk, because a jump may name a target that appears later in
      // the code.
      case Opcode::JUMPI2: jumps.push_back({it.pc, ins.label}); break;
      case Opcode::RANGE:
      // RANGE and ITER open a loop and NEXT closes the innermost one, so loops must nest like
      // brackets.
      case Opcode::ITER: open_loops.push_back(it.pc); break;
      case Opcode::NEXT:
        if (!s.violation) {
          if (open_loops.empty())
            s.violation = VerifyError::no_active_loop(it.pc);
          else
            open_loops.pop_back();
        }
        break;
      case Opcode::LIDX:
      case Opcode::LVAL:
        if (!s.violation && open_loops.empty()) s.violation = VerifyError::no_active_loop(it.pc);
        break;
      default: break;
    }
  }
  // Reports the outermost loop still open and how many remain open.
  if (!s.violation && !open_loops.empty()) s.violation = VerifyError::unmatched_loop(open_loops[0], open_loops.size());
  if (!s.violation) {
    for (const Jump& j : jumps) {
      // Target numbers run from 0 to the target count minus 1. With 3 targets, a jump to label 3
      // is undefined.
      if (j.label >= s.targets.size()) {
        s.violation = VerifyError::undefined_jump_target(j.pc, j.label, s.targets.size());
        break;
      }
    }
  }
  return s;
}

Program program_from_code(std::vector<uint8_t> code) {
  // The scan's violation is discarded here; only the targets and counts are kept.
  ProgramScan s = scan_program(code);
  Program p;
  p.code = std::move(code);
  p.targets = std::move(s.targets);
  p.input_count = s.input_count;
  p.output_count = s.output_count;
  return p;
}

std::expected<Program, DecodeError> decode_container(std::span<const uint8_t> bytes) {
  using K = DecodeError::Kind;
  if (bytes.size() < HEADER_SIZE) return std::unexpected(DecodeError{K::TruncatedHeader});
  // "DUVO" is what we write; 54 4E 42 43 is accepted for containers from older writers.
  static constexpr uint8_t MAGIC[4] = {'D', 'U', 'V', 'O'};
  static constexpr uint8_t LEGACY_MAGIC[4] = {0x54, 0x4E, 0x42, 0x43};
  // Either magic is accepted; encode_container writes only the first.
  if (!std::equal(MAGIC, MAGIC + 4, bytes.begin()) && !std::equal(LEGACY_MAGIC, LEGACY_MAGIC + 4, bytes.begin()))
    return std::unexpected(DecodeError{K::BadMagic});
  // Only version 1 is accepted. The error carries the expected 1 and the byte found.
  if (bytes[4] != 1) return std::unexpected(DecodeError{K::UnsupportedVersion, 1, bytes[4]});
  auto be32 = [&](size_t off) {
    return static_cast<uint32_t>(bytes[off]) << 24 | static_cast<uint32_t>(bytes[off + 1]) << 16 |
           static_cast<uint32_t>(bytes[off + 2]) << 8 | static_cast<uint32_t>(bytes[off + 3]);
  };
  // The count bytes at 5 and 6 are not read, because the counts are recomputed from the code. The
  // length sits at bytes 7..10 and the CRC at 11..14, both big-endian.
  const uint32_t length = be32(7);
  const size_t got = bytes.size() - HEADER_SIZE;
  // The length must match exactly. For example, 20 input bytes leave 5 code bytes, so the header
  // must say 5.
  if (length != got) return std::unexpected(DecodeError{K::LengthMismatch, length, got});
  const uint32_t checksum = be32(11);
  auto code = bytes.subspan(HEADER_SIZE);
  const uint32_t crc = crc32_of(code);
  // Checks run in order (magic, version, length, CRC), so a damaged file reports the first check
  // it fails.
  if (crc != checksum) return std::unexpected(DecodeError{K::ChecksumMismatch, checksum, crc});
  return program_from_code(std::vector<uint8_t>(code.begin(), code.end()));
}

std::optional<std::vector<uint8_t>> encode_container(const Program& program) {
  const size_t n = program.code.size();
  // The code length must fit the 32-bit header field.
  if (n > 0xFFFFFFFFull) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(HEADER_SIZE + n);
  // Magic, version 1, then the input and output counts make 7 bytes. The length and CRC fields
  // bring the header to HEADER_SIZE, 15 bytes.
  out.insert(out.end(), {uint8_t{'D'}, uint8_t{'U'}, uint8_t{'V'}, uint8_t{'O'}, uint8_t{1}, program.input_count,
                         program.output_count});
  auto put32 = [&](uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put32(static_cast<uint32_t>(n));
  put32(crc32_of(program.code));
  out.insert(out.end(), program.code.begin(), program.code.end());
  return out;
}

}  // namespace zeva
