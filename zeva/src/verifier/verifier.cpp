/*
 * Runs a program through a sequence of passes and stops at the first error. The default verifier
 * runs the structural scan before the flow checks that need a control-flow graph.
 */
#include "verifier/verifier.hpp"

#include "verifier/cfg.hpp"
#include "verifier/register_types.hpp"
#include "verifier/stack_depth.hpp"

namespace zeva {

std::expected<void, VerifyError> StructuralPass::check(const Program& program) const {
  // Re-scans the code rather than trusting the program's stored targets.
  ProgramScan scan = scan_program(program.code);
  if (scan.violation) return std::unexpected(*scan.violation);
  return {};
}

std::expected<void, VerifyError> FlowPass::check(const Program& program) const {
  // An empty program, or one for which build_cfg yields no graph, passes without flow checks.
  // Otherwise register types, definite writes and stack depth run in that order, and the first
  // failure is returned.
  if (program.code.empty()) return {};
  const auto cfg = build_cfg(program.code, program.targets);
  if (!cfg) return {};
  if (auto r = check_register_types(program, *cfg); !r) return r;
  if (auto r = check_definite_writes(program, *cfg); !r) return r;
  return check_stack_depth(*cfg);
}

Verifier::Verifier(std::vector<std::unique_ptr<VerifierPass>> passes) : passes_(std::move(passes)) {}

std::expected<void, VerifyError> Verifier::verify(const Program& program) const {
  for (const auto& pass : passes_)
    if (auto r = pass->check(program); !r) return r;
  return {};
}

Verifier default_verifier() {
  std::vector<std::unique_ptr<VerifierPass>> passes;
  passes.push_back(std::make_unique<StructuralPass>());
  passes.push_back(std::make_unique<FlowPass>());
  return Verifier(std::move(passes));
}

}  // namespace zeva
