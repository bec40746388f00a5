// The seed kept by the agent: registered from a seed file, fetched again
// for restore and verify, against the simulated agent over mutual TLS. And
// the refusals of a configuration that cannot work.
#include <sys/stat.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include "kestrel_obf/fixture.h"
#include "support/seed_agent.h"
#include "support/unused_port.h"

namespace kobf_test {
namespace {

using nlohmann::json;

// Runs the tool against a simulated agent and checks that a seed registered there serves restore
// and verify as well as the seed file does. SetUp fills conf_ with a working configuration, writes
// it as agent.json and lays out a two-tensor model with its plan; tests that need a broken or
// different setup copy conf_, change a field and write the copy out. The simulator in world_
// outlives the single commands of a test, so what one command registers the next one finds.
// Refusals are compared with a directory listing, which has to be taken after the test has written
// its own files.
class AgentTest : public ObfTest {
protected:
    void SetUp() override
    {
        // The in-process agent writes to connections the tool may have
        // dropped; as in the simulator's own main, that is no reason to die.
        std::signal(SIGPIPE, SIG_IGN);
        ObfTest::SetUp();
        const SecretInfo s = world_.secret();
        // The key material is binary, so its length is given: a string built from the pointer
        // alone would end at the first zero byte.
        WriteFile(Path("wk.bin"), std::string(reinterpret_cast<const char *>(s.wkInfo), s.wkInfoLen));
        ::chmod(Path("wk.bin").c_str(), 0600);
        const auto &pki = kestrel::testing::SharedPki();
        // The base of each variant. Tests edit a copy, so conf_ still describes the working setup
        // after agent.json has been overwritten on disk.
        conf_ = {{"certFile", pki.clientCert},
                 {"priKeyFile", pki.clientKeyFile},
                 {"priKeyPwdFile", pki.dir + "/client.key.password"},
                 {"caFile", pki.agentCaCert},
                 {"crlFile", pki.combinedCrl},
                 {"devCaFile", pki.deviceCaCert},
                 {"serverIp", "127.0.0.1"},
                 {"serverPort", world_.sim().port()},
                 {"secretFile", s.secretFile},
                 {"wkInfoFile", "wk.bin"},  // relative: from the configuration's directory
                 {"domainId", 12},
                 {"mkName", "model-seed"}};
        WriteConf(conf_);
        // One tensor works along axis 0 and the other along axis 1, and both of these axes are 16
        // long.
        tensors_ = {{{"a", "F16", {16, 8}}, "row_shuffle", 0}, {{"b", "BF16", {8, 16}}, "col_shuffle", 1}};
        // WriteModel returns the bytes it wrote; they are kept as the reference for the restored
        // file.
        model_ = WriteModel(Path("in"), TensorsOf(tensors_), "", true);
        WriteFile(Path("plan"), PlanJson(tensors_));
    }
    // Without a name this overwrites agent.json, so later commands of the same test see the
    // changed configuration.
    void WriteConf(const json &j, const std::string &name = "agent.json") { WriteFile(Path(name), j.dump()); }
    std::vector<uint8_t> SeedBytes() const
    {
        const std::string s = ReadFile(Path("seed"));
        return {s.begin(), s.end()};
    }

    // Built before SetUp runs, so the port is known when conf_ is filled. gtest makes a new
    // fixture for each test, so no registration carries over from one test to another.
    kestrel::testing::SeedWorld world_{3};
    json conf_;
    std::vector<Planned> tensors_;
    std::string model_;
};

TEST_F(AgentTest, RegisteredSeedRestoresWhatTheSeedFileObfuscated)
{
    // The list is out of order and leaves out die 1, which must stay empty: "2,0" means those two
    // dies, not a range.
    RunResult r = Tool({"seed", "register", "--agent", Path("agent.json"), "--seed-file", "seed", "--dies", "2,0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(world_.sim().Entries(0).size(), 1U);
    EXPECT_TRUE(world_.sim().Entries(1).empty());
    // This has to stop the test on failure, because the next line reads element 0.
    ASSERT_EQ(world_.sim().Entries(2).size(), 1U);
    EXPECT_EQ(world_.sim().Entries(2)[0].seed, SeedBytes());

    r = Tool({"obfuscate", "-q", "--seed-file", "seed", "--plan", "plan", "in", "obf"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = Tool({"restore", "-q", "--agent", Path("agent.json"), "--plan", "plan", "obf", "restored"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");  // the library's console records stay off the tool's output
    // Without this check a tool that merely copied its input would pass the comparison below.
    EXPECT_NE(ReadFile(Path("obf")), model_);
    EXPECT_EQ(ReadFile(Path("restored")), model_);
    r = Tool({"verify", "-q", "--agent", Path("agent.json"), "--plan", "plan", "in", "obf"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The fetched seed is in memory only: nothing new beside the files made here.
    EXPECT_EQ(DirEntries(Dir()),
              (std::set<std::string>{"seed", "wk.bin", "agent.json", "in", "plan", "obf", "restored"}));
}

TEST_F(AgentTest, ConfigurationsThatCannotGiveTheSeed)
{
    ASSERT_EQ(Tool({"obfuscate", "-q", "--seed-file", "seed", "--plan", "plan", "in", "obf"}).exitCode, 0);
    ASSERT_EQ(Tool({"seed", "register", "--agent", "agent.json", "--seed-file", "seed"}).exitCode, 0);

    // Held until the cases are done.
    const kestrel::testing::UnusedPort dead;
    ASSERT_TRUE(dead.ok());
    const uint16_t deadPort = dead.port();

    // The mode is 0600 so that this case gets past the permission check and fails on the content.
    WriteFile(Path("wrong.bin"), std::string(32, 'w'));
    ::chmod(Path("wrong.bin").c_str(), 0600);
    // Same content as the working wk.bin; the group's read bit is the only difference, so the
    // refusal can come from nothing else.
    WriteFile(Path("open.bin"), ReadFile(Path("wk.bin")));
    ::chmod(Path("open.bin").c_str(), 0640);
    WriteFile(Path("pwd"), "inline");
    ::chmod(Path("pwd").c_str(), 0604);

    // One broken configuration: what labels the failure trace, edit changes a fresh copy of conf_,
    // and needle is the text the error line must contain.
    struct Case {
        const char *what;
        std::function<void(json &)> edit;
        const char *needle;
    };
    // The cases expecting "gave no seed" are reported as a failed fetch; the others must name the
    // file or field at fault. Port 70000, for example, is above 65535, the largest a port can be.
    const std::vector<Case> cases = {
        {"unreachable agent", [&](json &j) { j["serverPort"] = deadPort; }, "gave no seed"},
        {"wrong key material", [](json &j) { j["wkInfoFile"] = "wrong.bin"; }, "gave no seed"},
        {"key material readable by the group", [](json &j) { j["wkInfoFile"] = "open.bin"; },
         "open.bin: permissions 0640 are too open"},
        {"password readable by others", [](json &j) { j["priKeyPwdFile"] = "pwd"; },
         "pwd: permissions 0604 are too open"},
        {"password inline", [](json &j) { j["priKeyPwd"] = "secret"; }, "unknown field \"priKeyPwd\""},
        {"no secret file named", [](json &j) { j.erase("secretFile"); }, "lacks \"secretFile\""},
        {"port out of range", [](json &j) { j["serverPort"] = 70000; }, "\"serverPort\" must be"},
        {"address not IPv4", [](json &j) { j["serverIp"] = "localhost"; }, "gave no seed"},
    };
    // Taken once for all cases: agent.json already exists, so rewriting it does not change the
    // listing.
    const std::set<std::string> before = DirEntries(Dir());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        json j = conf_;
        c.edit(j);
        WriteConf(j, "agent.json");
        const RunResult r = Tool({"restore", "-q", "--agent", "agent.json", "--plan", "plan", "obf", "restored"});
        ExpectRefusal(r, c.needle, before);
        EXPECT_EQ(r.err.find('?'), std::string::npos) << r.err;  // no control bytes from the library's records
    }
    // Written directly, since WriteConf dumps a json value and could not produce this cut-off
    // text.
    WriteFile(Path("agent.json"), "{\"certFile\":");
    ExpectRefusal(Tool({"restore", "-q", "--agent", "agent.json", "--plan", "plan", "obf", "restored"}),
                  "agent.json: the agent configuration is not JSON", before);
}

// What the agent reports, in the user's words, with the code kept.
TEST_F(AgentTest, ResultsInTheUsersWords)
{
    const std::set<std::string> before = DirEntries(Dir());
    ASSERT_EQ(Tool({"seed", "register", "--agent", "agent.json", "--seed-file", "seed", "--dies", "0"}).exitCode, 0);
    // The same seed on the same die a second time: the agent's refusal must come back with the
    // die's number.
    const RunResult again = Tool({"seed", "register", "--agent", "agent.json", "--seed-file", "seed", "--dies", "0"});
    ExpectRefusal(again, "did not register the seed: die 0 refused it", before);

    RunResult r = Tool({"seed", "delete", "--agent", "agent.json", "--dies", "0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(world_.sim().Entries(0).empty());
    // Registering works again once the entry is deleted, which shows that the entry itself caused
    // the refusal above.
    r = Tool({"seed", "register", "--agent", "agent.json", "--seed-file", "seed", "--dies", "0"});
    EXPECT_EQ(r.exitCode, 0) << r.err;

    const kestrel::testing::UnusedPort dead;
    ASSERT_TRUE(dead.ok());
    json j = conf_;
    j["serverPort"] = dead.port();
    WriteConf(j, "dead.json");
    // A new listing is needed here because dead.json was not there when the first one was taken.
    const std::set<std::string> withDead = DirEntries(Dir());
    ExpectRefusal(Tool({"seed", "delete", "--agent", "dead.json"}), "the agent could not be reached", withDead);
}

// A secret file whose PSK the agent never learned (as after its restart):
// the agent's documented code 7, in the user's words, with the code kept.
TEST_F(AgentTest, APskTheAgentDoesNotKnowIsNamedAsSuch)
{
    // No seed is registered in this test; the expected refusal is about the PSK, not about a
    // missing seed.
    ASSERT_EQ(Tool({"obfuscate", "-q", "--seed-file", "seed", "--plan", "plan", "in", "obf"}).exitCode, 0);
    {
        // Another world's secret file: same key material, a PSK this agent
        // was never told about.
        const kestrel::testing::SeedWorld other(1, {}, "a psk the first agent never learned");
        // Only the file's content is needed, so it is copied before the other world goes out of
        // scope.
        WriteFile(Path("other.hex"), ReadFile(other.secret().secretFile));
    }
    ::chmod(Path("other.hex").c_str(), 0600);
    json j = conf_;
    j["secretFile"] = Path("other.hex");
    WriteConf(j, "other.json");
    const std::set<std::string> before = DirEntries(Dir());
    const RunResult r = Tool({"restore", "-q", "--agent", "other.json", "obf", "restored"});
    ExpectRefusal(r, "the agent knows no PSK under this secret file's hash", before);
    // ExpectRefusal looks for a single text, so the code is checked separately.
    EXPECT_NE(r.err.find("(code 7)"), std::string::npos) << r.err;
}

// Wrong usage exits with 2, unlike the refusals above, which exit with 1. The cases are no source,
// both sources, register without an agent, and a die that is not a number.
TEST_F(AgentTest, ExactlyOneSeedSource)
{
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"restore", "--plan", "plan", "in", "out"},
             {"restore", "--seed-file", "seed", "--agent", "agent.json", "--plan", "plan", "in", "out"},
             {"verify", "--plan", "plan", "in", "out"},
             {"seed", "register", "--seed-file", "seed"},
             {"seed", "register", "--agent", "agent.json", "--seed-file", "seed", "--dies", "x"},
         }) {
        const RunResult r = Tool(args);
        EXPECT_EQ(r.exitCode, 2) << args[0] << " " << args[1] << ": " << r.err;
        EXPECT_FALSE(Exists(Path("out")));
    }
}

}  // namespace
}  // namespace kobf_test
