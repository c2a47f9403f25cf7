/*
 * Implements the VM's stack opcodes and its 64-bit integer operations: pushes, pops, swap and
 * copy, arithmetic, comparisons, logic and bitwise ops. Unary and binary opcodes hand a small
 * lambda to scalar_unary or scalar_binary. The lambda returns either a value or a VmError, and the
 * helper writes a value over the operand slot or pops the operands on error. Arithmetic that can
 * overflow is checked and reported as arithmetic_overflow rather than wrapping. Every handler that
 * succeeds returns Flow::next(), so these opcodes never change control flow.
 */
#pragma once
// Stack and scalar opcodes, defined here so the run loop inlines them.

#include <bit>
#include <utility>

#include "vm/handlers.hpp"

namespace zeva {

using ScalarResult = std::expected<int64_t, VmError>;

// Pops b, then a, applies `f(a, b, pos)` and pushes the result. A stack of
// fewer than two values ends empty, as popping one at a time would leave it.
// The result overwrites a in place: no push, so no capacity check.
template <class F>
[[gnu::always_inline]] inline HandlerResult scalar_binary(Vm& vm, size_t pos, F f) {
  auto& s = vm.stack;
  const size_t n = s.size();
  if (n < 2) [[unlikely]] {
    s.clear();
    return std::unexpected(VmError::stack_underflow(pos));
  }
  // f reads a and b before anything is popped. On success the stack shrinks by exactly one: [5, 7]
  // under SUB becomes [-2]. On error both operands are gone.
  ScalarResult r = f(s[n - 2], s[n - 1], pos);
  s.pop_back();
  if (!r) [[unlikely]] {
    s.pop_back();
    return std::unexpected(r.error());
  }
  s.back() = *r;
  return Flow::next();
}

// Applies f to the top value in place, so the stack depth is unchanged on success. On error the
// operand is popped. An empty stack reports underflow and is left as it is.
template <class F>
[[gnu::always_inline]] inline HandlerResult scalar_unary(Vm& vm, size_t pos, F f) {
  auto& s = vm.stack;
  if (s.empty()) [[unlikely]]
    return std::unexpected(VmError::stack_underflow(pos));
  ScalarResult r = f(s.back(), pos);
  if (!r) [[unlikely]] {
    s.pop_back();
    return std::unexpected(r.error());
  }
  s.back() = *r;
  return Flow::next();
}

// Shared by every checked operation so that each overflow carries the opcode's position.
inline ScalarResult scalar_overflow(size_t pos) { return std::unexpected(VmError::arithmetic_overflow(pos)); }
inline int64_t scalar_truth(bool b) { return b ? 1 : 0; }

// ---- stack manipulation ---------------------------------------------------------------

#define ZEVA_PUSH_HANDLER(n)                                                   \
  ZEVA_INLINE_HANDLER(PUSH##n) {                                               \
    if (auto r = vm.push(ins.imm, pos); !r) return std::unexpected(r.error()); \
    return Flow::next();                                                       \
  }
// Each PUSHn pushes the decoded ins.imm. vm.push fails with stack_overflow once STACK_LIMIT values
// are held.
ZEVA_PUSH_HANDLER(1)
ZEVA_PUSH_HANDLER(2)
ZEVA_PUSH_HANDLER(3)
ZEVA_PUSH_HANDLER(4)
ZEVA_PUSH_HANDLER(5)
ZEVA_PUSH_HANDLER(6)
ZEVA_PUSH_HANDLER(7)
ZEVA_PUSH_HANDLER(8)
#undef ZEVA_PUSH_HANDLER

ZEVA_INLINE_HANDLER(POP) {
  if (vm.stack.empty()) return std::unexpected(VmError::stack_underflow(pos));
  vm.stack.pop_back();
  return Flow::next();
}

ZEVA_INLINE_HANDLER(SCLR) {
  // Cannot fail, even on an empty stack.
  vm.stack.clear();
  return Flow::next();
}

ZEVA_INLINE_HANDLER(SWAP) {
  auto& s = vm.stack;
  if (s.size() < 2) return std::unexpected(VmError::stack_underflow(pos));
  std::swap(s[s.size() - 1], s[s.size() - 2]);
  return Flow::next();
}

ZEVA_INLINE_HANDLER(COPY) {
  if (vm.stack.empty()) return std::unexpected(VmError::stack_underflow(pos));
  // back() is copied into push's by-value parameter before push_back runs, so growth cannot
  // invalidate it.
  if (auto r = vm.push(vm.stack.back(), pos); !r) return std::unexpected(r.error());
  return Flow::next();
}

// ---- arithmetic -------------------------------------------------------------------------

ZEVA_INLINE_HANDLER(ADD) {
  return scalar_binary(vm, pos, [](int64_t a, int64_t b, size_t p) -> ScalarResult {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return scalar_overflow(p);
    return r;
  });
}

ZEVA_INLINE_HANDLER(SUB) {
  return scalar_binary(vm, pos, [](int64_t a, int64_t b, size_t p) -> ScalarResult {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return scalar_overflow(p);
    return r;
  });
}

ZEVA_INLINE_HANDLER(MUL) {
  return scalar_binary(vm, pos, [](int64_t a, int64_t b, size_t p) -> ScalarResult {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return scalar_overflow(p);
    return r;
  });
}

ZEVA_INLINE_HANDLER(DIV) {
  return scalar_binary(vm, pos, [](int64_t a, int64_t b, size_t p) -> ScalarResult {
    if (b == 0) return std::unexpected(VmError::division_by_zero(p));
    // INT64_MIN / -1 is the only quotient that does not fit in int64_t.
    if (a == INT64_MIN && b == -1) return scalar_overflow(p);
    const int64_t q = a / b;
    const int64_t r = a % b;
    // Rounds toward negative infinity rather than toward zero: -7 / 2 gives q = -3 and r = -1,
    // whose sign differs from b, so the result is -4.
    return (r != 0 && (r < 0) != (b < 0)) ? q - 1 : q;
  });
}

ZEVA_INLINE_HANDLER(MOD) {
  return scalar_binary(vm, pos, [](int64_t a, int64_t b, size_t p) -> ScalarResult {
    if (b == 0) return std::unexpected(VmError::division_by_zero(p));
    if (b == -1) return 0;  // also for INT64_MIN, whose % -1 would trap
    const int64_t r = a % b;
    // The result takes the divisor's sign, matching the floored DIV: -7 mod 2 gives r = -1, so -1
    // + 2 = 1, and 7 mod -2 gives 1 + (-2) = -1.
    return (r != 0 && (r < 0) != (b < 0)) ? r + b : r;
  });
}

ZEVA_INLINE_HANDLER(SQR) {
  return scalar_unary(vm, pos, [](int64_t x, size_t p) -> ScalarResult {
    int64_t r;
    if (__builtin_mul_overflow(x, x, &r)) return scalar_overflow(p);
    return r;
  });
}

ZEVA_INLINE_HANDLER(ABS) {
  return scalar_unary(vm, pos, [](int64_t x, size_t p) -> ScalarResult {
    // INT64_MIN has no positive counterpart in int64_t.
    if (x == INT64_MIN) return scalar_overflow(p);
    return x < 0 ? -x : x;
  });
}

ZEVA_INLINE_HANDLER(NEG) {
  return scalar_unary(vm, pos, [](int64_t x, size_t p) -> ScalarResult {
    if (x == INT64_MIN) return scalar_overflow(p);
    return -x;
  });
}

ZEVA_INLINE_HANDLER(MIN) {
  return scalar_binary(vm, pos, [](int64_t a, int64_t b, size_t) -> ScalarResult { return a < b ? a : b; });
}

ZEVA_INLINE_HANDLER(MAX) {
  return scalar_binary(vm, pos, [](int64_t a, int64_t b, size_t) -> ScalarResult { return a > b ? a : b; });
}

ZEVA_INLINE_HANDLER(INC) {
  return scalar_unary(vm, pos, [](int64_t x, size_t p) -> ScalarResult {
    if (x == INT64_MAX) return scalar_overflow(p);
    return x + 1;
  });
}

ZEVA_INLINE_HANDLER(DEC) {
  return scalar_unary(vm, pos, [](int64_t x, size_t p) -> ScalarResult {
    if (x == INT64_MIN) return scalar_overflow(p);
    return x - 1;
  });
}

ZEVA_INLINE_HANDLER(BITLEN) {
  return scalar_unary(vm, pos, [](int64_t x, size_t) -> ScalarResult {
    // Zero and negative values give 0. Otherwise the result is the number of significant bits, so
    // 5 (binary 101) gives 3.
    return x <= 0 ? 0 : static_cast<int64_t>(std::bit_width(static_cast<uint64_t>(x)));
  });
}

// ---- comparison and logic ------------------------------------------------------------------

ZEVA_INLINE_HANDLER(EQ) {
  // Comparisons push 1 for true and 0 for false.
  return scalar_binary(vm, pos, [](int64_t a, int64_t b, size_t) -> ScalarResult { return scalar_truth(a == b); });
}
ZEVA_INLINE_HANDLER(LT) {
  return scalar_binary(vm, pos, [](int64_t a, int64_t b, size_t) -> ScalarResult { return scalar_truth(a < b); });
}
ZEVA_INLINE_HANDLER(GT) {
  return scalar_binary(vm, pos, [](int64_t a, int64_t b, size_t) -> ScalarResult { return scalar_truth(a > b); });
}
ZEVA_INLINE_HANDLER(LTE) {
  return scalar_binary(vm, pos, [](int64_t a, int64_t b, size_t) -> ScalarResult { return scalar_truth(a <= b); });
}
ZEVA_INLINE_HANDLER(GTE) {
  return scalar_binary(vm, pos, [](int64_t a, int64_t b, size_t) -> ScalarResult { return scalar_truth(a >= b); });
}
ZEVA_INLINE_HANDLER(NOT) {
  // Any nonzero value counts as true, so NOT 0 is 1 and NOT of anything else is 0.
  return scalar_unary(vm, pos, [](int64_t x, size_t) -> ScalarResult { return scalar_truth(x == 0); });
}
ZEVA_INLINE_HANDLER(AND) {
  // AND, OR and XOR act on truthiness, not on bits: 2 AND 4 is 1, while BAND of the same values is
  // 0.
  return scalar_binary(vm, pos, [](int64_t a, int64_t b, size_t) -> ScalarResult { return scalar_truth(a != 0 && b != 0); });
}
ZEVA_INLINE_HANDLER(OR) {
  return scalar_binary(vm, pos, [](int64_t a, int64_t b, size_t) -> ScalarResult { return scalar_truth(a != 0 || b != 0); });
}
ZEVA_INLINE_HANDLER(XOR) {
  return scalar_binary(vm, pos, [](int64_t a, int64_t b, size_t) -> ScalarResult { return scalar_truth((a != 0) != (b != 0)); });
}

// ---- bitwise -----------------------------------------------------------------------------------

ZEVA_INLINE_HANDLER(BAND) {
  return scalar_binary(vm, pos, [](int64_t a, int64_t b, size_t) -> ScalarResult { return a & b; });
}
ZEVA_INLINE_HANDLER(BOR) {
  return scalar_binary(vm, pos, [](int64_t a, int64_t b, size_t) -> ScalarResult { return a | b; });
}
ZEVA_INLINE_HANDLER(BXOR) {
  return scalar_binary(vm, pos, [](int64_t a, int64_t b, size_t) -> ScalarResult { return a ^ b; });
}
ZEVA_INLINE_HANDLER(BNOT) {
  return scalar_unary(vm, pos, [](int64_t x, size_t) -> ScalarResult { return ~x; });
}

ZEVA_INLINE_HANDLER(SHL) {
  return scalar_binary(vm, pos, [](int64_t a, int64_t b, size_t p) -> ScalarResult {
    // Casting to unsigned turns a negative count into a huge value, so a single test rejects both
    // negative counts and counts above 63.
    if (static_cast<uint64_t>(b) > 63) return std::unexpected(VmError::invalid_shift(p, b));
    // The shift is done on the unsigned value, which is defined for negative a.
    const int64_t shifted = static_cast<int64_t>(static_cast<uint64_t>(a) << b);
    // Shifting back arithmetically must restore a, or bits or the sign were lost. 1 << 63 gives
    // INT64_MIN, which shifts back to -1, so it overflows, while -1 << 1 = -2 shifts back to -1
    // and is accepted.
    if ((shifted >> b) != a) return scalar_overflow(p);
    return shifted;
  });
}

ZEVA_INLINE_HANDLER(SHR) {
  return scalar_binary(vm, pos, [](int64_t a, int64_t b, size_t p) -> ScalarResult {
    if (static_cast<uint64_t>(b) > 63) return std::unexpected(VmError::invalid_shift(p, b));
    // Right shift of a negative int64_t is arithmetic, so -8 >> 1 is -4.
    return a >> b;
  });
}

}  // namespace zeva
