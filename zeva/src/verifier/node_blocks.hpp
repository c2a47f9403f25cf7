#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "bytecode/instruction.hpp"
#include "verifier/cfg.hpp"
#include "verifier/code_walk.hpp"
#include "verifier/register_types.hpp"

namespace zeva {

// The register checks divide the code by the graph's nodes only: a node's
// block runs to the next node's start, so a leader that is not a node lies
// inside the block before it.
struct NodeBlock {
  uint32_t node;
  uint64_t start;
  uint64_t end;  // equal to start when the block holds no instructions
};

// Ascending by start.
std::vector<NodeBlock> node_blocks(const ControlFlowGraph& cfg, size_t code_size);

// Calls f(pc, instruction) for each instruction of the block (opcode and
// register operands decoded); f returns false to stop.
template <class F>
void for_each_instruction(std::span<const uint8_t> code, const NodeBlock& b, F&& f) {
  walk_code(code, b.start, b.end, f);
}

// Per node, the register writes of its block in order, flattened.
struct WriteLists {
  std::vector<uint32_t> begin;  // node -> first write; size nodes + 1
  std::vector<RegWrite> writes;

  std::span<const RegWrite> of(uint32_t node) const;
};

WriteLists write_lists(std::span<const uint8_t> code, const std::vector<NodeBlock>& blocks, size_t node_count);

}  // namespace zeva
