#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "bytecode/opcode.hpp"

namespace zeva {

// Net stack change of one instruction, or an emptying of the stack (SCLR).
struct StackEffect {
  bool clear = false;
  int delta = 0;
  bool operator==(const StackEffect&) const = default;
};

StackEffect stack_effect(Opcode op);

enum class SummaryKind : uint8_t { Relative, Cleared, Underflows };

struct BlockSummary {
  SummaryKind kind = SummaryKind::Relative;
  int32_t delta = 0;        // net depth change (Relative)
  uint64_t exit_depth = 0;  // depth at the end (Cleared)
  uint64_t need = 0;        // smallest safe entry depth
  bool operator==(const BlockSummary&) const = default;
};

BlockSummary summarize_block(std::span<const uint8_t> code, size_t start, size_t end);

struct LoopInfo {
  uint64_t header_pc = 0;  // the RANGE/ITER
  uint64_t header = 0;     // block ending with it
  uint64_t body = 0;       // first byte of the body
  uint64_t exit = 0;       // just after the matching NEXT
  bool operator==(const LoopInfo&) const = default;
};

// Blocks are named by their start offset. Nodes are also numbered by the order
// they were added (the node index); the analyses work on indices.
class ControlFlowGraph {
 public:
  static constexpr uint32_t NONE = UINT32_MAX;

  std::vector<uint64_t> nodes;  // in the order added
  uint64_t entry = 0;
  uint64_t exit = 0;
  std::vector<LoopInfo> loops;                // ascending header block
  std::vector<uint64_t> blocks;               // every block start, ascending
  std::vector<BlockSummary> block_summaries;  // parallel to `blocks`

  size_t node_count() const { return nodes.size(); }
  uint32_t node_index(uint64_t block) const;  // NONE when not a node
  std::span<const uint32_t> succ(uint32_t node) const;
  std::span<const uint32_t> pred(uint32_t node) const;
  const BlockSummary* node_summary(uint32_t node) const;  // null when it has none

  std::vector<uint64_t> successors(uint64_t block) const;
  std::vector<uint64_t> predecessors(uint64_t block) const;
  std::optional<BlockSummary> summary(uint64_t block) const;

 private:
  friend class CfgBuilder;
  uint32_t block_index(uint64_t block) const;  // NONE when no block starts there

  // Edges in compressed rows; each row keeps the order edges were added.
  std::vector<uint32_t> succ_begin_, succ_;
  std::vector<uint32_t> pred_begin_, pred_;
  std::vector<uint32_t> block_node_;          // parallel to `blocks`
  std::vector<uint32_t> block_at_;            // offset -> block index or NONE, up to the code length
  std::map<uint64_t, uint32_t> other_nodes_;  // nodes that start no block (inconsistent targets only)
  std::vector<uint32_t> node_block_;          // node -> block index or NONE
};

// nullopt only for empty code.
std::optional<ControlFlowGraph> build_cfg(std::span<const uint8_t> code, std::span<const size_t> targets);

}  // namespace zeva
