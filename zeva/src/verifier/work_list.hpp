#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace zeva {

// The fixpoints' work list: first in, first out, seeded with every node in
// node order; a node is queued at most once at a time.
class WorkList {
 public:
  explicit WorkList(size_t nodes) : queued_(nodes, 1) {
    for (uint32_t i = 0; i < nodes; ++i) q_.push_back(i);
  }
  bool empty() const { return q_.empty(); }
  uint32_t pop() {
    const uint32_t n = q_.front();
    q_.pop_front();
    queued_[n] = 0;
    return n;
  }
  void push(uint32_t n) {
    if (queued_[n]) return;
    queued_[n] = 1;
    q_.push_back(n);
  }

 private:
  std::deque<uint32_t> q_;
  std::vector<uint8_t> queued_;
};

}  // namespace zeva
