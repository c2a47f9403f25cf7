#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

#include "bytecode/program.hpp"
#include "verifier/cfg.hpp"
#include "verifier/components.hpp"
#include "verifier/loop_balance.hpp"
#include "verifier/stack_depth.hpp"
#include "verifier/verifier.hpp"
#include "verifier/work_list.hpp"
#include "verifier_test_code.hpp"

namespace zeva {
namespace {

// The depth fixpoint and the loop check exactly as first written: one block
// at a time, each loop propagated afresh. The fast versions must agree with
// these on every program.
namespace plain {

Depth entry_depth(const ControlFlowGraph& cfg, const std::vector<Depth>& exits, uint32_t b) {
  if (b == 0) return Depth::known(0);
  Depth d = Depth::unreached();
  for (uint32_t p : cfg.pred(b)) d = join(d, exits[p]);
  return d;
}

BlockDepths block_depths(const ControlFlowGraph& cfg) {
  const size_t n = cfg.node_count();
  BlockDepths out;
  out.exit.assign(n, Depth::unreached());
  if (n > 0) out.exit[0] = Depth::known(0);
  WorkList work(n);
  while (!work.empty()) {
    const uint32_t b = work.pop();
    const Depth d = transfer(entry_depth(cfg, out.exit, b), cfg.node_summary(b));
    if (d == out.exit[b]) continue;
    out.exit[b] = d;
    for (uint32_t s : cfg.succ(b)) work.push(s);
  }
  for (uint32_t b = 0; b < n; ++b) out.entry.push_back(entry_depth(cfg, out.exit, b));
  return out;
}

std::optional<VerifyError> loop_balance(const ControlFlowGraph& cfg, const BlockDepths& depths) {
  for (const LoopInfo& loop : cfg.loops) {
    const Depth h = depths.exit[cfg.node_index(loop.header)];
    const uint32_t body = cfg.node_index(loop.body);
    const uint32_t exit = cfg.node_index(loop.exit);
    std::vector<Depth> local(cfg.node_count());
    local[body] = h;
    std::deque<uint32_t> queue{body};
    Depth back = Depth::unreached();
    while (!queue.empty()) {
      const uint32_t o = queue.front();
      queue.pop_front();
      const Depth v = transfer(local[o], cfg.node_summary(o));
      const auto succ = cfg.succ(o);
      if (std::find(succ.begin(), succ.end(), body) != succ.end()) back = join(back, v);
      if (v.kind == Depth::Kind::Unreached) continue;
      for (uint32_t s : succ) {
        if (s == body || s == exit) continue;
        const Depth candidate = join(local[s], v);
        if (candidate == local[s]) continue;
        local[s] = candidate;
        queue.push_back(s);
      }
    }
    if (h.kind == Depth::Kind::Known && back.kind == Depth::Kind::Known && back.n != h.n)
      return VerifyError::loop_stack_imbalance(loop.header_pc, h.n, back.n);
  }
  return std::nullopt;
}

// The equations of one solve, iterated over every node until nothing
// changes: `fixed` (if any) keeps `at`, every other node joins its seed
// with the exits of the predecessors along edges `keep` accepts.
std::vector<Depth> solve(const ControlFlowGraph& cfg, uint32_t fixed, Depth at, const std::vector<Depth>& seed,
                         const DepthSolver::EdgeFilter& keep) {
  const auto n = static_cast<uint32_t>(cfg.node_count());
  std::vector<Depth> exit(n);
  for (bool changed = true; changed;) {
    changed = false;
    for (uint32_t b = 0; b < n; ++b) {
      Depth entry = seed[b];
      if (b == fixed)
        entry = at;
      else
        for (uint32_t p : cfg.pred(b))
          if (keep(p, b)) entry = join(entry, exit[p]);
      const Depth d = transfer(entry, cfg.node_summary(b));
      if (d == exit[b]) continue;
      exit[b] = d;
      changed = true;
    }
  }
  return exit;
}

}  // namespace plain

std::string text(const std::expected<void, VerifyError>& r) {
  return r ? "ok" : std::string(r.error().name()) + ": " + r.error().display();
}

std::string text(const std::optional<VerifyError>& e) {
  return e ? std::string(e->name()) + ": " + e->display() : "ok";
}

void encode(Opcode op, std::vector<uint8_t>& out, uint16_t label = 0, int64_t imm = 0) {
  Instruction ins;
  ins.op = op;
  ins.label = label;
  ins.imm = imm;
  encode_instruction(ins, out);
}

// Random programs that pass the structural checks: nested loops, jumps into,
// out of and around them, clears, pops and pushes.
class ProgramMaker {
 public:
  explicit ProgramMaker(uint32_t seed) : rng_(seed) {}

  std::vector<uint8_t> make() {
    code_.clear();
    jumps_.clear();
    targets_ = 0;
    if (pick(2)) encode(Opcode::PUSH1, code_, 0, 1 + pick(3));
    statements(0, 4 + pick(24));
    if (targets_ == 0) encode(Opcode::TARGET, code_), ++targets_;
    // Labels are chosen once all targets are known.
    for (size_t at : jumps_) code_[at + 1] = static_cast<uint8_t>(pick(targets_));
    return code_;
  }

 private:
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

  void statements(int depth, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t k = pick(20);
      if (k < 4) {
        encode(Opcode::PUSH1, code_, 0, pick(5));
      } else if (k < 7) {
        encode(Opcode::POP, code_);
      } else if (k < 9) {
        encode(Opcode::TARGET, code_), ++targets_;
      } else if (k < 11) {
        jumps_.push_back(code_.size());
        encode(pick(2) ? Opcode::JUMPI1 : Opcode::JUMP1, code_);
      } else if (k == 11) {
        encode(Opcode::SCLR, code_);
      } else if (k == 12) {
        encode(pick(3) ? Opcode::NOP : Opcode::HALT, code_);
      } else if (k == 13) {
        encode(Opcode::SETQUAD, code_);
      } else if (k < 17 && depth < 4) {
        if (pick(2)) {
          encode(Opcode::PUSH1, code_, 0, 0);
          encode(Opcode::PUSH1, code_, 0, 2);
        }
        encode(Opcode::RANGE, code_);
        statements(depth + 1, pick(6));
        encode(Opcode::NEXT, code_);
      } else {
        encode(Opcode::PUSH1, code_, 0, 1);
      }
    }
  }

  std::mt19937 rng_;
  std::vector<uint8_t> code_;
  std::vector<size_t> jumps_;
  uint32_t targets_ = 0;
};

// Random nests of loops, some headers clearing the stack, with jumps out of
// their bodies: past the nest, back before it, on to an enclosing body, into
// another body or to blocks past the end that jump on. Pushes and pops
// now and then leave some loops or joins unbalanced.
std::vector<uint8_t> random_leaky_nest(uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
  std::vector<uint8_t> out;
  std::vector<size_t> jumps;
  uint32_t targets = 0;
  auto target = [&] { encode(Opcode::TARGET, out), ++targets; };
  auto jump = [&] {
    const bool conditional = pick(3) != 0;
    if (conditional) encode(Opcode::PUSH1, out, 0, 1);
    jumps.push_back(out.size());
    encode(conditional ? Opcode::JUMPI1 : Opcode::JUMP1, out);
  };
  auto noise = [&] {
    const uint32_t k = pick(16);
    if (k == 0) encode(Opcode::PUSH1, out, 0, 1);
    if (k == 1) encode(Opcode::POP, out);
    if (k == 2) encode(Opcode::SCLR, out);
  };
  const bool start_target = pick(2) != 0;
  if (start_target) target();
  for (uint32_t nest = 1 + pick(2); nest > 0; --nest) {
    const uint32_t depth = 1 + pick(7);
    // Ends of bodies that jump back to the start unconditionally, so the
    // NEXT after them is never reached.
    const bool returning = start_target && pick(4) == 0;
    if (pick(3) == 0) {  // from before the nest, maybe into a body, maybe at another depth
      jump();
      if (pick(2)) encode(Opcode::PUSH1, out, 0, 9);
    }
    for (uint32_t i = 0; i < depth; ++i) {
      if (pick(4) == 0) {  // a header that starts from a cleared stack
        encode(Opcode::SCLR, out);
        encode(Opcode::PUSH1, out, 0, 9);
      }
      encode(Opcode::PUSH1, out, 0, 0);
      encode(Opcode::PUSH1, out, 0, 2);
      encode(Opcode::RANGE, out);
      if (pick(3) == 0) target();
      if (pick(4) == 0) jump();
      noise();
    }
    jump();
    for (uint32_t i = 0; i < depth; ++i) {
      noise();
      if (pick(3) == 0) target();
      if (pick(4) == 0) jump();
      if (returning && pick(2) == 0) encode(Opcode::JUMP1, out, 0);
      encode(Opcode::NEXT, out);
    }
  }
  if (pick(4) != 0) target();
  if (pick(2)) encode(Opcode::HALT, out);
  // Blocks past the end that leaks may reach, each jumping on, maybe into a
  // loop's exit, maybe a value off.
  for (uint32_t trampolines = pick(2) * pick(5); trampolines > 0; --trampolines) {
    target();
    noise();
    jumps.push_back(out.size());
    encode(Opcode::JUMP1, out);
  }
  if (targets == 0) target();
  for (size_t at : jumps) out[at + 1] = static_cast<uint8_t>(pick(targets));
  return out;
}

// N pushes, then a cycle of N blocks that pops one value per turn.
std::vector<uint8_t> draining_cycle(int n) {
  std::vector<uint8_t> out;
  for (int i = 0; i < n; ++i) encode(Opcode::PUSH1, out, 0, 1);
  encode(Opcode::TARGET, out);
  encode(Opcode::POP, out);
  for (int i = 1; i < n; ++i) encode(Opcode::TARGET, out);
  encode(Opcode::JUMP1, out, 0);
  return out;
}

// The same cycle inside a loop body, so the loop's own propagation drains too.
std::vector<uint8_t> draining_loop(int n) {
  std::vector<uint8_t> out;
  for (int i = 0; i < n; ++i) encode(Opcode::PUSH1, out, 0, 1);
  encode(Opcode::PUSH1, out, 0, 0);
  encode(Opcode::PUSH1, out, 0, 2);
  encode(Opcode::RANGE, out);
  encode(Opcode::NOP, out);
  encode(Opcode::TARGET, out);
  encode(Opcode::POP, out);
  for (int i = 1; i < n; ++i) encode(Opcode::TARGET, out);
  encode(Opcode::PUSH1, out, 0, 1);
  encode(Opcode::JUMPI1, out, 0);
  encode(Opcode::NEXT, out);
  encode(Opcode::HALT, out);
  return out;
}

// N loops, each inside the one before.
std::vector<uint8_t> nested_loops(int n, bool pop_inside = false) {
  std::vector<uint8_t> out;
  for (int i = 0; i < n; ++i) {
    encode(Opcode::PUSH1, out, 0, 0);
    encode(Opcode::PUSH1, out, 0, 2);
    encode(Opcode::RANGE, out);
  }
  if (pop_inside) encode(Opcode::POP, out);
  for (int i = 0; i < n; ++i) encode(Opcode::NEXT, out);
  encode(Opcode::HALT, out);
  return out;
}

// N nested loops whose bodies jump out of the nest. The one TARGET sits
// where the leak goes: past the nest, before it (at offset 0), or just before
// the outermost NEXT, so that the jumps carry on with the outermost body.
enum class Leak { Past, Before, OnOuter };

std::vector<uint8_t> leaky_loops(int n, Leak to, bool every_level, bool always = false, int push_inside = 0) {
  std::vector<uint8_t> out;
  if (to == Leak::Before) encode(Opcode::TARGET, out);
  auto leak = [&] {
    if (!always) encode(Opcode::PUSH1, out, 0, 1);
    encode(always ? Opcode::JUMP1 : Opcode::JUMPI1, out, 0);
  };
  for (int i = 0; i < n; ++i) {
    encode(Opcode::PUSH1, out, 0, 0);
    encode(Opcode::PUSH1, out, 0, 2);
    encode(Opcode::RANGE, out);
    if (every_level && i + 1 < n) leak();
  }
  for (int i = 0; i < push_inside; ++i) encode(Opcode::PUSH1, out, 0, 7);
  leak();
  for (int i = 0; i < n; ++i) {
    if (to == Leak::OnOuter && i + 1 == n) encode(Opcode::TARGET, out);
    encode(Opcode::NEXT, out);
  }
  if (to == Leak::Past) encode(Opcode::TARGET, out);
  encode(Opcode::HALT, out);
  return out;
}

// N nested loops entered from before the nest at the innermost body.
std::vector<uint8_t> entered_loops(int n, int push_inside = 0, bool entered_lower = false) {
  std::vector<uint8_t> out;
  encode(Opcode::PUSH1, out, 0, 1);
  encode(Opcode::JUMPI1, out, 0);
  if (entered_lower) encode(Opcode::PUSH1, out, 0, 9);
  for (int i = 0; i < n; ++i) {
    encode(Opcode::PUSH1, out, 0, 0);
    encode(Opcode::PUSH1, out, 0, 2);
    encode(Opcode::RANGE, out);
  }
  encode(Opcode::TARGET, out);
  for (int i = 0; i < push_inside; ++i) encode(Opcode::PUSH1, out, 0, 7);
  for (int i = 0; i < n; ++i) encode(Opcode::NEXT, out);
  encode(Opcode::HALT, out);
  return out;
}

// N nested loops whose every body ends in a jump back to the start, directly
// or by way of a jump at the end, so no NEXT is ever reached.
std::vector<uint8_t> returning_loops(int n, int push_inside = 0, bool via_end = false) {
  std::vector<uint8_t> out;
  encode(Opcode::TARGET, out);
  for (int i = 0; i < n; ++i) {
    encode(Opcode::PUSH1, out, 0, 0);
    encode(Opcode::PUSH1, out, 0, 2);
    encode(Opcode::RANGE, out);
  }
  for (int i = 0; i < push_inside; ++i) encode(Opcode::PUSH1, out, 0, 7);
  for (int i = 0; i < n; ++i) {
    encode(Opcode::JUMP1, out, via_end ? 1 : 0);
    encode(Opcode::NEXT, out);
  }
  if (via_end) {  // by way of a jump at the end
    encode(Opcode::TARGET, out);
    encode(Opcode::JUMP1, out, 0);
  }
  encode(Opcode::HALT, out);
  return out;
}

// An outer loop whose body jumps into the innermost of N loops that each
// start from a cleared stack one value deep: the jump's lower depth reaches
// every inner body through the NEXT chain, though no inner loop's own walk
// meets it. Leaking bodies also jump past the nest.
std::vector<uint8_t> cleared_entered_loops(int n, bool leaking = false) {
  std::vector<uint8_t> out;
  encode(Opcode::PUSH1, out, 0, 0);
  encode(Opcode::PUSH1, out, 0, 2);
  encode(Opcode::RANGE, out);
  encode(Opcode::PUSH1, out, 0, 1);
  encode(Opcode::JUMPI1, out, 0);
  for (int i = 0; i < n; ++i) {
    encode(Opcode::SCLR, out);
    encode(Opcode::PUSH1, out, 0, 9);
    encode(Opcode::PUSH1, out, 0, 0);
    encode(Opcode::PUSH1, out, 0, 2);
    encode(Opcode::RANGE, out);
    if (leaking) {  // past the nest
      encode(Opcode::PUSH1, out, 0, 1);
      encode(Opcode::JUMPI1, out, 1);
    }
  }
  encode(Opcode::TARGET, out);
  for (int i = 0; i < n; ++i) encode(Opcode::NEXT, out);
  encode(Opcode::SCLR, out);
  encode(Opcode::NEXT, out);
  encode(Opcode::HALT, out);
  if (leaking) {
    encode(Opcode::TARGET, out);
    encode(Opcode::HALT, out);
  }
  return out;
}

// An outer loop whose body jumps into the innermost of N loops, each body
// first branching to a join that one side reaches a value deeper, then
// clearing the stack.
std::vector<uint8_t> branching_entered_loops(int n) {
  std::vector<uint8_t> out;
  auto loop_header = [&] {
    encode(Opcode::PUSH1, out, 0, 0);
    encode(Opcode::PUSH1, out, 0, 2);
    encode(Opcode::RANGE, out);
  };
  loop_header();
  encode(Opcode::PUSH1, out, 0, 1);
  encode(Opcode::JUMPI2, out, static_cast<uint16_t>(n));
  for (int i = 0; i < n; ++i) {
    loop_header();
    encode(Opcode::PUSH1, out, 0, 1);
    encode(Opcode::JUMPI2, out, static_cast<uint16_t>(i));
    encode(Opcode::PUSH1, out, 0, 5);
    encode(Opcode::TARGET, out);
    encode(Opcode::SCLR, out);
  }
  encode(Opcode::TARGET, out);
  for (int i = 0; i <= n; ++i) encode(Opcode::NEXT, out);
  encode(Opcode::HALT, out);
  return out;
}

// N nested loops one value deep, also entered at the innermost body from
// the start with an empty stack, which lowers every body's depth through the
// NEXT chain. Each body leaks to a block after the code that jumps into that
// loop's own exit, and the code after the nest jumps back to the start, so
// every leak reaches the side entry, though only through the loop's own exit.
std::vector<uint8_t> exit_leaking_loops(int n, int push_inside = 0, bool pop_at_end = false) {
  std::vector<uint8_t> out;
  const auto leak_label = [&](int i) { return static_cast<uint16_t>(2 + n + i); };
  encode(Opcode::TARGET, out);           // label 0: the start
  encode(Opcode::PUSH1, out, 0, 1);
  encode(Opcode::JUMPI2, out, 1);        // the side entry
  encode(Opcode::PUSH1, out, 0, 9);
  for (int i = 0; i < n; ++i) {
    encode(Opcode::PUSH1, out, 0, 0);
    encode(Opcode::PUSH1, out, 0, 2);
    encode(Opcode::RANGE, out);
    encode(Opcode::PUSH1, out, 0, 1);
    encode(Opcode::JUMPI2, out, leak_label(i));
  }
  encode(Opcode::TARGET, out);  // label 1: innermost body, entered from the side
  for (int i = 0; i < push_inside; ++i) encode(Opcode::PUSH1, out, 0, 7);
  // Labels 2 + n - 1 - i: the exit of loop i, for i from n - 1 down to 0.
  for (int i = n - 1; i >= 0; --i) {
    encode(Opcode::NEXT, out);
    encode(Opcode::TARGET, out);
  }
  if (pop_at_end) encode(Opcode::POP, out);
  encode(Opcode::PUSH1, out, 0, 1);
  encode(Opcode::JUMPI2, out, 0);
  encode(Opcode::HALT, out);
  for (int i = 0; i < n; ++i) {
    encode(Opcode::TARGET, out);  // label 2 + n + i
    encode(Opcode::JUMP2, out, static_cast<uint16_t>(2 + n - 1 - i));
  }
  return out;
}

// N nested loops whose inner headers (or every other one) first clear the
// stack and push one value, so those bodies start one value deep whatever
// comes in. The
// bodies may leak back to the start or end in a jump back to it (so no NEXT
// is reached); the outer body may jump into the innermost one; the code
// after the nest may pop before it jumps back to the start.
struct ClearedNest {
  bool leak_to_start = false, returning = false, entered = false, pop_at_end = false, every_other = false;
};

std::vector<uint8_t> cleared_nest(int n, ClearedNest o) {
  std::vector<uint8_t> out;
  encode(Opcode::TARGET, out);  // label 0
  for (int i = 0; i < n; ++i) {
    if (o.every_other ? i % 2 == 1 : i > 0) {
      encode(Opcode::SCLR, out);
      encode(Opcode::PUSH1, out, 0, 9);
    }
    encode(Opcode::PUSH1, out, 0, 0);
    encode(Opcode::PUSH1, out, 0, 2);
    encode(Opcode::RANGE, out);
    if (o.entered && i == 0) {
      encode(Opcode::PUSH1, out, 0, 1);
      encode(Opcode::JUMPI1, out, 1);
    }
    if (o.leak_to_start) {
      encode(Opcode::PUSH1, out, 0, 1);
      encode(Opcode::JUMPI1, out, 0);
    }
  }
  encode(Opcode::TARGET, out);  // label 1
  for (int i = 0; i < n; ++i) {
    if (o.returning) encode(Opcode::JUMP1, out, 0);
    encode(Opcode::NEXT, out);
  }
  if (o.pop_at_end) encode(Opcode::POP, out);
  encode(Opcode::PUSH1, out, 0, 1);
  encode(Opcode::JUMPI1, out, 0);
  encode(Opcode::HALT, out);
  return out;
}

// Nests of N loops built from one random level: clearing headers (at every
// level or every other one), leaks to the start, past the nest, into the
// innermost body, into their own exit directly or through a trampoline,
// jumps away before the NEXTs, side entries from the start or the outer
// body, values held around the leaks, a pop before the jump back to the
// start.
std::vector<uint8_t> templated(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](uint32_t k) { return std::uniform_int_distribution<uint32_t>(0, k - 1)(rng); };
  const uint32_t clear = pick(3), leak = pick(6), returning = pick(3), side = pick(4), hold = pick(3);
  const bool pop_at_end = pick(2) != 0, deep = pick(2) != 0;
  const uint32_t tail_leak = pick(4);
  // Labels: 0 the start, 1 in the innermost body, 2 .. n + 1 the exits (the
  // innermost loop's first), n + 2 past the nest, then the trampolines.
  const auto exit_of = [&](int i) { return static_cast<uint16_t>(2 + (n - 1 - i)); };
  const auto past = static_cast<uint16_t>(n + 2);
  const auto leak_to = [&](uint32_t kind, int i) -> int {
    const int labels[] = {-1, 0, past, n + 3 + i, 1, exit_of(i)};
    return labels[kind];
  };
  std::vector<uint8_t> out;
  const auto maybe_jump = [&](int label) {
    if (label < 0) return;
    encode(Opcode::PUSH1, out, 0, 1);
    encode(Opcode::JUMPI2, out, static_cast<uint16_t>(label));
  };
  encode(Opcode::TARGET, out);
  if (side == 1) maybe_jump(1);
  if (deep) encode(Opcode::PUSH1, out, 0, 9);
  for (int i = 0; i < n; ++i) {
    if ((clear == 1 && i > 0) || (clear == 2 && i % 2 == 1)) {
      encode(Opcode::SCLR, out);
      encode(Opcode::PUSH1, out, 0, 9);
    }
    encode(Opcode::PUSH1, out, 0, 0);
    encode(Opcode::PUSH1, out, 0, 2);
    encode(Opcode::RANGE, out);
    if (side == 2 && i == 0) maybe_jump(1);
    if (hold == 1) encode(Opcode::PUSH1, out, 0, 3);
    maybe_jump(leak_to(leak, i));
    if (hold == 1) encode(Opcode::POP, out);
  }
  encode(Opcode::TARGET, out);  // label 1
  for (int i = n - 1; i >= 0; --i) {
    maybe_jump(leak_to(tail_leak, i));
    if (returning == 1) encode(Opcode::JUMP2, out, 0);
    if (returning == 2 && i % 2) encode(Opcode::JUMP2, out, past);
    encode(Opcode::NEXT, out);
    encode(Opcode::TARGET, out);  // the exit of loop i
  }
  if (pop_at_end) encode(Opcode::POP, out);
  maybe_jump(0);
  encode(Opcode::TARGET, out);  // past the nest
  encode(Opcode::HALT, out);
  for (int i = 0; i < n; ++i) {  // trampolines
    encode(Opcode::TARGET, out);
    encode(Opcode::JUMP2, out, exit_of(i));
  }
  return out;
}

// A chain of N blocks, each one value lower, all jumping to the head of a
// tail of N blocks, so the head is reached with N ever lower depths. With
// `in_cycle` the tail jumps back to the start of the chain, which makes
// chain and tail one strongly connected component.
std::vector<uint8_t> comb(int n, bool in_cycle = false) {
  std::vector<uint8_t> out;
  for (int i = 0; i < n + 2; ++i) encode(Opcode::PUSH1, out, 0, 1);
  if (in_cycle) encode(Opcode::TARGET, out);
  const uint16_t head = in_cycle ? 1 : 0;
  for (int i = 0; i < n; ++i) {
    encode(Opcode::POP, out);
    encode(Opcode::PUSH1, out, 0, 0);
    encode(Opcode::JUMPI2, out, head);
  }
  encode(Opcode::HALT, out);
  encode(Opcode::TARGET, out);
  for (int i = 1; i <= n; ++i) {
    encode(Opcode::JUMP2, out, static_cast<uint16_t>(head + i));
    encode(Opcode::TARGET, out);
  }
  if (in_cycle) encode(Opcode::JUMP1, out, 0);
  encode(Opcode::HALT, out);
  return out;
}

struct Outcome {
  std::string fast, plain;
  BlockDepths fast_depths, plain_depths;
  uint64_t visits = 0;
  LoopCheckStats stats;  // how the fast check settled the loops
};

Outcome both_ways(const std::vector<uint8_t>& code) {
  Outcome o;
  const Program p = program_from_code(code);
  const auto g = build_cfg(p.code, p.targets);
  if (!g) return o;
  o.fast = text(check_stack_depth(*g, &o.visits));
  o.fast_depths = block_depths(*g);
  o.plain_depths = plain::block_depths(*g);
  const BlockDepths& d = o.plain_depths;
  DepthSolver solver(*g);
  (void)check_loop_balance(*g, o.fast_depths, solver, &o.stats);
  o.plain = text(plain::loop_balance(*g, d));
  if (o.plain == "ok") {
    // The remaining checks are shared; run them on the plain depths through a
    // graph whose loops are gone.
    ControlFlowGraph without_loops = *g;
    without_loops.loops.clear();
    o.plain = text(check_stack_depth(without_loops));
  }
  return o;
}

TEST(DepthWork, AgreesWithPlainFixpointOnRandomPrograms) {
  int checked = 0, verdicts_not_ok = 0;
  LoopCheckStats settled;
  for (uint32_t seed = 1; seed <= 20000; ++seed) {
    const std::vector<uint8_t> code = ProgramMaker(seed).make();
    const Program p = program_from_code(code);
    if (scan_program(p.code).violation) continue;
    const Outcome o = both_ways(code);
    ASSERT_EQ(o.fast_depths.exit, o.plain_depths.exit) << "seed " << seed;
    ASSERT_EQ(o.fast_depths.entry, o.plain_depths.entry) << "seed " << seed;
    ASSERT_EQ(o.fast, o.plain) << "seed " << seed;
    ++checked;
    verdicts_not_ok += o.fast != "ok";
    settled.agreeing += o.stats.agreeing;
    settled.walked_back += o.stats.walked_back;
    settled.from_bodies += o.stats.from_bodies;
    settled.without_side_entries += o.stats.without_side_entries;
    settled.read_off += o.stats.read_off;
    settled.propagated += o.stats.propagated;
  }
  EXPECT_GT(settled.agreeing, 500);
  EXPECT_GT(settled.walked_back, 500);
  EXPECT_GT(settled.from_bodies, 30);
  EXPECT_GT(settled.without_side_entries, 30);
  EXPECT_GT(settled.read_off, 1000);
  EXPECT_GT(settled.propagated, 1000);
  EXPECT_GT(checked, 15000);
  EXPECT_GT(verdicts_not_ok, 1000);
}

TEST(DepthWork, AgreesWithPlainFixpointOnRandomLeakyNests) {
  int verdicts_not_ok = 0;
  LoopCheckStats settled;
  for (uint32_t seed = 1; seed <= 20000; ++seed) {
    const std::vector<uint8_t> code = random_leaky_nest(seed);
    ASSERT_FALSE(scan_program(program_from_code(code).code).violation) << "seed " << seed;
    const Outcome o = both_ways(code);
    ASSERT_EQ(o.fast_depths.exit, o.plain_depths.exit) << "seed " << seed;
    ASSERT_EQ(o.fast, o.plain) << "seed " << seed;
    verdicts_not_ok += o.fast != "ok";
    settled.agreeing += o.stats.agreeing;
    settled.walked_back += o.stats.walked_back;
    settled.from_bodies += o.stats.from_bodies;
    settled.without_side_entries += o.stats.without_side_entries;
    settled.cleared_header += o.stats.cleared_header;
    settled.same_height += o.stats.same_height;
    settled.read_off += o.stats.read_off;
    settled.propagated += o.stats.propagated;
  }
  EXPECT_GT(settled.agreeing, 5000);
  EXPECT_GT(settled.walked_back, 5000);
  EXPECT_GT(settled.from_bodies, 200);
  EXPECT_GT(settled.without_side_entries, 80);
  EXPECT_GT(settled.cleared_header, 500);
  EXPECT_GT(settled.same_height, 100);
  EXPECT_GT(settled.read_off, 1000);
  EXPECT_GT(settled.propagated, 1000);
  
  EXPECT_GT(verdicts_not_ok, 1000);
  EXPECT_LT(verdicts_not_ok, 19000);
}

TEST(DepthWork, AgreesWithPlainFixpointOnRepeatedLevels) {
  int verdicts_not_ok = 0;
  for (uint32_t seed = 1; seed <= 3000; ++seed) {
    const std::vector<uint8_t> code = templated(2 + static_cast<int>(seed % 12), seed);
    ASSERT_FALSE(scan_program(program_from_code(code).code).violation) << "seed " << seed;
    const Outcome o = both_ways(code);
    ASSERT_EQ(o.fast_depths.exit, o.plain_depths.exit) << "seed " << seed;
    ASSERT_EQ(o.fast, o.plain) << "seed " << seed;
    verdicts_not_ok += o.fast != "ok";
  }
  EXPECT_GT(verdicts_not_ok, 1000);
  EXPECT_LT(verdicts_not_ok, 2900);
}

// One solver serves many solves in a row, each with its own source or seeds
// and edges left out; every one must reach the least fixpoint.
TEST(DepthWork, SolvesAgreeWithPlainIterationWhateverTheSourceAndFilter) {
  constexpr uint32_t NONE = ControlFlowGraph::NONE;
  int solves = 0, underflows = 0;
  for (uint32_t seed = 1; seed <= 3000; ++seed) {
    const Program p = program_from_code(ProgramMaker(seed).make());
    const auto g = build_cfg(p.code, p.targets);
    if (!g) continue;
    const auto n = static_cast<uint32_t>(g->node_count());
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t k) { return static_cast<uint32_t>(rng() % k); };
    auto some_depth = [&] {
      const uint32_t k = pick(6);
      return k == 0 ? Depth::unreached() : k == 1 ? Depth::underflow() : Depth::known(pick(5));
    };
    DepthSolver solver(*g);
    for (int round = 0; round < 4; ++round) {
      std::vector<Depth> exits;
      std::vector<Depth> seeded(n);
      if (round % 2 == 0) {
        const uint32_t source = pick(n), cut = pick(3) == 0 ? NONE : pick(n);
        const Depth at = some_depth();
        solver.solve(source, at, cut);
        // A source that is cut off is not solved at all.
        exits = plain::solve(*g, source == cut ? NONE : source, at, seeded,
                             [&](uint32_t, uint32_t to) { return to != cut && to != source; });
      } else {
        std::vector<std::pair<uint32_t, Depth>> seeds;
        for (uint32_t k = 1 + pick(3); k > 0; --k) {
          seeds.emplace_back(pick(n), some_depth());
          seeded[seeds.back().first] = join(seeded[seeds.back().first], seeds.back().second);
        }
        const uint32_t salt = rng();
        auto keep = [salt](uint32_t from, uint32_t to) { return (from * 31 + to * 17 + salt) % 5 != 0; };
        solver.solve_seeded(seeds, keep);
        exits = plain::solve(*g, NONE, Depth::unreached(), seeded, keep);
      }
      for (uint32_t b = 0; b < n; ++b) {
        ASSERT_EQ(solver.exit(b), exits[b]) << "seed " << seed << " round " << round << " node " << b;
        underflows += exits[b].kind == Depth::Kind::Underflow;
      }
      ++solves;
    }
  }
  EXPECT_GT(solves, 10000);
  EXPECT_GT(underflows, 1000);
}

// a dominates b exactly when b cannot be reached from the root without a.
TEST(DepthWork, DominatorTreeAgreesWithRemovingEachNode) {
  int dominated = 0;
  for (uint32_t seed = 1; seed <= 400; ++seed) {
    std::mt19937 rng(seed);
    const uint32_t n = 1 + rng() % 40;
    std::vector<uint32_t> first{0}, to;
    for (uint32_t v = 0; v < n; ++v) {
      for (uint32_t k = rng() % 4; k > 0; --k) to.push_back(rng() % n);
      first.push_back(static_cast<uint32_t>(to.size()));
    }
    const uint32_t root = rng() % n;
    auto reached_without = [&](uint32_t removed) {
      std::vector<uint8_t> seen(n, 0);
      std::vector<uint32_t> work;
      if (root != removed) seen[root] = 1, work.push_back(root);
      while (!work.empty()) {
        const uint32_t v = work.back();
        work.pop_back();
        for (uint32_t e = first[v]; e < first[v + 1]; ++e)
          if (to[e] != removed && !seen[to[e]]) seen[to[e]] = 1, work.push_back(to[e]);
      }
      return seen;
    };
    const DominatorTree tree(root, first, to);
    const std::vector<uint8_t> reached = reached_without(ControlFlowGraph::NONE);
    for (uint32_t a = 0; a < n; ++a) {
      ASSERT_EQ(tree.reached(a), reached[a] != 0) << "seed " << seed;
      if (!reached[a]) continue;
      const std::vector<uint8_t> without = reached_without(a);
      for (uint32_t b = 0; b < n; ++b) {
        if (!reached[b]) continue;
        ASSERT_EQ(tree.dominates(a, b), a == b || !without[b]) << "seed " << seed << " " << a << " " << b;
        dominated += a != b && tree.dominates(a, b);
      }
    }
  }
  EXPECT_GT(dominated, 1000);
}

TEST(DepthWork, CraftedShapesAgreeAndStayLinear) {
  struct Case {
    const char* name;
    std::vector<uint8_t> code;
    const char* result;
  };
  const Case cases[] = {
      {"draining cycle", draining_cycle(300), "StackUnderflow: stack underflow at byte 0x0258"},
      {"draining cycle in a loop", draining_loop(300), "StackUnderflow: stack underflow at byte 0x0390"},
      {"nested loops", nested_loops(300), "ok"},
      {"nested loops popping", nested_loops(300, true), "StackUnderflow: stack underflow at byte 0x0709"},
      {"leak past the nest", leaky_loops(300, Leak::Past, false), "ok"},
      {"leaks past the nest from every level", leaky_loops(300, Leak::Past, true), "ok"},
      {"leak back before the nest", leaky_loops(300, Leak::Before, false), "ok"},
      {"leaks back before the nest from every level", leaky_loops(300, Leak::Before, true), "ok"},
      {"leak on to the outermost body", leaky_loops(300, Leak::OnOuter, false), "ok"},
      {"leaks on to the outermost body from every level", leaky_loops(300, Leak::OnOuter, true), "ok"},
      {"unbalanced leaky nest", leaky_loops(300, Leak::Past, true, false, 1),
       "LoopStackImbalance: loop starting at byte 0x0a87 has non-zero stack effect (entry depth 0, exit depth 1)"},
      {"unbalanced nest leaking back", leaky_loops(300, Leak::Before, false, false, 1),
       "LoopStackImbalance: loop starting at byte 0x05dc has non-zero stack effect (entry depth 0, exit depth 1)"},
      {"always leaking past the nest", leaky_loops(300, Leak::Past, false, true), "ok"},
      // The body reaches the start, whose depth is fixed at 0 whatever an
      // underflowing predecessor brings; the loop's own walk sees the underflow.
      {"loop at the start leaking into an underflow that jumps back",
       {0x00, 0x11, 0, 0x11, 2, 0x08, 0x11, 1, 0x02, 1, 0x07, 0xFF, 0x00, 0x10, 0x01, 0},
       "StackUnderflow: stack underflow at byte 0x000c"},
      {"always leaking on to the outermost body", leaky_loops(300, Leak::OnOuter, false, true), "ok"},
      // The body's leak comes back to the start only through the loop's own
      // exit, which its own walk never enters.
      {"unbalanced loop leaking back through its exit",
       {0x00, 0x11, 0, 0x11, 2, 0x08, 0x11, 7, 0x11, 1, 0x02, 2, 0x07, 0x00, 0x01, 0, 0x00, 0x1A, 0x01, 1, 0xFF},
       "LoopStackImbalance: loop starting at byte 0x0005 has non-zero stack effect (entry depth 0, exit depth 1)"},
      // A leak from the outer body enters the inner loop's body from the side
      // one value lower, which only the outer loop's own walk meets.
      {"leak entering an inner loop from the side",
       {0x11, 7, 0x11, 0, 0x11, 2, 0x08, 0x11, 1, 0x02, 1, 0x11, 0, 0x11, 2, 0x08, 0x00, 0x07, 0x07, 0xFF, 0x00, 0x10,
        0x01, 0},
       "LoopStackImbalance: loop starting at byte 0x0006 has non-zero stack effect (entry depth 1, exit depth 0)"},
      // The leak comes back to the start one value deeper.
      {"unbalanced loop leaking back deeper",
       {0x00, 0x11, 0, 0x11, 2, 0x08, 0x11, 1, 0x02, 1, 0x11, 5, 0x07, 0xFF, 0x00, 0x11, 7, 0x01, 0},
       "LoopStackImbalance: loop starting at byte 0x0005 has non-zero stack effect (entry depth 0, exit depth 1)"},
      {"nest entered at the innermost body", entered_loops(300), "ok"},
      {"bodies returning to the start", returning_loops(300), "ok"},
      {"unbalanced bodies returning to the start", returning_loops(300, 1),
       "LoopStackImbalance: loop starting at byte 0x05dc has non-zero stack effect (entry depth 0, exit depth 1)"},
      {"nest entered at the innermost body with a lower depth", entered_loops(300, 0, true),
       "StackDepthMismatch: stack depth mismatch at join point byte 0x000b: one path has depth 1, another has depth 0"},
      {"unbalanced bodies returning to the start by way of the end", returning_loops(300, 1, true),
       "LoopStackImbalance: loop starting at byte 0x05dc has non-zero stack effect (entry depth 0, exit depth 1)"},
      {"nest entered from the outer body below cleared headers", cleared_entered_loops(300),
       "StackDepthMismatch: stack depth mismatch at join point byte 0x0011: one path has depth 1, another has depth 0"},
      {"leaking nest entered from the outer body below cleared headers", cleared_entered_loops(300, true),
       "StackDepthMismatch: stack depth mismatch at join point byte 0x0011: one path has depth 1, another has depth 0"},
      {"branching nest entered from the outer body", branching_entered_loops(300),
       "StackDepthMismatch: stack depth mismatch at join point byte 0x0016: one path has depth 0, another has depth 1"},
      {"unbalanced nest entered at the innermost body", entered_loops(300, 1),
       "LoopStackImbalance: loop starting at byte 0x05df has non-zero stack effect (entry depth 0, exit depth 1)"},
      {"comb", comb(300), "StackDepthMismatch: stack depth mismatch at join point byte 0x0965: one path has depth 301, another has depth 300"},
      {"comb inside one cycle", comb(300, true), "StackUnderflow: stack underflow at byte 0x025c"},
      // Every leak reaches the side entry only through the loop's own exit.
      {"nest leaking into its own exits below a side entry", exit_leaking_loops(300),
       "StackDepthMismatch: stack depth mismatch at join point byte 0x000d: one path has depth 1, another has depth 0"},
      {"nest leaking into its own exits below a side entry, underflowing back to the start",
       exit_leaking_loops(300, 0, true),
       "StackDepthMismatch: stack depth mismatch at join point byte 0x000d: one path has depth 1, another has depth 0"},
      {"unbalanced nest leaking into its own exits below a side entry", exit_leaking_loops(300, 1),
       "LoopStackImbalance: loop starting at byte 0x0bba has non-zero stack effect (entry depth 1, exit depth 2)"},
      // Each body's own walk goes round through the start and its header.
      {"cleared nest leaking back to the start", cleared_nest(300, {.leak_to_start = true, .returning = true}),
       "StackDepthMismatch: stack depth mismatch at join point byte 0x0000: one path has depth 0, another has depth 1"},
      {"cleared nest returning to the start, entered from the outer body",
       cleared_nest(300, {.returning = true, .entered = true}),
       "StackDepthMismatch: stack depth mismatch at join point byte 0x0000: one path has depth 0, another has depth 1"},
      // The start is reached from the inner bodies one value deep.
      {"cleared nest leaking back to the start, entered from the outer body",
       cleared_nest(300, {.leak_to_start = true, .entered = true}),
       "StackDepthMismatch: stack depth mismatch at join point byte 0x0016: one path has depth 1, another has depth 0"},
      // The even headers do not clear, but the odd ones before them do.
      {"half-cleared nest leaking back to the start",
       cleared_nest(300, {.leak_to_start = true, .returning = true, .every_other = true}),
       "StackDepthMismatch: stack depth mismatch at join point byte 0x0000: one path has depth 0, another has depth 1"},
      {"cleared nest entered from the outer body, underflowing back to the start",
       cleared_nest(300, {.entered = true, .pop_at_end = true}),
       "StackDepthMismatch: stack depth mismatch at join point byte 0x0012: one path has depth 1, another has depth 0"},
  };
  for (const auto& c : cases) {
    const Outcome o = both_ways(c.code);
    EXPECT_EQ(o.fast, c.result) << c.name;
    EXPECT_EQ(o.plain, c.result) << c.name;
    EXPECT_EQ(o.fast_depths.exit, o.plain_depths.exit) << c.name;
    // A few evaluations per block; the plain way needs hundreds.
    EXPECT_LT(o.visits, 12u * o.fast_depths.exit.size()) << c.name;
  }
}

}  // namespace
}  // namespace zeva
