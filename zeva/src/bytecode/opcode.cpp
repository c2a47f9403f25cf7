/*
 * Looks up opcodes by mnemonic through an array of indices that is sorted by name once, on first
 * use, and then binary-searched.
 */
#include "bytecode/opcode.hpp"

#include <algorithm>

namespace zeva {

namespace {

struct ByName {
  std::array<uint8_t, OPCODE_COUNT> order{};
  ByName() {
    // Indices fit uint8_t because the static_assert in opcode.hpp fixes the opcode count below
    // 256.
    for (int i = 0; i < OPCODE_COUNT; ++i) order[i] = static_cast<uint8_t>(i);
    std::sort(order.begin(), order.end(),
              [](uint8_t a, uint8_t b) { return OP_INFO[a].mnemonic < OP_INFO[b].mnemonic; });
  }
};

const ByName& by_name() {
  static const ByName table;
  return table;
}

}  // namespace

std::optional<Opcode> opcode_from_mnemonic(std::string_view upper) {
  const auto& t = by_name().order;
  auto it = std::lower_bound(t.begin(), t.end(), upper,
                             [](uint8_t i, std::string_view s) { return OP_INFO[i].mnemonic < s; });
  // lower_bound finds only the first name not less than the query, so an exact compare rejects
  // near misses; the match is case-sensitive.
  if (it == t.end() || OP_INFO[*it].mnemonic != upper) return std::nullopt;
  return static_cast<Opcode>(*it);
}

}  // namespace zeva
