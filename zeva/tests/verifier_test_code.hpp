/*
 * Turns short assembly text such as "PUSH1 1; JUMPI1 0" into encoded instruction bytes. program()
 * turns those bytes into a Program, so verifier tests can write bytecode by mnemonic.
 */
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "bytecode/instruction.hpp"
#include "bytecode/program.hpp"

namespace zeva::testing {

// "PUSH1 1; JUMPI1 0; LOAD r3" -> instruction bytes (registers as rN, labels
// and immediates as decimal numbers).
inline std::vector<uint8_t> code(const std::string& text) {
  std::vector<uint8_t> out;
  std::stringstream statements(text);
  std::string statement;
  while (std::getline(statements, statement, ';')) {
    std::stringstream words(statement);
    std::string name;
    // Empty statements, such as the one after a trailing "; ", are skipped.
    if (!(words >> name)) continue;
    const auto op = opcode_from_mnemonic(name);
    if (!op) ADD_FAILURE() << "no opcode " << name;
    Instruction ins;
    // An unknown mnemonic fails the test but still encodes NOP, so the rest of the text is still
    // parsed.
    ins.op = op.value_or(Opcode::NOP);
    std::string word;
    for (int i = 0; words >> word; ++i) {
      if (word[0] == 'r')
        ins.regs[i] = static_cast<uint8_t>(std::stoi(word.substr(1)));
      else if (info(ins.op).layout == OperandLayout::Label1 || info(ins.op).layout == OperandLayout::Label2)
        ins.label = static_cast<uint16_t>(std::stoi(word));
      else
        ins.imm = std::stoll(word);
    }
    encode_instruction(ins, out);
  }
  return out;
}

inline Program program(const std::string& text) { return program_from_code(code(text)); }

}  // namespace zeva::testing
