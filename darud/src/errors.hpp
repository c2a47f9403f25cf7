#pragma once
// The one place where each core error family becomes its Python exception.

#include "binding.hpp"
#include "bytecode/program.hpp"
#include "verifier/verify_error.hpp"

namespace darud {

enum class DecodeForm { Message, Structured };

// "decode error: " + the chosen form, raised as `type`.
PyObject* raise_decode_error(PyObject* type, const zeva::DecodeError& err, DecodeForm form);

// ValueError "<Name>: <display text>".
PyObject* raise_verify_error(const zeva::VerifyError& err);

}  // namespace darud
