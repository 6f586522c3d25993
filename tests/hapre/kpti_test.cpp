// The kernel-mitigation setting sync through "updater -k pre" on a two-node cluster: the local
// setting reaches the peer through the web-API relay and the peer's answer decides.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "tests/hapre/hapre_fixture.h"

namespace oxn_test {
namespace {

using ::testing::ElementsAre;

constexpr char kApi[] = "NIMB.Core.Hardware.SpectreMeltdown";
constexpr char kLocalAnswer[] = "/.sim/ha/webapi/NIMB.Core.Hardware.SpectreMeltdown.get";
constexpr char kPeerAnswer[] = "/.sim/ha/webapi/NIMB.Core.Hardware.SpectreMeltdown.set";

// The waits of the hook are scaled to a fifth: a silent peer costs about 2 s.
ClusterSetup KptiSetup() {
  ClusterSetup setup;
  setup.kpti_support = true;
  setup.kpti = true;
  setup.pair.status = "degraded";  // the other high-availability rows stay out of the way
  return setup;
}

std::unique_ptr<sim::HaPair> MakeKptiCluster(ClusterSetup setup) {
  auto edit = setup.edit;
  setup.edit = [edit](sim::Scenario& active, sim::Scenario& passive) {
    active.sleep_scale = 0.2;
    if (edit) edit(active, passive);
  };
  return MakeCluster(setup);
}

// The request that the active node sent: process id and web-API arguments.
struct Request {
  int pid = -1;
  std::string args;
  std::string node;
};

Request SentRequest(const sim::Sandbox& node) {
  // The update-preparation hook sends "--node=<name>" and "--mesg=UPDT_PRE" as two arguments.
  auto calls = node.Calls(sim::kCrmNode);
  std::erase_if(calls, [](const sim::Call& c) { return c.argv.size() == 3; });
  if (calls.size() != 1 || calls[0].argv.size() != 5) {
    ADD_FAILURE() << "expected one crm_node call with four arguments, got " << calls.size();
    return {};
  }
  const auto& argv = calls[0].argv;
  EXPECT_EQ(argv[1], "--node");
  EXPECT_EQ(argv[3], "--mesg");
  const std::string& message = argv[4];
  if (message.size() <= 16) {
    ADD_FAILURE() << "short message: " << message;
    return {};
  }
  // Fixed columns: the tag with its blank, the process id right-aligned in 8, the arguments.
  EXPECT_TRUE(std::regex_match(message.substr(0, 16), std::regex("API_REQ  *[1-9][0-9]*"))) << message;
  Request r;
  r.pid = std::atoi(message.substr(8, 8).c_str());
  r.args = message.substr(16);
  r.node = argv[2];
  return r;
}

TEST(SyncKpti, LocalSettingReachesThePeer) {
  SIM_REQUIRE_ROOT();
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    ClusterSetup setup = KptiSetup();
    setup.kpti = enabled;
    setup.pair.status = "healthy";  // every row does its work
    setup.edit = [&](sim::Scenario& active, sim::Scenario&) {
      // An answer of several blocks, written in pieces of 100 bytes.
      active.files[kLocalAnswer] = std::string(R"({"data":{"enable_spectre_meltdown_mitigation":)") +
                                   (enabled ? "true" : "false") + R"(,"note":")" + std::string(2500, 'n') +
                                   R"("},"success":true})";
      active.files[std::string(kLocalAnswer) + ".pieces"] = "";
    };
    auto pair = MakeKptiCluster(setup);
    ASSERT_TRUE(pair);
    sim::Sandbox& a = pair->active();
    sim::Sandbox& b = pair->passive();
    const auto run = a.RunUpdater({"-k", "pre"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Logged(a, std::string("KPTI setting: ") + (enabled ? "enabled" : "disabled")), 1);
    EXPECT_EQ(Logged(a, "Succeeded in synchronizing KPTI setting"), 1);
    const auto local = a.Calls(sim::kWebApiTool);
    ASSERT_EQ(local.size(), 1u);
    EXPECT_THAT(local[0].argv, ElementsAre(::testing::_, "--exec", std::string("api=") + kApi, "method=get", "version=1"));

    const Request request = SentRequest(a);
    EXPECT_EQ(request.node, "nodeB");
    EXPECT_EQ(request.args, std::string("--exec api=") + kApi +
                                " method=set version=1 enable_spectre_meltdown_mitigation=" +
                                (enabled ? "true" : "false"));
    const auto remote = b.Calls(sim::kWebApiTool);
    ASSERT_EQ(remote.size(), 1u);
    EXPECT_EQ(remote[0].argv.back(), std::string("enable_spectre_meltdown_mitigation=") + (enabled ? "true" : "false"));
    // The answer was read and removed.
    EXPECT_FALSE(a.Exists("/tmp/ha/ha.webapi.return." + std::to_string(request.pid)));
  }
}

// A peer's answer longer than 64 KiB (a valid JSON text all the same) is no valid answer: it is
// not read whole, the sync fails, and the file does not stay in /tmp/ha. 64 KiB itself is read.
TEST(SyncKpti, AnswerLongerThanTheBoundIsNoValidAnswerAndIsRemoved) {
  SIM_REQUIRE_ROOT();
  struct Case {
    size_t size;
    int status;
  };
  for (const Case c : {Case{64 * 1024 + 1, 255}, Case{64 * 1024, 0}}) {
    SCOPED_TRACE(c.size);
    const std::string head = R"({"success":true,"pad":")";
    const std::string json = head + std::string(c.size - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(json.size(), c.size);
    ClusterSetup setup = KptiSetup();
    setup.edit = [&json](sim::Scenario&, sim::Scenario& passive) { passive.files[kPeerAnswer] = json; };
    auto pair = MakeKptiCluster(setup);
    ASSERT_TRUE(pair);
    sim::Sandbox& a = pair->active();
    const auto run = a.RunUpdater({"-k", "pre"});
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(Logged(a, "Succeeded in synchronizing KPTI setting"), c.status == 0 ? 1 : 0);
    EXPECT_EQ(Logged(a, "No valid answer: /tmp/ha/ha.webapi.return."), c.status == 0 ? 0 : 1);
    const Request request = SentRequest(a);
    EXPECT_FALSE(a.Exists("/tmp/ha/ha.webapi.return." + std::to_string(request.pid)));
  }
}

struct KptiCase {
  std::string name;
  std::function<void(sim::Scenario& active, sim::Scenario& passive)> edit;
  int status;
  std::vector<std::string> logged;
  bool sent;  // the request went to the peer
};

TEST(SyncKpti, SkipsAndFailures) {
  SIM_REQUIRE_ROOT();
  const auto local = [](const std::string& json) {
    return [json](sim::Scenario& active, sim::Scenario&) { active.files[kLocalAnswer] = json; };
  };
  const auto peer = [](const std::string& json) {
    return [json](sim::Scenario&, sim::Scenario& passive) { passive.files[kPeerAnswer] = json; };
  };
  const std::string bad_local = "Failed to check KPTI resposne";
  const std::vector<KptiCase> cases = {
      {"string instead of a boolean", local(R"({"data":{"enable_spectre_meltdown_mitigation":"true"}})"), 255,
       {bad_local, "Failed to get local KPTI setting"}, false},
      {"not an object", local("[true]"), 255, {bad_local, "Failed to get local KPTI setting"}, false},
      {"no data member", local(R"({"enable_spectre_meltdown_mitigation":true})"), 255,
       {bad_local, "Failed to get local KPTI setting"}, false},
      {"no output", local(""), 255, {bad_local, "Failed to get local KPTI setting"}, false},
      {"peer answers a string", peer(R"({"success":"true"})"), 255,
       {"WebAPI failure: /tmp/ha/ha.webapi.return.", "Failed to set remote KPTI"}, true},
      {"peer refuses", peer(R"({"success":false,"error":{"code":105}})"), 255,
       {"WebAPI failure: /tmp/ha/ha.webapi.return."}, true},
      {"peer is silent",
       [](sim::Scenario&, sim::Scenario& passive) { passive.files[sim::kHaDispatchScript] = "#!/bin/sh\nexit 0\n"; },
       255, {"No response: /tmp/ha/ha.webapi.return.", "Failed to set remote KPTI"}, true},
      {"no remote name",
       [](sim::Scenario& active, sim::Scenario&) { active.files["/.sim/ha/tool/remote-name"] = "\n"; }, 255,
       {"Failed to get remote host name", "Failed to get remote hostname", "Failed to set remote KPTI"}, false},
      {"no passive server",
       [](sim::Scenario& active, sim::Scenario&) { active.files[sim::kHaConf] = "host0=\"nodeA\"\nhost1=\"\"\n"; },
       0, {"Cluster without passive server, skip synchronizing KPTI setting"}, false},
      {"model without support",
       [](sim::Scenario& active, sim::Scenario&) {
         active.files["/etc.defaults/nimbinfo.conf"] = "unique=\"nimb_x86_64_ds1\"\nsupport_ha=\"yes\"\n";
       },
       0, {"Start synchronizing KPTI setting", "Do not support KPTI"}, false},
  };
  for (const KptiCase& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterSetup setup = KptiSetup();
    setup.edit = c.edit;
    auto pair = MakeKptiCluster(setup);
    ASSERT_TRUE(pair);
    sim::Sandbox& a = pair->active();
    const auto run = a.RunUpdater({"-k", "pre"});
    EXPECT_EQ(run.status, c.status) << run.err;
    for (const auto& text : c.logged) EXPECT_EQ(Logged(a, text), 1) << text;
    EXPECT_EQ(Logged(a, "Succeeded in synchronizing KPTI setting"), 0);
    EXPECT_EQ(a.Calls(sim::kCrmNode).size(), c.sent ? 1u : 0u);  // rows 2 and 3 skip a degraded cluster
    EXPECT_EQ(Logged(a, "upgrade flow is interruptted by hard type pre-hook, err=255"), c.status != 0 ? 1 : 0);
    // A skip happens before the local setting is asked for.
    if (c.status == 0) {
      EXPECT_TRUE(a.Calls(sim::kWebApiTool).empty());
    }
  }
}

// The hook goes on where it cannot tell whether a passive server is there (the peer is marked
// failed), and the peer's name is used without the line break the cluster tool prints, be it
// "\n" or "\r\n".
TEST(SyncKpti, PeerMarkedFailedOrNamedWithCarriageReturnIsStillSynchronised) {
  SIM_REQUIRE_ROOT();
  struct Case {
    std::string name;
    std::function<void(ClusterSetup&)> change;
  };
  for (const Case& c : std::vector<Case>{
           {"peer marked failed", [](ClusterSetup& setup) { setup.ha.node_status = "nodeA: ONLINE\nnodeB: ONFAIL\n"; }},
           {"name ending in CR LF",
            [](ClusterSetup& setup) {
              setup.edit = [](sim::Scenario& active, sim::Scenario&) {
                active.files["/.sim/ha/tool/remote-name"] = "nodeB\r\n";
              };
            }},
       }) {
    SCOPED_TRACE(c.name);
    ClusterSetup setup = KptiSetup();
    c.change(setup);
    auto pair = MakeKptiCluster(setup);
    ASSERT_TRUE(pair);
    sim::Sandbox& a = pair->active();
    const auto run = a.RunUpdater({"-k", "pre"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Logged(a, "Cluster without passive server"), 0);
    EXPECT_EQ(Logged(a, "Succeeded in synchronizing KPTI setting"), 1);
    EXPECT_EQ(a.Calls(sim::kWebApiTool).size(), 1u);
    EXPECT_EQ(SentRequest(a).node, "nodeB");
    EXPECT_EQ(pair->passive().Calls(sim::kWebApiTool).size(), 1u);
  }
}

// The cluster package brings its own cluster tool and messenger; the built-in software's are
// never used then, and the other way round.
TEST(SyncKpti, EachVariantUsesItsOwnToolAndMessenger) {
  SIM_REQUIRE_ROOT();
  for (const bool package : {false, true}) {
    SCOPED_TRACE(package ? "cluster package" : "built-in cluster software");
    ClusterSetup setup = KptiSetup();
    setup.pair.package = package;
    auto pair = MakeKptiCluster(setup);
    ASSERT_TRUE(pair);
    sim::Sandbox& a = pair->active();
    const auto run = a.RunUpdater({"-k", "pre"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Logged(a, "Succeeded in synchronizing KPTI setting"), 1);
    const auto askedForTheName = [&](const char* tool) {
      int n = 0;
      for (const auto& call : a.Calls(tool)) n += call.argv.size() == 2 && call.argv[1] == "--remote-name" ? 1 : 0;
      return n;
    };
    const char* tool = package ? sim::kHaToolPackageBin : sim::kHaToolBuiltin;
    const char* otherTool = package ? sim::kHaToolBuiltin : sim::kHaToolPackageBin;
    const char* messenger = package ? sim::kCrmNodePackage : sim::kCrmNode;
    const char* otherMessenger = package ? sim::kCrmNode : sim::kCrmNodePackage;
    EXPECT_EQ(askedForTheName(tool), 1);
    EXPECT_EQ(askedForTheName(otherTool), 0);
    EXPECT_EQ(askedForTheName(sim::kHaToolPackage), 0);
    EXPECT_EQ(a.Calls(messenger).size(), 1u);
    EXPECT_TRUE(a.Calls(otherMessenger).empty());
  }
}

// The answer is looked for 42 times, 250 ms apart. An answer that appears during the 41st pause
// is found by the last look; one that would appear during a 42nd pause never is (there is none).
// The peer stays silent; a sleep action on the active node writes the answer for the hook's
// process at the chosen pause, whatever the machine's speed.
TEST(SyncKpti, AnswerDuringTheLastPauseCountsALaterOneDoesNot) {
  SIM_REQUIRE_ROOT();
  for (const int pause : {41, 42}) {
    SCOPED_TRACE("answer during pause " + std::to_string(pause));
    ClusterSetup setup = KptiSetup();
    setup.edit = [pause](sim::Scenario& active, sim::Scenario& passive) {
      passive.files[sim::kHaDispatchScript] = "#!/bin/sh\nexit 0\n";
      active.files["/.sim/sleep-actions/250000-" + std::to_string(pause)] =
          "echo '{\"success\":true}' > /tmp/ha/ha.webapi.return.$1\necho $1 > /tmp/answered-for\n";
    };
    auto pair = MakeKptiCluster(setup);
    ASSERT_TRUE(pair);
    sim::Sandbox& a = pair->active();
    const auto run = a.RunUpdater({"-k", "pre"});
    const Request request = SentRequest(a);
    ASSERT_GT(request.pid, 0);
    const std::string answer = "/tmp/ha/ha.webapi.return." + std::to_string(request.pid);
    if (pause == 41) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(a.ReadFile("/tmp/answered-for"), std::to_string(request.pid) + "\n");
      EXPECT_EQ(Logged(a, "Succeeded in synchronizing KPTI setting"), 1);
    } else {
      EXPECT_EQ(run.status, 255);
      EXPECT_FALSE(a.Exists("/tmp/answered-for"));
      EXPECT_EQ(Logged(a, "No response: " + answer), 1);
    }
  }
}

TEST(SyncKpti, PassiveNodeDoesNothing) {
  SIM_REQUIRE_ROOT();
  ClusterSetup setup = KptiSetup();
  setup.ha.role_active = false;
  auto pair = MakeKptiCluster(setup);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->active().RunUpdater({"-k", "pre"}).status, 0);
  EXPECT_EQ(Logged(pair->active(), "Start synchronizing KPTI setting"), 0);
  EXPECT_TRUE(pair->active().Calls(sim::kWebApiTool).empty());
}

TEST(SyncKpti, LongPeerNameIsPassedWholeAndAnUnknownPeerNeverAnswers) {
  SIM_REQUIRE_ROOT();
  const std::string name(600, 'n');
  ClusterSetup setup = KptiSetup();
  setup.edit = [&](sim::Scenario& active, sim::Scenario&) { active.files["/.sim/ha/tool/remote-name"] = name + "\n"; };
  auto pair = MakeKptiCluster(setup);
  ASSERT_TRUE(pair);
  sim::Sandbox& a = pair->active();
  EXPECT_EQ(a.RunUpdater({"-k", "pre"}).status, 255);
  EXPECT_EQ(SentRequest(a).node, name);
  EXPECT_EQ(Logged(a, "No response: /tmp/ha/ha.webapi.return."), 1);
}

TEST(SyncKpti, StaleAnswerOfAnEarlierRunDoesNotCount) {
  SIM_REQUIRE_ROOT();
  ClusterSetup setup = KptiSetup();
  setup.edit = [](sim::Scenario&, sim::Scenario& passive) {
    passive.files[sim::kHaDispatchScript] = "#!/bin/sh\nexit 0\n";
  };
  auto pair = MakeKptiCluster(setup);
  ASSERT_TRUE(pair);
  sim::Sandbox& a = pair->active();
  // A successful answer for every process id that the hook can get in this young appliance.
  ASSERT_EQ(a.Run({"/bin/sh", "-c",
                   "i=1; while [ $i -le 3000 ]; do echo '{\"success\":true}' > /tmp/ha/ha.webapi.return.$i; "
                   "i=$((i + 1)); done"})
                .status,
            0);
  EXPECT_EQ(a.RunUpdater({"-k", "pre"}).status, 255);
  const Request request = SentRequest(a);
  ASSERT_GT(request.pid, 0);
  ASSERT_LE(request.pid, 3000);
  EXPECT_EQ(Logged(a, "No response: /tmp/ha/ha.webapi.return." + std::to_string(request.pid)), 1);
  EXPECT_FALSE(a.Exists("/tmp/ha/ha.webapi.return." + std::to_string(request.pid)));
}

TEST(SyncKpti, AnswerThroughALinkOrFromAnotherOwnerDoesNotCount) {
  SIM_REQUIRE_ROOT();
  struct Case {
    std::string name;
    std::string plant;  // shell run on the active node when the request is sent
  };
  for (const Case& c : std::vector<Case>{
           {"symbolic link", "echo '{\"success\":true}' > /tmp/ok; ln -sf /tmp/ok \"$resp\""},
           {"owned by another user", "echo '{\"success\":true}' > \"$resp\"; chown 65534 \"$resp\""},
       }) {
    SCOPED_TRACE(c.name);
    ClusterSetup setup = KptiSetup();
    // The peer stays silent; the messenger itself plants the answer for the requester's pid.
    setup.edit = [&](sim::Scenario& active, sim::Scenario& passive) {
      passive.files[sim::kHaDispatchScript] = "#!/bin/sh\nexit 0\n";
      for (auto& stub : active.stubs) {
        if (stub.path == sim::kCrmNode) {
          stub.shell = "m=\"$4\"; pid=$(printf '%s' \"$m\" | cut -c9-16 | tr -d ' '); "
                       "resp=/tmp/ha/ha.webapi.return.$pid; " + c.plant;
        }
      }
    };
    auto pair = MakeKptiCluster(setup);
    ASSERT_TRUE(pair);
    sim::Sandbox& a = pair->active();
    EXPECT_EQ(a.RunUpdater({"-k", "pre"}).status, 255);
    const Request request = SentRequest(a);
    EXPECT_TRUE(a.Exists("/tmp/ha/ha.webapi.return." + std::to_string(request.pid)));
    EXPECT_EQ(Logged(a, "No response: /tmp/ha/ha.webapi.return." + std::to_string(request.pid)), 1);
  }
}

}  // namespace
}  // namespace oxn_test
