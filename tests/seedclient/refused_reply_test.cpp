// The data-key export's handlers of the agent's replies, on replies that
// the TLV codec refuses: each gives the codec's status and its own message,
// and none logs the release of a list that was never made.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrel/tlv.h"
#include "seedclient/export_seed.h"
#include "support/log_capture.h"

namespace kestrel::testing {
namespace {

// A message of tag whose length field is one too large for its body.
std::vector<uint8_t> CutMessage(uint32_t tag)
{
    std::vector<uint8_t> msg(12, 0);
    std::memcpy(msg.data(), &tag, 4);
    const uint32_t len = 5;
    std::memcpy(msg.data() + 4, &len, 4);
    return msg;
}

TEST(RefusedAgentReply, LogsTheHandlersMessageAndNoListIsNullRecord)
{
    struct Case {
        const char *what;
        uint32_t tag;
        int32_t (*handle)(const ByteBuf &msg);
        const char *message;
    };
    const std::vector<Case> cases = {
        {"die list", 2,
         [](const ByteBuf &msg) {
             seedclient::DieList dies;
             return seedclient::ParseDieList(msg, &dies);
         },
         "Deserialize get dieId response failed."},
        {"auth response", 23,
         [](const ByteBuf &msg) {
             ByteBuf rand{};
             ByteBuf token{};
             const int32_t r = seedclient::ParseAuthResponse(msg, &rand, &token);
             EXPECT_EQ(rand.data, nullptr);
             EXPECT_EQ(token.data, nullptr);
             return r;
         },
         "Deserialize auth resp failed."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bytes = CutMessage(c.tag);
        const ByteBuf msg{bytes.data(), static_cast<uint32_t>(bytes.size())};
        LogCapture log;
        EXPECT_EQ(c.handle(msg), KESTREL_TLV_ERR_BUFFER_LENGTH);
        EXPECT_TRUE(log.Has(c.message)) << ::testing::PrintToString(log.All());
        EXPECT_FALSE(log.Has("List is NULL."));
    }
}

}  // namespace
}  // namespace kestrel::testing
