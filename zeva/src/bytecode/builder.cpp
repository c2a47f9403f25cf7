/*
 * Assembles bytecode from a stream of calls and resolves its jumps symbolically. new_label hands
 * out label indices, place appends a TARGET byte at the current end, and jump appends a three-byte
 * wide jump and records it as a fixup. finish, called last on an rvalue, checks the labels,
 * numbers the targets in code order, patches every jump with its target number, and shrinks each
 * jump whose number fits in one byte. Jump operands are target numbers, not offsets, so shrinking
 * can move code without repatching other jumps.
 */
#include "bytecode/builder.hpp"

#include <algorithm>

namespace zeva {

namespace {

BuildError error(BuildError::Kind kind, uint64_t value, uint64_t code_length = 0) {
  return BuildError{kind, value, code_length};
}

// Wide jumps carry a two-byte target number; narrow jumps carry one byte.
uint8_t jump_byte(bool conditional, bool wide) {
  const Opcode op =
      wide ? (conditional ? Opcode::JUMPI2 : Opcode::JUMP2) : (conditional ? Opcode::JUMPI1 : Opcode::JUMP1);
  return opcode_byte(op);
}

}  // namespace

// Tries widths 1 to 7, each with the signed range -2^(8n-1) .. 2^(8n-1)-1, and falls back to 8,
// which holds any int64. For example, 200 exceeds 127 but fits 32767, so the width is 2; -128 fits
// width 1.
int push_width(int64_t value) {
  for (int n = 1; n < 8; ++n) {
    const int64_t hi = (int64_t{1} << (8 * n - 1)) - 1;
    if (value >= -hi - 1 && value <= hi) return n;
  }
  return 8;
}

size_t Builder::new_label() {
  labels_.push_back({});
  return labels_.size() - 1;
}

std::expected<void, BuildError> Builder::place(size_t label) {
  if (label >= labels_.size()) return std::unexpected(error(BuildError::Kind::ForeignLabel, label));
  LabelSlot& slot = labels_[label];
  if (slot.placed) return std::unexpected(error(BuildError::Kind::DuplicateLabel, label));
  slot.placed = true;
  // The position is the offset of the label's TARGET byte. Positions are distinct because each
  // place appends a byte.
  slot.position = code_.size();
  code_.push_back(opcode_byte(Opcode::TARGET));
  return {};
}

void Builder::jump(bool conditional, size_t label) {
  // The site is the offset of the jump's opcode byte. The two 0xFF bytes are placeholders that
  // finish overwrites.
  fixups_.push_back({code_.size(), label, conditional});
  code_.push_back(jump_byte(conditional, true));
  code_.push_back(0xFF);
  code_.push_back(0xFF);
}

void Builder::push_int(int64_t value) {
  Instruction ins;
  // Relies on PUSH1 through PUSH8 being consecutive enumerators, so width w selects the enumerator
  // w-1 places after PUSH1.
  ins.op = static_cast<Opcode>(order(Opcode::PUSH1) + static_cast<size_t>(push_width(value) - 1));
  ins.imm = value;
  encode_instruction(ins, code_);
}

std::expected<Program, BuildError> Builder::finish() && {
  using K = BuildError::Kind;
  // Every fixup must name a placed label. Every placed label must be jumped to, except one placed
  // at offset 0.
  std::vector<bool> referenced(labels_.size(), false);
  for (const Fixup& f : fixups_) {
    if (f.label >= labels_.size() || !labels_[f.label].placed)
      return std::unexpected(error(K::UndefinedLabel, f.label));
    referenced[f.label] = true;
  }
  for (size_t i = 0; i < labels_.size(); ++i) {
    if (labels_[i].placed && !referenced[i] && labels_[i].position != 0)
      return std::unexpected(error(K::UnusedLabel, i));
  }

  std::vector<std::pair<size_t, size_t>> placed;  // (position, label)
  for (size_t i = 0; i < labels_.size(); ++i)
    if (labels_[i].placed) placed.emplace_back(labels_[i].position, i);
  // Sorting by offset makes target numbers follow the order of TARGET bytes in the code, which is
  // the order scan_program lists them in.
  std::stable_sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Numbers must fit the uint16_t operand of a wide jump, so at most 65536 targets, numbered
  // 0..65535.
  if (placed.size() > MAX_TARGETS) return std::unexpected(error(K::TooManyTargets, placed.size()));
  std::vector<uint16_t> number(labels_.size(), 0);
  for (size_t k = 0; k < placed.size(); ++k) number[placed[k].second] = static_cast<uint16_t>(k);

  for (const Fixup& f : fixups_) {
    if (f.site + 3 > code_.size()) return std::unexpected(error(K::FixupOutOfBounds, f.site, code_.size()));
    const uint16_t n = number[f.label];
    // This pass writes every jump in wide form with a big-endian number, so each site still
    // matches its recorded offset.
    code_[f.site] = jump_byte(f.conditional, true);
    code_[f.site + 1] = static_cast<uint8_t>(n >> 8);
    code_[f.site + 2] = static_cast<uint8_t>(n);
  }

  // Narrowing compacts the code in one pass: each narrowed jump drops its
  // third byte, and everything after it moves down by the running shift.
  std::vector<const Fixup*> narrow;
  // Jumps to targets numbered below 256 fit the one-byte narrow form. Pointers into fixups_ stay
  // valid because fixups_ is not changed from here on.
  for (const Fixup& f : fixups_)
    if (number[f.label] < 256) narrow.push_back(&f);
  std::stable_sort(narrow.begin(), narrow.end(), [](const Fixup* a, const Fixup* b) { return a->site < b->site; });
  if (!narrow.empty()) {
    // Bytes before the first narrowed site never move. Example: narrow jumps at sites 4 and 10 in
    // 20 bytes. The first is rewritten at 4..5 and read moves to 7. Bytes 7..9 move to 6..8, the
    // second jump lands at 9..10, bytes 13..19 move to 11..17, and the code is cut to 18 bytes.
    size_t write = narrow.front()->site;
    size_t read = write;
    for (size_t j = 0; j < narrow.size(); ++j) {
      const Fixup& f = *narrow[j];
      // The length the code has once the j jumps before this one are narrowed.
      const size_t length = code_.size() - j;
      // The j earlier narrowings have moved this site down by j, and its three bytes must still
      // lie inside the shortened length.
      if (f.site - j + 3 > length) return std::unexpected(error(K::FixupOutOfBounds, f.site - j, length));
      std::copy(code_.begin() + static_cast<ptrdiff_t>(read), code_.begin() + static_cast<ptrdiff_t>(f.site),
                code_.begin() + static_cast<ptrdiff_t>(write));
      write += f.site - read;
      code_[write++] = jump_byte(f.conditional, false);
      code_[write++] = static_cast<uint8_t>(number[f.label]);
      read = f.site + 3;
    }
    // Copies the tail after the last narrowed jump, then drops one byte per narrowed jump.
    std::copy(code_.begin() + static_cast<ptrdiff_t>(read), code_.end(), code_.begin() + static_cast<ptrdiff_t>(write));
    code_.resize(code_.size() - narrow.size());
  }
  // Narrowing leaves the positions in labels_ stale, so the program's target offsets come from
  // rescanning the final code.
  return program_from_code(std::move(code_));
}

}  // namespace zeva
