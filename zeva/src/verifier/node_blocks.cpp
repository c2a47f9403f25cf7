/*
 * Cuts the code into one address range per graph node and gathers each node's register writes into
 * one flat array. node_blocks runs first, write_lists walks the blocks it returns, and
 * WriteLists::of reads the array through the begin offsets.
 */
#include "verifier/node_blocks.hpp"

#include <algorithm>

namespace zeva {

std::vector<NodeBlock> node_blocks(const ControlFlowGraph& cfg, size_t code_size) {
  std::vector<NodeBlock> out;
  out.reserve(cfg.node_count());
  for (uint32_t n = 0; n < cfg.node_count(); ++n) out.push_back({n, cfg.nodes[n], 0});
  std::sort(out.begin(), out.end(), [](const NodeBlock& a, const NodeBlock& b) { return a.start < b.start; });
  for (size_t i = 0; i < out.size(); ++i) {
    // Each block ends where the next higher start begins, e.g. starts 7, 0, 3 with code size 10
    // sort to 0, 3, 7 and give the ranges [0,3), [3,7) and [7,10).
    const uint64_t end = i + 1 < out.size() ? out[i + 1].start : code_size;
    out[i].end = end > code_size ? out[i].start : end;
  }
  return out;
}

std::span<const RegWrite> WriteLists::of(uint32_t node) const {
  return std::span(writes).subspan(begin[node], begin[node + 1] - begin[node]);
}

WriteLists write_lists(std::span<const uint8_t> code, const std::vector<NodeBlock>& blocks, size_t node_count) {
  WriteLists out;
  out.begin.assign(node_count + 1, 0);
  std::vector<std::pair<uint32_t, RegWrite>> found;  // (node, write) in ascending block order
  for (const NodeBlock& b : blocks) {
    for_each_instruction(code, b, [&](uint64_t, const Instruction& ins) {
      if (auto w = write_of(ins)) {
        found.push_back({b.node, *w});
        ++out.begin[b.node + 1];
      }
      return true;
    });
  }
  // This is a counting sort. After this prefix sum, begin[n] is node n's first write, e.g. counts
  // 2, 0, 1 give 0, 2, 2, 3.
  for (size_t n = 0; n < node_count; ++n) out.begin[n + 1] += out.begin[n];
  out.writes.resize(found.size(), RegWrite{0, RegType::Unset});
  std::vector<uint32_t> fill(out.begin.begin(), out.begin.end() - 1);
  for (const auto& [node, w] : found) out.writes[fill[node]++] = w;
  return out;
}

}  // namespace zeva
