#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "verifier/verify_error.hpp"

namespace zeva {

struct Program {
  std::vector<uint8_t> code;
  std::vector<size_t> targets;  // byte offset of each TARGET, in code order
  uint8_t input_count = 0;      // saturating at 255
  uint8_t output_count = 0;

  bool operator==(const Program&) const = default;
};

struct DecodeError {
  enum class Kind : uint8_t { BadMagic, UnsupportedVersion, TruncatedHeader, LengthMismatch, ChecksumMismatch };
  Kind kind;
  uint64_t expected = 0;  // UnsupportedVersion: expected version; the others: header field
  uint64_t got = 0;       // UnsupportedVersion: found version

  std::string message() const;
  std::string structured() const;
  bool operator==(const DecodeError&) const = default;
};

inline constexpr size_t HEADER_SIZE = 15;

struct ProgramScan {
  std::vector<size_t> targets;
  uint8_t input_count = 0;
  uint8_t output_count = 0;
  std::optional<VerifyError> violation;  // first structural violation
};

ProgramScan scan_program(std::span<const uint8_t> code);
Program program_from_code(std::vector<uint8_t> code);

std::expected<Program, DecodeError> decode_container(std::span<const uint8_t> bytes);
// nullopt only for code longer than the 32-bit length field can describe.
std::optional<std::vector<uint8_t>> encode_container(const Program& program);

uint32_t crc32_of(std::span<const uint8_t> bytes);

}  // namespace zeva
