/*
 * Integer stack operations: immediate pushes, stack shuffles, overflow-checked arithmetic,
 * comparisons, logic, bitwise operations and shifts. Most handlers go through binary, which pops b
 * from the top and then a and computes f(a, b), or through unary, which pops one value. The result
 * is pushed back without a limit check because a slot was just freed. Overflow, division by zero
 * and bad shift counts end the instruction with a VmError instead of wrapping, and comparisons and
 * logic push 1 or 0.
 */
#include <bit>

#include "vm/handlers.hpp"

namespace zeva {

namespace {

using IntResult = std::expected<int64_t, VmError>;

// Pops b, then a, applies `f(a, b, pos)` and pushes the result. A stack of
// fewer than two values ends empty, as popping one at a time would leave it.
template <class F>
inline HandlerResult binary(Vm& vm, size_t pos, F f) {
  auto& s = vm.stack;
  if (s.size() < 2) [[unlikely]] {
    s.clear();
    return std::unexpected(VmError::stack_underflow(pos));
  }
  const int64_t b = s.back();
  s.pop_back();
  const int64_t a = s.back();
  s.pop_back();
  // When f fails, both operands are already gone: ADD of INT64_MAX and 1 leaves the stack two
  // entries shorter.
  IntResult r = f(a, b, pos);
  if (!r) [[unlikely]]
    return std::unexpected(r.error());
  s.push_back(*r);  // two were popped, so this cannot pass the limit
  return Flow::next();
}

template <class F>
inline HandlerResult unary(Vm& vm, size_t pos, F f) {
  auto& s = vm.stack;
  // An empty stack fails with nothing changed.
  if (s.empty()) [[unlikely]]
    return std::unexpected(VmError::stack_underflow(pos));
  const int64_t x = s.back();
  s.pop_back();
  IntResult r = f(x, pos);
  if (!r) [[unlikely]]
    return std::unexpected(r.error());
  s.push_back(*r);
  return Flow::next();
}

inline IntResult overflow(size_t pos) { return std::unexpected(VmError::arithmetic_overflow(pos)); }
inline int64_t truth(bool b) { return b ? 1 : 0; }

}  // namespace

// ---- stack manipulation ---------------------------------------------------------------

#define ZEVA_PUSH_HANDLER(n)                                                   \
  HandlerResult op_PUSH##n(Vm& vm, const Instruction& ins, size_t pos) {       \
    if (auto r = vm.push(ins.imm, pos); !r) return std::unexpected(r.error()); \
    return Flow::next();                                                       \
  }
// All eight PUSH handlers are identical: each pushes ins.imm through vm.push, which can fail.
ZEVA_PUSH_HANDLER(1)
ZEVA_PUSH_HANDLER(2)
ZEVA_PUSH_HANDLER(3)
ZEVA_PUSH_HANDLER(4)
ZEVA_PUSH_HANDLER(5)
ZEVA_PUSH_HANDLER(6)
ZEVA_PUSH_HANDLER(7)
ZEVA_PUSH_HANDLER(8)
#undef ZEVA_PUSH_HANDLER

HandlerResult op_POP(Vm& vm, const Instruction&, size_t pos) {
  if (vm.stack.empty()) return std::unexpected(VmError::stack_underflow(pos));
  vm.stack.pop_back();
  return Flow::next();
}

// Empties the stack and cannot fail, even when it is already empty.
HandlerResult op_SCLR(Vm& vm, const Instruction&, size_t) {
  vm.stack.clear();
  return Flow::next();
}

HandlerResult op_SWAP(Vm& vm, const Instruction&, size_t pos) {
  auto& s = vm.stack;
  if (s.size() < 2) return std::unexpected(VmError::stack_underflow(pos));
  // Exchanges the top two entries; on underflow, a stack of one is left untouched.
  std::swap(s[s.size() - 1], s[s.size() - 2]);
  return Flow::next();
}

HandlerResult op_COPY(Vm& vm, const Instruction&, size_t pos) {
  if (vm.stack.empty()) return std::unexpected(VmError::stack_underflow(pos));
  // The top is duplicated through vm.push, so a full stack fails here.
  if (auto r = vm.push(vm.stack.back(), pos); !r) return std::unexpected(r.error());
  return Flow::next();
}

// ---- arithmetic -------------------------------------------------------------------------

HandlerResult op_ADD(Vm& vm, const Instruction&, size_t pos) {
  return binary(vm, pos, [](int64_t a, int64_t b, size_t p) -> IntResult {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return overflow(p);
    return r;
  });
}

HandlerResult op_SUB(Vm& vm, const Instruction&, size_t pos) {
  // a is the deeper operand and b the top one, so SUB computes a - b.
  return binary(vm, pos, [](int64_t a, int64_t b, size_t p) -> IntResult {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return overflow(p);
    return r;
  });
}

HandlerResult op_MUL(Vm& vm, const Instruction&, size_t pos) {
  return binary(vm, pos, [](int64_t a, int64_t b, size_t p) -> IntResult {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return overflow(p);
    return r;
  });
}

HandlerResult op_DIV(Vm& vm, const Instruction&, size_t pos) {
  return binary(vm, pos, [](int64_t a, int64_t b, size_t p) -> IntResult {
    if (b == 0) return std::unexpected(VmError::division_by_zero(p));
    // INT64_MIN / -1 is the only quotient that does not fit.
    if (a == INT64_MIN && b == -1) return overflow(p);
    const int64_t q = a / b;
    const int64_t r = a % b;
    // Rounds toward negative infinity. C++ gives -7 / 2 = -3 with remainder -1, whose sign differs
    // from b, so -4 is pushed; 7 / -2 also yields -4.
    return (r != 0 && (r < 0) != (b < 0)) ? q - 1 : q;
  });
}

HandlerResult op_MOD(Vm& vm, const Instruction&, size_t pos) {
  return binary(vm, pos, [](int64_t a, int64_t b, size_t p) -> IntResult {
    if (b == 0) return std::unexpected(VmError::division_by_zero(p));
    if (b == -1) return 0;  // also for INT64_MIN, whose % -1 would trap
    const int64_t r = a % b;
    // The result takes the divisor's sign to match DIV: -7 mod 2 = 1 because -7 = 2 * -4 + 1, and
    // 7 mod -2 = -1.
    return (r != 0 && (r < 0) != (b < 0)) ? r + b : r;
  });
}

HandlerResult op_SQR(Vm& vm, const Instruction&, size_t pos) {
  return unary(vm, pos, [](int64_t x, size_t p) -> IntResult {
    int64_t r;
    // Any x with magnitude above 3037000499 overflows.
    if (__builtin_mul_overflow(x, x, &r)) return overflow(p);
    return r;
  });
}

HandlerResult op_ABS(Vm& vm, const Instruction&, size_t pos) {
  return unary(vm, pos, [](int64_t x, size_t p) -> IntResult {
    // INT64_MIN has no positive counterpart, so both ABS and NEG reject it.
    if (x == INT64_MIN) return overflow(p);
    return x < 0 ? -x : x;
  });
}

HandlerResult op_NEG(Vm& vm, const Instruction&, size_t pos) {
  return unary(vm, pos, [](int64_t x, size_t p) -> IntResult {
    if (x == INT64_MIN) return overflow(p);
    return -x;
  });
}

HandlerResult op_MIN(Vm& vm, const Instruction&, size_t pos) {
  return binary(vm, pos, [](int64_t a, int64_t b, size_t) -> IntResult { return a < b ? a : b; });
}

HandlerResult op_MAX(Vm& vm, const Instruction&, size_t pos) {
  return binary(vm, pos, [](int64_t a, int64_t b, size_t) -> IntResult { return a > b ? a : b; });
}

HandlerResult op_INC(Vm& vm, const Instruction&, size_t pos) {
  return unary(vm, pos, [](int64_t x, size_t p) -> IntResult {
    if (x == INT64_MAX) return overflow(p);
    return x + 1;
  });
}

HandlerResult op_DEC(Vm& vm, const Instruction&, size_t pos) {
  return unary(vm, pos, [](int64_t x, size_t p) -> IntResult {
    if (x == INT64_MIN) return overflow(p);
    return x - 1;
  });
}

HandlerResult op_BITLEN(Vm& vm, const Instruction&, size_t pos) {
  return unary(vm, pos, [](int64_t x, size_t) -> IntResult {
    // Zero and negative values give 0. Otherwise the result is the count of bits up to the highest
    // set bit, so 5 gives 3 and 8 gives 4.
    return x <= 0 ? 0 : static_cast<int64_t>(std::bit_width(static_cast<uint64_t>(x)));
  });
}

// ---- comparison and logic ------------------------------------------------------------------

HandlerResult op_EQ(Vm& vm, const Instruction&, size_t pos) {
  // Comparisons push 1 or 0, with a as the deeper operand: pushing 2, then 3, then running LT
  // gives 1.
  return binary(vm, pos, [](int64_t a, int64_t b, size_t) -> IntResult { return truth(a == b); });
}
HandlerResult op_LT(Vm& vm, const Instruction&, size_t pos) {
  return binary(vm, pos, [](int64_t a, int64_t b, size_t) -> IntResult { return truth(a < b); });
}
HandlerResult op_GT(Vm& vm, const Instruction&, size_t pos) {
  return binary(vm, pos, [](int64_t a, int64_t b, size_t) -> IntResult { return truth(a > b); });
}
HandlerResult op_LTE(Vm& vm, const Instruction&, size_t pos) {
  return binary(vm, pos, [](int64_t a, int64_t b, size_t) -> IntResult { return truth(a <= b); });
}
HandlerResult op_GTE(Vm& vm, const Instruction&, size_t pos) {
  return binary(vm, pos, [](int64_t a, int64_t b, size_t) -> IntResult { return truth(a >= b); });
}
HandlerResult op_NOT(Vm& vm, const Instruction&, size_t pos) {
  return unary(vm, pos, [](int64_t x, size_t) -> IntResult { return truth(x == 0); });
}
HandlerResult op_AND(Vm& vm, const Instruction&, size_t pos) {
  // Logic ops treat any nonzero value as true and push only 1 or 0, unlike BAND and BOR.
  return binary(vm, pos, [](int64_t a, int64_t b, size_t) -> IntResult { return truth(a != 0 && b != 0); });
}
HandlerResult op_OR(Vm& vm, const Instruction&, size_t pos) {
  return binary(vm, pos, [](int64_t a, int64_t b, size_t) -> IntResult { return truth(a != 0 || b != 0); });
}
HandlerResult op_XOR(Vm& vm, const Instruction&, size_t pos) {
  return binary(vm, pos, [](int64_t a, int64_t b, size_t) -> IntResult { return truth((a != 0) != (b != 0)); });
}

// ---- bitwise -----------------------------------------------------------------------------------

HandlerResult op_BAND(Vm& vm, const Instruction&, size_t pos) {
  // Bitwise ops act on the full 64-bit two's-complement values.
  return binary(vm, pos, [](int64_t a, int64_t b, size_t) -> IntResult { return a & b; });
}
HandlerResult op_BOR(Vm& vm, const Instruction&, size_t pos) {
  return binary(vm, pos, [](int64_t a, int64_t b, size_t) -> IntResult { return a | b; });
}
HandlerResult op_BXOR(Vm& vm, const Instruction&, size_t pos) {
  return binary(vm, pos, [](int64_t a, int64_t b, size_t) -> IntResult { return a ^ b; });
}
HandlerResult op_BNOT(Vm& vm, const Instruction&, size_t pos) {
  return unary(vm, pos, [](int64_t x, size_t) -> IntResult { return ~x; });
}

HandlerResult op_SHL(Vm& vm, const Instruction&, size_t pos) {
  return binary(vm, pos, [](int64_t a, int64_t b, size_t p) -> IntResult {
    // Casting b to unsigned turns negative counts into huge values, so one comparison rejects both
    // b < 0 and b > 63.
    if (static_cast<uint64_t>(b) > 63) return std::unexpected(VmError::invalid_shift(p, b));
    // Shifting as unsigned avoids undefined behaviour for a negative a. Shifting back
    // arithmetically detects lost bits: 3 << 62 comes back as -1 and counts as overflow, while -1
    // << 63 returns to -1 and is accepted.
    const int64_t shifted = static_cast<int64_t>(static_cast<uint64_t>(a) << b);
    if ((shifted >> b) != a) return overflow(p);
    return shifted;
  });
}

HandlerResult op_SHR(Vm& vm, const Instruction&, size_t pos) {
  return binary(vm, pos, [](int64_t a, int64_t b, size_t p) -> IntResult {
    if (static_cast<uint64_t>(b) > 63) return std::unexpected(VmError::invalid_shift(p, b));
    // The arithmetic shift keeps the sign: -8 >> 1 is -4, and -1 >> 63 stays -1.
    return a >> b;
  });
}

}  // namespace zeva
