/*
 * Assembles parsed items into a program by driving zeva::Builder: label items and `TARGET .N`
 * place labels, JUMP/JUMPI reference them, PUSH/PUSHC push integers, and every other mnemonic is
 * checked against the opcode table and emitted. Each source label number gets a builder label on
 * first mention, and source_numbers_ maps builder indices back so errors from finish() name source
 * labels. The first failing item stops assembly; its error, with source name, a copy of the source
 * and a span, is kept in error_ and returned by run().
 */
#include "assembler/assembler.hpp"

#include <unordered_map>

#include "assembler/mnemonics.hpp"
#include "bytecode/builder.hpp"
#include "parser/parser.hpp"

namespace vuvid {

namespace {

using K = AsmError::Kind;
using OperandK = AsmOperand::Kind;

constexpr std::string_view KIND_REGISTER = "register (e.g. r0)";
constexpr std::string_view KIND_LABEL = "label reference (e.g. .0)";
constexpr std::string_view KIND_U8_LABEL = "u8 label reference (id < 256, e.g. .0)";
constexpr std::string_view KIND_INTEGER = "integer literal";

AsmError unknown(const std::string& m) {
  AsmError e;
  e.kind = K::UnknownMnemonic;
  e.mnemonic = m;
  return e;
}

// extra carries the offset of the first definition; display() does not print it.
AsmError redefined(uint16_t n, size_t first_offset) {
  AsmError e;
  e.kind = K::LabelRedefined;
  e.value = n;
  e.extra = first_offset;
  return e;
}

class Assembler {
 public:
  Assembler(std::string_view source, std::string_view source_name) : source_(source), source_name_(source_name) {}

  // Items are processed in order and the first one that fails ends the run; builder errors from
  // finish() get their span from from_build.
  std::expected<zeva::Program, AsmError> run(std::span<const AsmItem> items) {
    for (const AsmItem& item : items) {
      const bool ok = std::holds_alternative<LabelItem>(item)
                          ? define(std::get<LabelItem>(item).id, Span{std::get<LabelItem>(item).offset, 0})
                          : instruction(std::get<InstructionItem>(item));
      if (!ok) return std::unexpected(std::move(error_));
    }
    // The builder is moved from, so one Assembler runs only once.
    auto program = std::move(builder_).finish();
    if (program) return std::move(*program);
    return std::unexpected(from_build(program.error(), std::nullopt));
  }

 private:
  // Per source label number: its builder label, and whether and where it was defined, which the
  // redefinition and unused-label errors report.
  struct LabelEntry {
    size_t builder_label;
    bool defined = false;
    size_t offset = 0;
  };

  bool instruction(const InstructionItem& ins) {
    const Span span{ins.offset, ins.length};
    const auto& ops = ins.operands;
    const std::string& m = ins.mnemonic;
    if (m == "JUMP" || m == "JUMPI") {
      if (ops.size() != 1) return count_error(m, 1, ops.size(), span);
      if (ops[0].kind != OperandK::Label) return kind_error(m, "label", KIND_LABEL, span);
      // The parser caps label numbers at 65535, so the cast keeps the value.
      const auto n = static_cast<uint16_t>(ops[0].value);
      LabelEntry& e = entry(n);
      // try_emplace keeps the earliest use, which becomes the span of an undefined-label error.
      first_use_.try_emplace(n, ins.offset);
      builder_.jump(m == "JUMPI", e.builder_label);
      return true;
    }
    if (m == "PUSH" || m == "PUSHC") {
      if (ops.size() != 1) return count_error(m, 1, ops.size(), span);
      if (ops[0].kind != OperandK::Int) return kind_error(m, "imm", KIND_INTEGER, span);
      builder_.push_int(ops[0].value);
      return true;
    }
    // TARGET with an operand defines the label like `.N:`; a bare TARGET goes on to the table
    // lookup.
    if (m == "TARGET" && !ops.empty()) {
      if (ops.size() > 1) return count_error(m, 1, ops.size(), span);
      if (ops[0].kind != OperandK::Label) return kind_error(m, "label", KIND_LABEL, span);
      return define(static_cast<uint16_t>(ops[0].value), span);
    }
    const auto spec = lookup_mnemonic(m);
    if (!spec) return fail(unknown(m), span);
    // Fixed-width push mnemonics are refused: with one operand they report as unknown, otherwise
    // as a count error expecting one.
    if (spec->reserved) {
      if (ops.size() != 1) return count_error(m, 1, ops.size(), span);
      return fail(unknown(m), span);
    }
    if (ops.size() != spec->count) return count_error(m, spec->count, ops.size(), span);
    zeva::Instruction out;
    out.op = spec->op;
    const zeva::OperandLayout layout = zeva::info(spec->op).layout;
    for (size_t i = 0; i < ops.size(); ++i) {
      const AsmOperand& o = ops[i];
      const std::string_view name = spec->names[i];
      // Label layouts keep the operand in out.label, Label1 limiting it to 0..255 so `.300` gives
      // the u8 message; any other layout takes every operand as a register stored at regs[i].
      if (layout == zeva::OperandLayout::Label1 || layout == zeva::OperandLayout::Label2) {
        if (o.kind != OperandK::Label) return kind_error(m, name, KIND_LABEL, span);
        if (layout == zeva::OperandLayout::Label1 && o.value > 255) return kind_error(m, name, KIND_U8_LABEL, span);
        out.label = static_cast<uint16_t>(o.value);
      } else {
        if (o.kind != OperandK::Register) return kind_error(m, name, KIND_REGISTER, span);
        out.regs[i] = static_cast<uint8_t>(o.value);
      }
    }
    builder_.emit(out);
    return true;
  }

  // A label line `.N:` or `TARGET .N`.
  bool define(uint16_t n, Span span) {
    // A label already jumped to has an entry that is not yet defined, so only a second definition
    // fails, pointing at the first one's offset.
    auto it = labels_.find(n);
    if (it == labels_.end()) {
      it = labels_.emplace(n, LabelEntry{new_label(n)}).first;
    } else if (it->second.defined) {
      return fail(redefined(n, it->second.offset), span);
    }
    it->second.defined = true;
    it->second.offset = span.offset;
    // The builder may still refuse the placement; that error gets this item's span.
    if (auto placed = builder_.place(it->second.builder_label); !placed) {
      error_ = from_build(placed.error(), span);
      return false;
    }
    return true;
  }

  // Used for jumps: creates the entry without defining it, so a jump may come before its label.
  LabelEntry& entry(uint16_t n) {
    auto it = labels_.find(n);
    if (it == labels_.end()) it = labels_.emplace(n, LabelEntry{new_label(n)}).first;
    return it->second;
  }

  // source_numbers_ must grow in step with the builder's label indices, since from_build reads it
  // at the index the builder reports; the tests expect `.9`, mentioned first, to get index 0.
  size_t new_label(uint16_t n) {
    source_numbers_.push_back(n);
    return builder_.new_label();
  }

  // Maps a builder error to source terms: label errors swap the builder index for the source
  // number and point at the first jump (undefined) or the definition (unused); other kinds keep
  // the builder's value.
  AsmError from_build(const zeva::BuildError& b, std::optional<Span> span) {
    using BK = zeva::BuildError::Kind;
    AsmError e;
    e.value = b.value;
    switch (b.kind) {
      case BK::UndefinedLabel:
      case BK::UnusedLabel: {
        e.kind = b.kind == BK::UndefinedLabel ? K::UndefinedLabel : K::UnusedLabel;
        const uint16_t n = source_numbers_[b.value];
        e.value = n;
        if (b.kind == BK::UndefinedLabel) {
          if (auto use = first_use_.find(n); use != first_use_.end()) span = Span{use->second, 0};
        } else {
          // An unused label was defined, so its entry exists and at() finds it.
          span = Span{labels_.at(n).offset, 0};
        }
        break;
      }
      case BK::TooManyTargets: e.kind = K::TooManyTargets; break;
      case BK::FixupOutOfBounds:
        e.kind = K::FixupOutOfBounds;
        e.extra = b.code_length;
        break;
      case BK::DuplicateLabel: e.kind = K::DuplicateLabel; break;
      case BK::ForeignLabel: e.kind = K::ForeignLabel; break;
    }
    attach(e, span);
    return e;
  }

  bool count_error(const std::string& m, size_t expected, size_t given, Span span) {
    AsmError e;
    e.kind = K::OperandCount;
    e.mnemonic = m;
    e.expected = expected;
    e.given = given;
    return fail(std::move(e), span);
  }

  bool kind_error(const std::string& m, std::string_view name, std::string_view kind_text, Span span) {
    AsmError e;
    e.kind = K::OperandKind;
    e.mnemonic = m;
    e.operand_name = name;
    e.kind_text = kind_text;
    return fail(std::move(e), span);
  }

  // Returns false so checks can end with `return fail(...)`.
  bool fail(AsmError e, Span span) {
    attach(e, span);
    error_ = std::move(e);
    return false;
  }

  void attach(AsmError& e, std::optional<Span> span) {
    e.source_name = std::string(source_name_);
    // The source is copied into shared storage so the error outlives the caller's view of it.
    e.source = std::make_shared<const std::string>(source_);
    e.span = span;
  }

  // Views of the caller's text, which must outlive the Assembler.
  std::string_view source_;
  std::string_view source_name_;
  zeva::Builder builder_;
  std::unordered_map<uint16_t, LabelEntry> labels_;
  std::unordered_map<uint16_t, size_t> first_use_;
  std::vector<uint16_t> source_numbers_;  // by builder label index
  AsmError error_;
};

}  // namespace

std::expected<zeva::Program, AsmError> assemble_items(std::span<const AsmItem> items, std::string_view source,
                                                      std::string_view source_name) {
  return Assembler(source, source_name).run(items);
}

// A parse failure is wrapped as a Parse error carrying the parser's source copy and span.
std::expected<zeva::Program, AsmError> assemble_str(std::string_view source) {
  constexpr std::string_view name = "<input>";
  auto items = parse_source(source, name);
  if (!items) {
    AsmError e;
    e.kind = AsmError::Kind::Parse;
    e.source_name = std::string(name);
    e.source = items.error().source;
    e.span = items.error().span;
    e.parse = std::move(items.error());
    return std::unexpected(std::move(e));
  }
  return assemble_items(*items, source, name);
}

}  // namespace vuvid
