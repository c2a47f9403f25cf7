// Placeholders for the model and penalty opcodes until their handlers land;
// running one ends the run with an internal failure, never a program error.
#include "vm/handlers.hpp"

namespace zeva {

#define ZEVA_PENDING(name) \
  HandlerResult op_##name(Vm&, const Instruction&, size_t pos) { \
    return std::unexpected(VmError::internal(pos, "opcode " #name " is not available in this build")); \
  }
ZEVA_PENDING(BQMX)
ZEVA_PENDING(SQMX)
ZEVA_PENDING(TNMX)
ZEVA_PENDING(BSMX)
ZEVA_PENDING(SSMX)
ZEVA_PENDING(XSMX)
ZEVA_PENDING(SLACK)
ZEVA_PENDING(IDXGRID)
ZEVA_PENDING(IDXTRIU)
ZEVA_PENDING(GETLINE)
ZEVA_PENDING(SETLINE)
ZEVA_PENDING(ADDLINE)
ZEVA_PENDING(GETQUAD)
ZEVA_PENDING(SETQUAD)
ZEVA_PENDING(ADDQUAD)
ZEVA_PENDING(RESIZE)
ZEVA_PENDING(ROWFIND)
ZEVA_PENDING(COLFIND)
ZEVA_PENDING(ROWSUM)
ZEVA_PENDING(COLSUM)
ZEVA_PENDING(ONEHOTR)
ZEVA_PENDING(ONEHOTC)
ZEVA_PENDING(EXCLUDE)
ZEVA_PENDING(IMPLIES)
ZEVA_PENDING(EQUALITY)
ZEVA_PENDING(ATLEAST)
ZEVA_PENDING(ATLEASTW)
ZEVA_PENDING(REDUCE)
ZEVA_PENDING(ENERGY)
#undef ZEVA_PENDING

}  // namespace zeva
