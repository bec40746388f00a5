// The agent-protocol pieces the device tools share with the data-key
// export: the die-list parse and its refusals, the choice of dies, the tag
// messages and the loop of attempts.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devtools/agent_protocol.h"
#include "devtools/scripted_host.h"
#include "kestrel/tlv.h"
#include "support/log_capture.h"

namespace kestrel::testing {
namespace {

using devtools::DieList;

// A die-list reply with the given tag and entries (value bytes as given).
std::vector<uint8_t> Reply(uint32_t tag, const std::vector<std::pair<std::string, std::vector<uint8_t>>> &entries)
{
    // Each entry is a little-endian name length that counts the final NUL, the name, the NUL, a
    // value length and the value. For deviceNum with a four-byte value that is 4 + 10 + 4 + 4 = 22
    // bytes.
    std::vector<uint8_t> body;
    for (const auto &[name, value] : entries) {
        const auto nl = Le32(static_cast<uint32_t>(name.size() + 1));
        body.insert(body.end(), nl.begin(), nl.end());
        body.insert(body.end(), name.begin(), name.end());
        body.push_back(0);
        const auto vl = Le32(static_cast<uint32_t>(value.size()));
        body.insert(body.end(), vl.begin(), vl.end());
        body.insert(body.end(), value.begin(), value.end());
    }
    // The header is the tag and then the body length, which leaves out the eight header bytes
    // themselves.
    std::vector<uint8_t> msg = Le32(tag);
    const auto len = Le32(static_cast<uint32_t>(body.size()));
    msg.insert(msg.end(), len.begin(), len.end());
    msg.insert(msg.end(), body.begin(), body.end());
    return msg;
}

TEST(AgentDieList, AcceptedListHoldsWholeIds)
{
    // Forty bytes make two IDs of 20. Each byte holds its own index, so the second ID must begin
    // with 20.
    std::vector<uint8_t> ids(40);
    for (size_t i = 0; i < ids.size(); ++i) {
        ids[i] = static_cast<uint8_t>(i);
    }
    const auto msg = Reply(50, {{"deviceNum", Le32(2)}, {"dieIdArr", ids}});
    DieList list;
    ASSERT_EQ(devtools::ParseDieList(msg.data(), static_cast<uint32_t>(msg.size()), &list), 0);
    EXPECT_EQ(list.count, 2u);
    EXPECT_EQ(list.announced, 2);
    EXPECT_EQ(list.At(1)[0], 20);
}

// Every refusal gives its status and message, and none logs the release
// of a list that was never made.
TEST(AgentDieList, RefusedRepliesLogNoListIsNullRecord)
{
    auto cutLength = Reply(50, {{"deviceNum", Le32(1)}, {"dieIdArr", std::vector<uint8_t>(20, 1)}});
    // Byte 4 is the lowest byte of the body length. The two entries take 22 and 37 bytes, so
    // flipping its last bit turns 59 into 58 while 59 bytes still follow.
    cutLength[4] ^= 1;
    struct Case {
        const char *what;
        std::vector<uint8_t> reply;
        Status status;
        const char *message;
    };
    // The second reply is written by hand because Reply always gives matching lengths: its body is
    // only a name length of 9 with no name behind it. In the fourth, two dies would need 40 bytes
    // of IDs but 20 are there.
    const std::vector<Case> cases = {
        {"length field does not match", cutLength, KESTREL_TLV_ERR_BUFFER_LENGTH,
         "Deserialize dieIdList failed, ret = 58."},
        {"name longer than the message",
         {50, 0, 0, 0, 4, 0, 0, 0, 9, 0, 0, 0},
         KESTREL_TLV_ERR_MALFORMED,
         "Deserialize dieIdList failed, ret = 55."},
        {"no count", Reply(50, {{"other", Le32(1)}}), KESTREL_TLV_ERR_NOT_FOUND,
         "Get deviceNum from dieIdList failed."},
        {"two dies, one ID", Reply(50, {{"deviceNum", Le32(2)}, {"dieIdArr", std::vector<uint8_t>(20, 1)}}),
         KESTREL_REFUSED, "Get dieIdArr from dieIdList failed."},
        {"agent says failed (49)", Reply(49, {{"deviceNum", Le32(1)}}), KESTREL_ERR_INVALID,
         "Failed to get dieId list from agent."},
        {"unknown tag", Reply(7, {{"deviceNum", Le32(1)}}), KESTREL_DEV_ERR_BAD_TAG, "Parse response invalid msg tag."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh capture for each case keeps a message logged by an earlier one from satisfying
        // this one.
        LogCapture log;
        DieList list;
        EXPECT_EQ(devtools::ParseDieList(c.reply.data(), static_cast<uint32_t>(c.reply.size()), &list), c.status);
        EXPECT_TRUE(log.Has(c.message)) << ::testing::PrintToString(log.All());
        EXPECT_FALSE(log.Has("List is NULL."));
        // A refused reply must leave the list empty, whichever step refused it.
        EXPECT_EQ(list.count, 0u);
    }
}

TEST(AgentDieSelection, EveryDieOrTheNamedOnesInsideTheList)
{
    // The values are positions in a list of three dies, so 0 to 2 are valid and 3 is the first one
    // outside.
    const uint32_t inside[] = {2, 0};
    const uint32_t outside[] = {0, 3};
    // Every position here is valid, but four are named and there are only three dies, so the count
    // alone causes the refusal.
    const uint32_t many[] = {0, 1, 2, 0};
    struct Case {
        const char *what;
        const uint32_t *ids;
        uint32_t count;
        Status status;
        std::vector<uint32_t> chosen;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"none named", nullptr, 0, KESTREL_OK, {0, 1, 2}, nullptr},
        {"an empty list names none", inside, 0, KESTREL_OK, {0, 1, 2}, nullptr},
        {"named, in their order", inside, 2, KESTREL_OK, {2, 0}, nullptr},
        {"one outside", outside, 2, KESTREL_REFUSED, {}, "The dieIdList does not contain deviceId: 3."},
        {"more than there are", many, 4, KESTREL_REFUSED, {}, "DieIdList count less then deviceId count."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // The 9 is a leftover that a successful selection must replace, not append to. After a
        // refusal the contents are not checked.
        std::vector<uint32_t> chosen = {9};
        EXPECT_EQ(devtools::SelectDies(3, c.ids, c.count, &chosen), c.status);
        if (c.status == KESTREL_OK) {
            EXPECT_EQ(chosen, c.chosen);
        } else {
            EXPECT_TRUE(log.Has(c.message));
        }
    }
}

TEST(AgentTagMessage, TagAloneOrTagAndDieId)
{
    // A tag message has no length field, unlike the replies built above: it is 4 bytes for the tag
    // alone and 24 with a die ID.
    const std::vector<uint8_t> die(20, 0xd1);
    const devtools::TagMessage alone(48);
    EXPECT_EQ(std::vector<uint8_t>(alone.data(), alone.data() + alone.size()), Le32(48));
    const devtools::TagMessage select(18, die.data());
    std::vector<uint8_t> want = Le32(18);
    want.insert(want.end(), die.begin(), die.end());
    EXPECT_EQ(std::vector<uint8_t>(select.data(), select.data() + select.size()), want);
}

TEST(AgentRetry, StopsAtSuccessAtTheLastAttemptOrWhenToldTo)
{
    struct Case {
        const char *what;
        // The attempt callback indexes this without a bounds check, so a case needs one status for
        // each attempt that may run.
        std::vector<Status> results;  // of the attempts in turn
        // Number of the attempt, counted from 1, after whose failure the loop is told to stop;
        // nullopt lets it go on.
        std::optional<uint32_t> stopAfter;
        Status status;
        uint32_t attempts;
        uint32_t failures;
    };
    const std::vector<Case> cases = {
        {"first succeeds", {0}, std::nullopt, 0, 1, 0},
        {"third succeeds", {5, 6, 0}, std::nullopt, 0, 3, 2},
        {"all fail", {5, 6, 7}, std::nullopt, 7, 3, 3},
        {"told to stop after the first", {5, 6, 0}, 1u, 5, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t attempts = 0;
        uint32_t failures = 0;
        // The first callback makes an attempt and returns its status; the second runs after a
        // failure and returns the pause before the next attempt, or nullopt to give up. It also
        // runs after the last failed attempt, which is why three failures are counted when all
        // three fail.
        const Status st = devtools::RetryWithPause(
            3,
            [&](uint32_t n) {
                ++attempts;
                EXPECT_EQ(n, attempts);
                // Attempts are numbered from 1 and the vector from 0.
                return c.results[n - 1];
            },
            [&](uint32_t n, Status failed) -> std::optional<std::chrono::milliseconds> {
                ++failures;
                EXPECT_EQ(failed, c.results[n - 1]);
                // An empty optional never equals a number, so cases without a stop always go on to
                // the pause.
                if (c.stopAfter == n) {
                    return std::nullopt;
                }
                return std::chrono::milliseconds(1);
            });
        // The result is the status of the last attempt made: 7 when 5, 6 and 7 all fail, but 5
        // when the loop is stopped after the first.
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(attempts, c.attempts);
        EXPECT_EQ(failures, c.failures);
    }
}

}  // namespace
}  // namespace kestrel::testing
