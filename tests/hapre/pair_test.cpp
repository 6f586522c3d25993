// The simulated two-node cluster itself: messages reach the other node's dispatch script, files
// travel to the same path, the web-API relay answers, the replication daemon checks passwords.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sim/ha_pair.h"

namespace oxn_test {
namespace {

using ::testing::HasSubstr;

std::unique_ptr<sim::HaPair> MakePair(const sim::HaPairOptions& options = {}) {
  sim::Scenario active, passive;
  sim::AddHaPair(active, passive, options);
  std::string error;
  auto pair = sim::HaPair::Create(active, passive, &error);
  EXPECT_TRUE(pair) << error;
  return pair;
}

TEST(HaPair, MessagesFilesAndWebApiRelayCrossTheLink) {
  SIM_REQUIRE_ROOT();
  auto pair = MakePair();
  ASSERT_TRUE(pair);
  // A message runs the other node's dispatch script, with the sender as REMOTE_HOST.
  const auto sent = sim::SendMessage(pair->active(), "nodeB", "STRUCT  ");
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_TRUE(sim::WaitForText(pair->passive(), sim::kHaDispatchLog, "[STRUCT]"));
  EXPECT_FALSE(pair->active().Exists(sim::kHaDispatchLog));

  // "-fIlE-:" sends the file to the same path.
  ASSERT_TRUE(pair->passive().WriteFile("/tmp/ha/answer.1", "payload\n"));
  ASSERT_EQ(sim::SendMessage(pair->passive(), "nodeA", "-fIlE-:/tmp/ha/answer.1").status, 0);
  EXPECT_EQ(pair->active().ReadFile("/tmp/ha/answer.1"), "payload\n");

  // The relay runs the web-API request on the peer and sends its answer back by process id.
  ASSERT_TRUE(sim::SetWebApiAnswer(pair->passive(), "NIMB.Core.Hardware.SpectreMeltdown", "set", "{\"success\":true}"));
  ASSERT_EQ(sim::SendMessage(pair->active(), "nodeB",
                             "API_REQ      777--exec api=NIMB.Core.Hardware.SpectreMeltdown method=set version=1 "
                             "enable_spectre_meltdown_mitigation=true")
                .status,
            0);
  ASSERT_TRUE(sim::WaitForFile(pair->active(), "/tmp/ha/ha.webapi.return.777"));
  EXPECT_EQ(pair->active().ReadFile("/tmp/ha/ha.webapi.return.777"), "{\"success\":true}");
  const auto calls = pair->passive().Calls(sim::kWebApiTool);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].argv, ::testing::ElementsAre(::testing::_, "--exec", "api=NIMB.Core.Hardware.SpectreMeltdown",
                                                     "method=set", "version=1",
                                                     "enable_spectre_meltdown_mitigation=true"));
}

TEST(HaPair, EachNodeSeesOnlyItsLoopbackAndItsEndOfTheLink) {
  SIM_REQUIRE_ROOT();
  auto pair = MakePair();
  ASSERT_TRUE(pair);
  for (auto [node, address] : {std::pair{&pair->active(), "10.0.0.1/24"}, std::pair{&pair->passive(), "10.0.0.2/24"}}) {
    const auto r = node->Run({"/usr/sbin/ip", "-o", "-4", "addr", "show"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> addresses;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string index, device, family, cidr;
      words >> index >> device >> family >> cidr;
      addresses.push_back(device + " " + cidr);
    }
    EXPECT_THAT(addresses, ::testing::UnorderedElementsAre("lo 127.0.0.1/8", std::string("ha0 ") + address));
  }
}

TEST(HaPair, ReplicationDaemonRefusesAWrongPassword) {
  SIM_REQUIRE_ROOT();
  sim::HaPairOptions options;
  options.client_password = "wrong";
  auto pair = MakePair(options);
  ASSERT_TRUE(pair);
  const auto r = pair->active().Run({"/usr/bin/rsync", "--port=874", "-ltsRcp",
                                     std::string("--password-file=") + sim::kPwBuiltin, sim::kHaDispatchScript,
                                     std::string("root@") + sim::kHaPassiveAddress + "::nimbha_root"});
  EXPECT_EQ(r.status, 5) << r.err;
}

}  // namespace
}  // namespace oxn_test
