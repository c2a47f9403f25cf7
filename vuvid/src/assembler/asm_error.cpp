/*
 * Turns an assembler error into its one-line message, choosing the text by kind and filling in
 * only the fields that kind uses; the source name and span are left to whoever shows the error.
 */
#include "assembler/asm_error.hpp"

#include "common/text.hpp"

namespace vuvid {

std::string AsmError::display() const {
  using zeva::to_decimal;
  switch (kind) {
    case Kind::Parse: return parse.message;
    case Kind::UnknownMnemonic: return "unknown mnemonic `" + mnemonic + "`";
    case Kind::OperandCount:
      return "'" + mnemonic + "' expects " + to_decimal(expected) + " operand(s), got " + to_decimal(given);
    case Kind::OperandKind: return "operand '" + operand_name + "' of '" + mnemonic + "' must be a " + kind_text;
    // Source label numbers are shown with the leading dot as written, while DuplicateLabel and
    // ForeignLabel print a bare builder value.
    case Kind::UndefinedLabel: return "undefined label '." + to_decimal(value) + "'";
    case Kind::LabelRedefined: return "label '." + to_decimal(value) + "' is defined more than once";
    case Kind::UnusedLabel: return "label '." + to_decimal(value) + "' is defined but never used";
    case Kind::TooManyTargets: return "too many TARGETs: " + to_decimal(value) + " (max 65536)";
    case Kind::FixupOutOfBounds:
      // The width 4 pads short sites, so 26 prints 0x001a, while wider values keep all their
      // digits.
      return "jump fixup site 0x" + zeva::to_hex(value, 4) + " is out of buffer bounds (buffer length " +
             to_decimal(extra) + ")";
    case Kind::DuplicateLabel: return "label " + to_decimal(value) + " was placed more than once";
    case Kind::ForeignLabel: return "label " + to_decimal(value) + " was not created by this builder";
  }
  return {};
}

}  // namespace vuvid
