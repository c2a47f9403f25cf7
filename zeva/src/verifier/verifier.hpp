#pragma once

#include <expected>
#include <memory>
#include <vector>

#include "bytecode/program.hpp"
#include "verifier/verify_error.hpp"

namespace zeva {

class VerifierPass {
 public:
  virtual ~VerifierPass() = default;
  virtual std::expected<void, VerifyError> check(const Program& program) const = 0;
};

// Undecodable bytes, loop nesting and jump labels, as found by the code scan.
class StructuralPass final : public VerifierPass {
 public:
  std::expected<void, VerifyError> check(const Program& program) const override;
};

// Register types, definite writes and stack depths over the control-flow graph.
class FlowPass final : public VerifierPass {
 public:
  std::expected<void, VerifyError> check(const Program& program) const override;
};

class Verifier {
 public:
  explicit Verifier(std::vector<std::unique_ptr<VerifierPass>> passes);
  // The first pass that fails decides; later passes are not run.
  std::expected<void, VerifyError> verify(const Program& program) const;

 private:
  std::vector<std::unique_ptr<VerifierPass>> passes_;
};

Verifier default_verifier();

}  // namespace zeva
