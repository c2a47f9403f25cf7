/*
 * Turns a VmError into text. name() maps each kind to its enumerator's spelling. structured()
 * starts a StructText headed by that name and adds only the fields that kind fills, in a fixed
 * order for each kind. ArithmeticOverflow and StepLimitExceeded pass their optional pos straight
 * to field(), so StructText decides how an empty one prints; the other positioned kinds print a
 * value_or(0) copy. SampleOutOfDomain is the one kind that edits the finished text instead of
 * ending with t.str().
 */
#include "vm/vm_error.hpp"

#include "common/text.hpp"

namespace zeva {

std::string_view VmError::name() const {
  switch (kind) {
    case Kind::StackUnderflow: return "StackUnderflow";
    case Kind::StackOverflow: return "StackOverflow";
    case Kind::RegisterType: return "RegisterType";
    case Kind::UnsetRegister: return "UnsetRegister";
    case Kind::DivisionByZero: return "DivisionByZero";
    case Kind::ArithmeticOverflow: return "ArithmeticOverflow";
    case Kind::IndexOutOfBounds: return "IndexOutOfBounds";
    case Kind::NoActiveLoop: return "NoActiveLoop";
    case Kind::BadJumpTarget: return "BadJumpTarget";
    case Kind::InvalidLabel: return "InvalidLabel";
    case Kind::BadOpcode: return "BadOpcode";
    case Kind::TruncatedInstruction: return "TruncatedInstruction";
    case Kind::CallDataIndex: return "CallDataIndex";
    case Kind::OutputIndex: return "OutputIndex";
    case Kind::SizeMismatch: return "SizeMismatch";
    case Kind::VecLengthMismatch: return "VecLengthMismatch";
    case Kind::StepLimitExceeded: return "StepLimitExceeded";
    case Kind::MemoryLimitExceeded: return "MemoryLimitExceeded";
    case Kind::InvalidShift: return "InvalidShift";
    case Kind::InvalidGridDimensions: return "InvalidGridDimensions";
    case Kind::InvalidIntegerK: return "InvalidIntegerK";
    case Kind::SampleOutOfDomain: return "SampleOutOfDomain";
    case Kind::UnmatchedLoop: return "UnmatchedLoop";
    case Kind::InvalidAllocation: return "InvalidAllocation";
    case Kind::LoopStackOverflow: return "LoopStackOverflow";
    case Kind::HostOutOfMemory: return "HostOutOfMemory";
    case Kind::Internal: return "Internal";
  }
  // Reached only when kind holds a value that no case lists, such as one cast from an out-of-range
  // byte, since every enumerator returns inside the switch.
  return "VmError";
}

std::string VmError::structured() const {
  StructText t(name());
  // The 0 only shows if a caller built a positioned kind without going through `at` or a factory
  // that sets pos; every such factory here stores a real position.
  const uint64_t p = pos.value_or(0);
  switch (kind) {
    case Kind::StackUnderflow:
    case Kind::StackOverflow:
    case Kind::DivisionByZero:
    case Kind::NoActiveLoop:
    case Kind::TruncatedInstruction:
    case Kind::UnmatchedLoop:
    // These kinds carry nothing but their position, so they share one case.
    case Kind::LoopStackOverflow: t.field("pos", p); break;
    // register_type never sets pos, so this kind prints no position at all, only the register and
    // the two kind names.
    case Kind::RegisterType: t.field("reg", reg).field("expected", expected).field("got", got); break;
    case Kind::UnsetRegister: t.field("pos", p).field("reg", reg); break;
    // Uses the optional, not p, because arithmetic_overflow accepts an empty position and an
    // absent pos must not print as offset 0.
    case Kind::ArithmeticOverflow: t.field("pos", pos); break;
    case Kind::IndexOutOfBounds: t.field("pos", p).field("index", index).field("len", len); break;
    case Kind::BadJumpTarget: t.field("pos", p).field("target", target); break;
    case Kind::InvalidLabel: t.field("pos", p).field("label", label); break;
    case Kind::BadOpcode: t.field("pos", p).field("byte", byte); break;
    case Kind::CallDataIndex:
    // Calldata and output slot errors are built without a position, so only the index and the slot
    // count print.
    case Kind::OutputIndex: t.field("index", index).field("len", len); break;
    case Kind::SizeMismatch: t.field("model_size", model_size).field("sample_len", sample_len); break;
    case Kind::VecLengthMismatch: t.field("what", what).field("a", a).field("other", other).field("b", b); break;
    case Kind::StepLimitExceeded:
      // Like ArithmeticOverflow, pos is the optional here because step_limit_exceeded may be
      // raised with no instruction position.
      t.field("pos", pos).field("requested", requested).field("used", used).field("limit", limit);
      break;
    case Kind::MemoryLimitExceeded:
      t.field("pos", p).field("requested", requested).field("used", used).field("limit", limit);
      break;
    case Kind::InvalidShift: t.field("pos", p).field("amount", amount); break;
    case Kind::InvalidGridDimensions: t.field("pos", p).field("rows", rows).field("cols", cols); break;
    case Kind::InvalidIntegerK: t.field("pos", p).field("k", k); break;
    case Kind::SampleOutOfDomain: {
      // The domain prints as its bare variant, not as a quoted text.
      std::string s = t.field("pos", p).field("index", sample_index).field("value", value).str();
      // Inserting at size() - 2 puts the domain before the text's last two characters, so it lands
      // after the value field but still inside the closing of the structure; the text must hold at
      // least two characters.
      s.insert(s.size() - 2, ", domain: " + domain.variant_text());
      // Returns early because the text was already taken from t and edited; falling through to
      // t.str() would lose the domain.
      return s;
    }
    case Kind::InvalidAllocation: t.field("pos", p).field("size", size); break;
    case Kind::HostOutOfMemory: t.field("pos", p); break;
    case Kind::Internal: t.field("pos", p).field("what", what); break;
  }
  return t.str();
}

}  // namespace zeva
