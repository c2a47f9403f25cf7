/*
 * Renders a VerifyError as text. name gives the kind's identifier, and display builds a sentence
 * from the pc and whichever fields that kind fills. Both return an empty string for a kind value
 * outside the enum.
 */
#include "verifier/verify_error.hpp"

#include "common/text.hpp"

namespace zeva {

std::string format_pc(uint64_t pc) { return "0x" + to_hex(pc, 4); }

std::string_view VerifyError::name() const {
  switch (kind) {
    case Kind::UndefinedJumpTarget: return "UndefinedJumpTarget";
    case Kind::NoActiveLoop: return "NoActiveLoop";
    case Kind::UnmatchedLoop: return "UnmatchedLoop";
    case Kind::TruncatedInstruction: return "TruncatedInstruction";
    case Kind::BadOpcode: return "BadOpcode";
    case Kind::ReadUnsetRegister: return "ReadUnsetRegister";
    case Kind::RegisterTypeMismatch: return "RegisterTypeMismatch";
    case Kind::StackUnderflow: return "StackUnderflow";
    case Kind::StackOverflowRisk: return "StackOverflowRisk";
    case Kind::LoopStackImbalance: return "LoopStackImbalance";
    case Kind::StackDepthMismatch: return "StackDepthMismatch";
  }
  return {};
}

std::string VerifyError::display() const {
  const std::string p = format_pc(pc);
  // This is built for every kind, though only the register kinds use it; register 7 prints as r7.
  const std::string r = "r" + to_decimal(static_cast<uint64_t>(reg));
  switch (kind) {
    case Kind::UndefinedJumpTarget:
      return "jump at byte " + p + " references undefined target label " + to_decimal(static_cast<uint64_t>(label)) +
             " (program has " + to_decimal(a) + " targets)";
    case Kind::NoActiveLoop: return "loop instruction at byte " + p + " executed outside any active loop";
    case Kind::UnmatchedLoop:
      return "unmatched loop: RANGE/ITER at byte " + p + " has no corresponding NEXT (" + to_decimal(a) +
             " loop(s) still open at end of program)";
    case Kind::TruncatedInstruction: return "truncated instruction at byte " + p;
    case Kind::BadOpcode: return "unknown opcode 0x" + to_hex(opcode, 2) + " at byte " + p;
    case Kind::ReadUnsetRegister: return "register " + r + " read at byte " + p + " before being written";
    case Kind::RegisterTypeMismatch:
      // expected and got hold names from requirement_name and type_name, copied into the message
      // here.
      return "register " + r + " at byte " + p + ": expected " + std::string(expected) + ", got " + std::string(got);
    case Kind::StackUnderflow: return "stack underflow at byte " + p;
    // a is the depth that exceeded MAX_SAFE_DEPTH, as check_bounds passes it.
    case Kind::StackOverflowRisk: return "potential stack overflow at byte " + p + " (depth " + to_decimal(a) + ")";
    case Kind::LoopStackImbalance:
      return "loop starting at byte " + p + " has non-zero stack effect (entry depth " + to_decimal(a) +
             ", exit depth " + to_decimal(b) + ")";
    case Kind::StackDepthMismatch:
      // a is the first Known predecessor depth at the join and b the one that differed from it, as
      // check_join_points passes them.
      return "stack depth mismatch at join point byte " + p + ": one path has depth " + to_decimal(a) +
             ", another has depth " + to_decimal(b);
  }
  return {};
}

}  // namespace zeva
