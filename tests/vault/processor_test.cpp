// The processor digest of the current key for identifications this machine cannot show: an
// empty brand string, one that ends early, one that fills all 48 bytes.
#include <array>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tests/vault/vault_fixture.h"
#include "vault/vault_internal.h"

namespace {

using namespace vault_test;

TEST(VaultProcessor, DigestOfSignatureAndBrand) {
  SIM_REQUIRE_ROOT();  // the reference runs inside an appliance like the other vault tests
  const struct {
    const char* name;
    std::uint32_t signature;
    std::string brand;  // the 48 register bytes
  } cases[] = {
      {"empty brand string", 0x000806F8, std::string(48, '\0')},
      {"brand padded with NULs", 0x000A0671, "Intel(R) Xeon(R) Processor" + std::string(22, '\0')},
      {"bytes after the first NUL", 0x00050657, std::string("AMD EPYC\0garbage after", 22) + std::string(26, 'x')},
      {"brand of 48 bytes without NUL", 0x00A20F10, std::string(48, 'B')},
  };
  sim::Scenario s;
  s.volumes.clear();
  AddOracle(s);
  sim::RunInSandbox(s, [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(c.brand.size(), oxn::vault::kBrandSize);
      ASSERT_TRUE(Spit("/tmp/brand", c.brand));
      ASSERT_EQ(RunOracle({"processor", std::to_string(c.signature), "/tmp/brand", "/tmp/digest"}), 0);
      const auto expected = Slurp("/tmp/digest");
      ASSERT_TRUE(expected && expected->size() == 16);

      std::array<unsigned char, oxn::vault::kBrandSize> brand{};
      std::copy(c.brand.begin(), c.brand.end(), brand.begin());
      std::array<unsigned char, 16> digest{};
      ASSERT_TRUE(oxn::vault::ProcessorDigestOf(c.signature, brand, digest));
      EXPECT_EQ(std::string(digest.begin(), digest.end()), *expected);
    }
    // Output lengths outside 16 ... 64 bytes are refused.
    std::array<unsigned char, 65> out{};
    const std::array<unsigned char, oxn::vault::kBrandSize> brand{};
    EXPECT_FALSE(oxn::vault::ProcessorDigestOf(1, brand, std::span(out).first(15)));
    EXPECT_FALSE(oxn::vault::ProcessorDigestOf(1, brand, std::span(out).first(65)));
    EXPECT_TRUE(oxn::vault::ProcessorDigestOf(1, brand, std::span(out).first(64)));
  });
}

}  // namespace
