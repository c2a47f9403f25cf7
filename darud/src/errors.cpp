/*
 * Turns core decode and verify errors into Python exceptions with fixed message prefixes.
 */
#include "errors.hpp"

#include <string>

namespace darud {

PyObject* raise_decode_error(PyObject* type, const zeva::DecodeError& err, DecodeForm form) {
  return raise(type, "decode error: " + (form == DecodeForm::Message ? err.message() : err.structured()));
}

PyObject* raise_verify_error(const zeva::VerifyError& err) {
  return raise(PyExc_ValueError, std::string(err.name()) + ": " + err.display());
}

}  // namespace darud
