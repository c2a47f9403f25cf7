#pragma once

#include <string>

#include "bytecode/program.hpp"

namespace zeva {

// Appends the listing of `program` to `out`: one line per instruction or
// undecodable byte, with offsets and `.N` names for the program's targets.
void write_listing(const Program& program, std::string& out);

}  // namespace zeva
