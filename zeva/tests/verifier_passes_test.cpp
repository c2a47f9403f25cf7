/*
 * Tests how the verifier runs its passes: a recording pass appends its id to a shared vector and
 * can fail with that id as the error's pc, which shows that passes run in order and that the first
 * failure stops the run. Further cases check which problem the default verifier reports first.
 */
#include <gtest/gtest.h>

#include "verifier/verifier.hpp"
#include "verifier_test_code.hpp"

namespace zeva {
namespace {

class Recording final : public VerifierPass {
 public:
  // Holds calls by reference, so the vector must outlive the verifier that owns this pass.
  Recording(std::vector<int>& calls, int id, bool fails) : calls_(calls), id_(id), fails_(fails) {}
  std::expected<void, VerifyError> check(const Program&) const override {
    calls_.push_back(id_);
    // The error kind is used only to carry the id in pc, so the test can see which pass failed.
    if (fails_) return std::unexpected(VerifyError::stack_underflow(static_cast<uint64_t>(id_)));
    return {};
  }

 private:
  std::vector<int>& calls_;
  int id_;
  bool fails_;
};

TEST(Verifier, FirstFailingPassEndsTheRun) {
  std::vector<int> calls;
  std::vector<std::unique_ptr<VerifierPass>> passes;
  passes.push_back(std::make_unique<Recording>(calls, 1, false));
  passes.push_back(std::make_unique<Recording>(calls, 2, true));
  passes.push_back(std::make_unique<Recording>(calls, 3, true));
  const Verifier v(std::move(passes));
  // Pass 2 is the first to fail, so pc is 2 and pass 3 is never called.
  EXPECT_EQ(v.verify(Program{}).error().pc, 2u);
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

TEST(Verifier, DefaultOrderOfProblems) {
  struct Case {
    std::string program;
    const char* name;  // nullptr: passes
  };
  const Case cases[] = {
      {"", nullptr},
      {"POP; NOP", "StackUnderflow"},
      {"LOAD r1; VEC r2; LOAD r2", "ReadUnsetRegister"},
      {"POP; VEC r2; LOAD r2", "RegisterTypeMismatch"},
      {"POP; DROP r4; OUTPUT r4", "ReadUnsetRegister"},
      {"PUSH1 1; JUMPI1 0; PUSH1 5; TARGET; POP; POP; HALT", "StackDepthMismatch"},
  };
  const Verifier v = default_verifier();
  for (const auto& c : cases) {
    auto r = v.verify(testing::program(c.program));
    if (!c.name) {
      EXPECT_TRUE(r) << c.program;
      continue;
    }
    ASSERT_FALSE(r) << c.program;
    EXPECT_EQ(r.error().name(), c.name) << c.program;
  }
  // An undecodable byte hides everything else.
  auto code = testing::code("POP; HALT");
  code.push_back(0x0B);  // STOW without its register
  // POP and HALT take one byte each, so the lone STOW byte sits at 0x0002.
  EXPECT_EQ(v.verify(program_from_code(code)).error().display(), "truncated instruction at byte 0x0002");
}

TEST(Verifier, StructuralPassRescansTheCode) {
  // Stored targets that disagree with the code are not trusted.
  Program p = testing::program("JUMP1 0; HALT");
  // The code holds no TARGET, so the rescan finds 0 targets despite this stored one.
  p.targets = {2};
  EXPECT_EQ(default_verifier().verify(p).error().display(),
            "jump at byte 0x0000 references undefined target label 0 (program has 0 targets)");
}

}  // namespace
}  // namespace zeva
