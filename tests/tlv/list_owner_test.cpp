// The C++ side of the TLV list: the owner and its slot, the value copy into
// a wiped buffer, and the request builder with its first-failure rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/secret.h"
#include "kestrel/tlv.h"
#include "support/log_capture.h"
#include "tlv/list.h"

namespace {

using namespace kestrel;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::vector<uint8_t> Bytes(const SecretBuffer &b)
{
    return {b.data(), b.data() + b.size()};
}

// The message the C functions make from the same entries, for comparison.
std::vector<uint8_t> ByHand(uint32_t tag, const std::vector<std::pair<std::string, std::vector<uint8_t>>> &entries)
{
    TlvNode *list = InitTlvBaseList();
    for (const auto &[name, value] : entries) {
        EXPECT_EQ(SetData2Tlv(value.data(), static_cast<uint32_t>(value.size()), name.c_str(), list), 0);
    }
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(TlvSerialization(&buf, tag, &len, list), 0);
    std::vector<uint8_t> out(buf, buf + len);
    std::free(buf);
    FreeList(&list);
    return out;
}

TEST(TlvRequestBuilder, SerialisesWhatTheCFunctionsWouldAndLogsNothing)
{
    kestrel::testing::LogCapture log;
    const uint32_t id = 0x01020304;
    const std::vector<uint8_t> key(40, 0x5a);
    tlv::RequestBuilder b("init failed");
    b.AddValue("domainId", id, "domainId failed").Add("key", key.data(), 40, "key failed");
    SecretBuffer msg;
    ASSERT_EQ(b.Serialize(25, &msg, "serialise failed"), KESTREL_OK);
    EXPECT_EQ(Bytes(msg), ByHand(25, {{"domainId", {4, 3, 2, 1}}, {"key", key}}));
    EXPECT_THAT(log.All(), IsEmpty());
}

// Each case fails at one step: that step's message follows the codec's own,
// nothing after it runs or logs, the codec's code comes back and the output
// stays empty.
TEST(TlvRequestBuilder, StopsAtTheFirstFailedStepWithItsMessage)
{
    const uint8_t byte = 7;
    struct Case {
        const char *what;
        const char *secondName;
        uint32_t tag;
        bool addAny;
        Status status;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"second entry's name repeats the first",
         "a",
         1,
         true,
         KESTREL_TLV_ERR_NAME_REPEATED,
         {"Data repeated.", "second failed"}},
        {"second entry's name is empty",
         "",
         1,
         true,
         KESTREL_ERR_INVALID,
         {"The length of name is invalid.", "second failed"}},
        {"tag above the largest",
         "b",
         59,
         true,
         KESTREL_ERR_INVALID,
         {"The tag of tlv is invalid.", "serialise failed"}},
        {"no entry at all", "b", 1, false, KESTREL_ERR_INVALID, {"List is NULL.", "serialise failed"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kestrel::testing::LogCapture log;
        tlv::RequestBuilder b("init failed");
        if (c.addAny) {
            b.Add("a", &byte, 1, "first failed")
                .Add(c.secondName, &byte, 1, "second failed")
                .Add("c", &byte, 1, "third failed");
        }
        SecretBuffer msg;
        ASSERT_EQ(msg.Assign(std::vector<uint8_t>{1, 2, 3}), KESTREL_OK);  // emptied by Serialize
        EXPECT_EQ(b.Serialize(c.tag, &msg, "serialise failed"), c.status);
        EXPECT_TRUE(msg.empty());
        EXPECT_THAT(log.All(), ElementsAreArray(c.messages));
    }
}

TEST(TlvListOwner, SlotTakesAParsedListAndAnEmptyOwnerReleasesSilently)
{
    const std::vector<uint8_t> good = ByHand(3, {{"n", {1, 2}}});
    kestrel::testing::LogCapture log;
    tlv::ListPtr list;
    ASSERT_EQ(TlvDeserialization(good.data(), static_cast<uint32_t>(good.size()), tlv::Slot(list)), 0);
    ASSERT_NE(list, nullptr);
    SecretBuffer value;
    ASSERT_EQ(tlv::CopyValue(list.get(), "n", &value), 0);
    EXPECT_THAT(Bytes(value), ElementsAre(1, 2));

    // A refused message leaves the owner empty; releasing it (and an owner
    // that never held a list) logs nothing beyond the codec's refusal.
    std::vector<uint8_t> bad = good;
    bad[4] ^= 1;  // the length field no longer matches
    log.Clear();
    {
        tlv::ListPtr never;
        EXPECT_EQ(TlvDeserialization(bad.data(), static_cast<uint32_t>(bad.size()), tlv::Slot(list)),
                  KESTREL_TLV_ERR_BUFFER_LENGTH);
        EXPECT_EQ(list, nullptr);
    }
    EXPECT_FALSE(log.Has("List is NULL."));
    EXPECT_EQ(log.All().size(), 1u);

    // A missing name leaves the copy empty.
    EXPECT_EQ(tlv::CopyValue(nullptr, "n", &value), KESTREL_ERR_INVALID);
    EXPECT_TRUE(value.empty());
}

}  // namespace
