/*
 * Checks that no instruction reads a register that some path from the entry may leave unwritten.
 * Each block's writes reduce to gen and kill sets, and exit sets are iterated to a fixpoint that
 * intersects at joins. Each block is then replayed from its entry set one instruction at a time,
 * and the first read outside the set is returned as the error.
 */
#include <array>
#include <vector>

#include "verifier/node_blocks.hpp"
#include "verifier/register_types.hpp"
#include "verifier/work_list.hpp"

namespace zeva {

namespace {

using WrittenSet = std::array<uint64_t, 4>;

// Non-entry exits start full so that intersection can only shrink them; a non-entry node with no
// predecessors keeps a full entry set.
constexpr WrittenSet FULL_SET = {~0ull, ~0ull, ~0ull, ~0ull};

// 256 registers in four 64-bit words, word r >> 6 and bit r & 63, so register 70 is bit 6 of word
// 1.
bool has(const WrittenSet& s, uint8_t r) { return (s[r >> 6] >> (r & 63)) & 1; }
void put(WrittenSet& s, uint8_t r) { s[r >> 6] |= 1ull << (r & 63); }
void take(WrittenSet& s, uint8_t r) { s[r >> 6] &= ~(1ull << (r & 63)); }

// Writing the Unset type clears the register instead of marking it written.
void apply_write(WrittenSet& s, const RegWrite& w) {
  if (w.value == RegType::Unset)
    take(s, w.reg);
  else
    put(s, w.reg);
}

}  // namespace

std::expected<void, VerifyError> check_definite_writes(const Program& program, const ControlFlowGraph& cfg) {
  const size_t n = cfg.node_count();
  const auto blocks = node_blocks(cfg, program.code.size());
  const WriteLists wl = write_lists(program.code, blocks, n);
  // A block's writes reduce to the registers it leaves written and those it leaves cleared.
  std::vector<WrittenSet> gen(n), kill(n);
  // Writes apply in order, so the last write to a register decides: write r1 then unset r1 leaves
  // r1 in kill and out of gen.
  for (uint32_t b = 0; b < n; ++b) {
    for (const RegWrite& w : wl.of(b)) {
      apply_write(gen[b], w);
      if (w.value == RegType::Unset)
        put(kill[b], w.reg);
      else
        take(kill[b], w.reg);
    }
  }
  std::vector<WrittenSet> exits(n, FULL_SET);
  exits[0] = WrittenSet{};  // node 0 is the entry
  auto entry_set = [&](uint32_t b) {
    // The entry starts with nothing written, even when loops give it predecessors.
    if (b == 0) return WrittenSet{};
    WrittenSet s = FULL_SET;
    for (uint32_t p : cfg.pred(b))
      for (int k = 0; k < 4; ++k) s[k] &= exits[p][k];
    return s;
  };
  WorkList work(n);
  while (!work.empty()) {
    const uint32_t b = work.pop();
    WrittenSet s = entry_set(b);
    // Exit is entry minus kill plus gen; exits only shrink from FULL_SET, so the loop ends once no
    // exit changes.
    for (int k = 0; k < 4; ++k) s[k] = (s[k] & ~kill[b][k]) | gen[b][k];
    if (s == exits[b]) continue;
    exits[b] = s;
    for (uint32_t x : cfg.succ(b)) work.push(x);
  }
  for (const NodeBlock& b : blocks) {
    WrittenSet s = entry_set(b.node);
    // A full entry set cannot fail any read; this also skips non-entry nodes with no predecessors.
    if (s == FULL_SET) continue;
    std::expected<void, VerifyError> result;
    for_each_instruction(program.code, b, [&](uint64_t pc, const Instruction& ins) {
      const RegReads rs = reads(ins);
      for (uint8_t i = 0; i < rs.count; ++i) {
        if (!has(s, rs.items[i].reg)) {
          result = std::unexpected(VerifyError::read_unset_register(pc, rs.items[i].reg));
          return false;
        }
      }
      if (auto w = write_of(ins)) apply_write(s, *w);
      return true;
    });
    // Returns the first unset read, checking blocks in node_blocks order.
    if (!result) return result;
  }
  return {};
}

}  // namespace zeva
