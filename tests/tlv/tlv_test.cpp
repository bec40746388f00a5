/*
 * Drives the TLV list through its public calls: setters fill a list, serialisation turns it into
 * bytes, deserialisation builds a second list, and getters read either one. Expected bytes come
 * from a small separate builder, so the wire format is checked against something other than the
 * serialiser itself. The fixture holds both lists and captures the log, which lets a test match
 * return code, exact messages and untouched outputs together. Captured messages pile up, so the
 * log is cleared before a call whose messages are to be matched on their own.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kestrel/log.h"
#include "kestrel/tlv.h"
#include "support/log_capture.h"

namespace {

using namespace kestrel::tlv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds wire bytes field by field.
class Wire {
public:
    // Copies v as it lies in memory, so the bytes follow the host's order; on a little-endian host
    // 3 becomes 03 00 00 00, as the worked example expects.
    Wire &U32(uint32_t v)
    {
        const auto *p = reinterpret_cast<const uint8_t *>(&v);
        bytes_.insert(bytes_.end(), p, p + sizeof(v));
        return *this;
    }
    Wire &Raw(const void *p, size_t n)
    {
        const auto *b = static_cast<const uint8_t *>(p);
        bytes_.insert(bytes_.end(), b, b + n);
        return *this;
    }
    // One entry with a NUL-terminated name.
    Wire &Entry(const std::string &name, const std::vector<uint8_t> &value)
    {
        // The name length counts the terminating NUL: "k" goes out as length 2, then 'k' and 0.
        // Both lengths are derived from the arguments, so a broken entry has to be put together
        // from U32 and Raw instead.
        U32(static_cast<uint32_t>(name.size() + 1)).Raw(name.c_str(), name.size() + 1);
        return U32(static_cast<uint32_t>(value.size())).Raw(value.data(), value.size());
    }
    // The header in front of what was added so far.
    std::vector<uint8_t> Message(uint32_t tag = 1) const
    {
        // The length field counts only the entries, not the eight header bytes, so an empty Wire
        // gives eight bytes with length 0. The header is built in a second Wire, which leaves this
        // one free to be reused.
        Wire m;
        m.U32(tag).U32(static_cast<uint32_t>(bytes_.size())).Raw(bytes_.data(), bytes_.size());
        return m.bytes_;
    }
    const std::vector<uint8_t> &Bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// The value bytes of an int entry as SetInt2Tlv stores them: a plain memory copy in host order.
std::vector<uint8_t> Le32(int32_t v)
{
    std::vector<uint8_t> out(4);
    std::memcpy(out.data(), &v, 4);
    return out;
}

// Each test starts with an empty list_ and a null parsed_. Deserialisation refuses a head pointer
// that is already set, so a test can parse into parsed_ once without freeing it first.
class TlvTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        list_ = InitTlvBaseList();
        ASSERT_NE(list_, nullptr);
    }
    void TearDown() override
    {
        // A test may have released the list itself, and parsed_ stays null unless something was
        // parsed. FreeList logs a message for a null list, so it is called only when there is one.
        if (list_ != nullptr) {
            FreeList(&list_);
        }
        if (parsed_ != nullptr) {
            FreeList(&parsed_);
        }
    }

    std::vector<std::string> Messages() const { return log_.All(); }

    std::vector<uint8_t> Serialize(const TlvNode *list, uint32_t tag = 1)
    {
        uint8_t *buf = nullptr;
        uint32_t size = 0;
        // An EXPECT is used because a fatal ASSERT cannot appear in a function that returns a
        // value. If the call fails and leaves buf null and size 0, the result is an empty vector
        // and the caller's comparison fails as well.
        EXPECT_EQ(TlvSerialization(&buf, tag, &size, list), kTlvOk);
        std::vector<uint8_t> out(buf, buf + size);
        // The serialiser allocates the buffer and the caller releases it with free; the bytes are
        // already copied into out.
        std::free(buf);
        return out;
    }

    static std::vector<std::string> Names(const TlvNode *list)
    {
        std::vector<std::string> out;
        // The base node carries no entry, so the walk begins at the node after it.
        for (const TlvNode *n = list->next; n != nullptr; n = n->next) {
            out.emplace_back(n->name);
        }
        return out;
    }

    kestrel::testing::LogCapture log_;
    TlvNode *list_ = nullptr;
    TlvNode *parsed_ = nullptr;
};

// ---- Wire format and round trips ----

TEST_F(TlvTest, WorkedExampleIsByteExact)
{
    ASSERT_EQ(SetInt2Tlv(5, "id", list_), kTlvOk);
    uint32_t size = 0;
    ASSERT_EQ(GetSerializationSize(list_, &size), kTlvOk);
    // Header 8, name length field 4, "id" with its NUL 3, value length field 4 and the int 4 make
    // 23.
    EXPECT_EQ(size, 23u);
    // The second field is 0x0F because it leaves out the header: 23 - 8 = 15.
    EXPECT_THAT(Serialize(list_, 3),
                ElementsAre(0x03, 0, 0, 0, 0x0F, 0, 0, 0, 0x03, 0, 0, 0, 'i', 'd', 0, 0x04, 0, 0, 0, 0x05, 0, 0, 0));
}

TEST_F(TlvTest, TypedValuesStoreTheirNativeBytesAndReadBack)
{
    ASSERT_EQ(SetInt2Tlv(-7, "i", list_), kTlvOk);
    ASSERT_EQ(SetChar2Tlv('x', "c", list_), kTlvOk);
    ASSERT_EQ(SetShort2Tlv(-300, "s", list_), kTlvOk);
    // This value needs more than 32 bits, so a setter or getter that narrowed it would show up in
    // the comparison below.
    ASSERT_EQ(SetLong2Tlv(-(int64_t{1} << 40), "l", list_), kTlvOk);
    ASSERT_EQ(SetFloat2Tlv(1.5f, "f", list_), kTlvOk);
    ASSERT_EQ(SetDouble2Tlv(-2.25, "d", list_), kTlvOk);

    const struct {
        const char *name;
        uint32_t len;
    } sizes[] = {{"i", 4}, {"c", 1}, {"s", 2}, {"l", 8}, {"f", 4}, {"d", 8}};
    for (const auto &c : sizes) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that it is null for each call; the getter refuses a pointer
        // that is already set. What it hands out is freed before the next round.
        uint8_t *value = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(GetDataAndLenFromTlv(&value, &len, c.name, list_), kTlvOk);
        EXPECT_EQ(len, c.len);
        std::free(value);
    }

    int32_t i = 0;
    char c = 0;
    int16_t s = 0;
    int64_t l = 0;
    float f = 0;
    double d = 0;
    uint32_t u = 0;
    EXPECT_EQ(GetIntFromTlv(&i, "i", list_), kTlvOk);
    EXPECT_EQ(GetCharFromTlv(&c, "c", list_), kTlvOk);
    EXPECT_EQ(GetShortFromTlv(&s, "s", list_), kTlvOk);
    EXPECT_EQ(GetLongFromTlv(&l, "l", list_), kTlvOk);
    EXPECT_EQ(GetFloatFromTlv(&f, "f", list_), kTlvOk);
    EXPECT_EQ(GetDoubleFromTlv(&d, "d", list_), kTlvOk);
    // Reads the entry "i" again as unsigned: the same four bytes of -7 come out as 4294967289,
    // since no type is checked.
    EXPECT_EQ(GetUint32FromTlv(&u, "i", list_), kTlvOk);
    EXPECT_EQ(i, -7);
    EXPECT_EQ(c, 'x');
    EXPECT_EQ(s, -300);
    EXPECT_EQ(l, -(int64_t{1} << 40));
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(d, -2.25);
    EXPECT_EQ(u, static_cast<uint32_t>(-7));
}

TEST_F(TlvTest, RoundTripReversesEntryOrderAndKeepsLookups)
{
    ASSERT_EQ(SetInt2Tlv(1, "a", list_), kTlvOk);
    ASSERT_EQ(SetInt2Tlv(2, "b", list_), kTlvOk);
    ASSERT_EQ(SetInt2Tlv(3, "c", list_), kTlvOk);
    EXPECT_THAT(Names(list_), ElementsAre("c", "b", "a"));  // newest first

    const std::vector<uint8_t> first = Serialize(list_, 7);
    // Serialisation follows the list from its front, so the newest entry comes first on the wire.
    EXPECT_EQ(first, Wire().Entry("c", Le32(3)).Entry("b", Le32(2)).Entry("a", Le32(1)).Message(7));

    ASSERT_EQ(TlvDeserialization(first.data(), static_cast<uint32_t>(first.size()), &parsed_), kTlvOk);
    // Parsing also puts each entry in front of the earlier ones, so the wire order c, b, a becomes
    // the list a, b, c. A second serialisation therefore gives different bytes for the same
    // content.
    EXPECT_THAT(Names(parsed_), ElementsAre("a", "b", "c"));
    EXPECT_EQ(Serialize(parsed_, 7), Wire().Entry("a", Le32(1)).Entry("b", Le32(2)).Entry("c", Le32(3)).Message(7));

    for (const auto &[name, want] : {std::pair{"a", 1}, {"b", 2}, {"c", 3}}) {
        int32_t got = 0;
        EXPECT_EQ(GetIntFromTlv(&got, name, parsed_), kTlvOk);
        EXPECT_EQ(got, want) << name;
    }
    // The tag is read from the raw bytes; the parsed list is not needed for it.
    EXPECT_EQ(GetTagFromBuf(first.data(), static_cast<uint32_t>(first.size())), 7u);
}

TEST_F(TlvTest, DuplicateNameOnTheWireParsesAndTheLastOneWins)
{
    // The setters refuse a repeated name, so this message can only be built by hand.
    const auto msg = Wire().Entry("k", Le32(1)).Entry("k", Le32(2)).Message();
    ASSERT_EQ(TlvDeserialization(msg.data(), static_cast<uint32_t>(msg.size()), &parsed_), kTlvOk);
    int32_t got = 0;
    EXPECT_EQ(GetIntFromTlv(&got, "k", parsed_), kTlvOk);
    // The later entry sits nearer the front of the parsed list, which is where the lookup finds it
    // first.
    EXPECT_EQ(got, 2);
}

TEST_F(TlvTest, EightByteMessageParsesToAnEmptyListThatCannotBeSerialised)
{
    const auto msg = Wire().Message(5);
    // This is the header alone, with a length field of 0, and the shortest message the parser
    // takes.
    ASSERT_EQ(msg.size(), 8u);
    ASSERT_EQ(TlvDeserialization(msg.data(), 8, &parsed_), kTlvOk);
    ASSERT_NE(parsed_, nullptr);
    EXPECT_EQ(parsed_->next, nullptr);

    uint32_t size = 0;
    // Computing the size accepts a base node without entries and reports the bare header, while
    // serialising the same list is refused below with the message for a missing list.
    EXPECT_EQ(GetSerializationSize(parsed_, &size), kTlvOk);
    EXPECT_EQ(size, 8u);
    uint8_t *buf = nullptr;
    EXPECT_EQ(TlvSerialization(&buf, 5, &size, parsed_), kTlvInvalidArgument);
    EXPECT_EQ(buf, nullptr);
    EXPECT_THAT(Messages(), ElementsAre("List is NULL."));
}

TEST_F(TlvTest, LargestMessageRoundTripsAndOneByteMoreIsRefused)
{
    // Header 8, nameLen 4, "v\0" 2, valueLen 4: the value may fill the rest.
    const uint32_t fits = kTlvMaxMessageLength - 18;
    // One byte longer than fits, so the same block serves both the accepted and the refused case.
    std::vector<uint8_t> value(fits + 1, 0xA5);
    TlvNode *one = InitTlvBaseList();
    ASSERT_EQ(SetData2Tlv(value.data(), fits, "v", one), kTlvOk);
    const std::vector<uint8_t> msg = Serialize(one);
    FreeList(&one);
    // The 18 bytes around the value bring the total to exactly the limit, and the parser must
    // accept that length too.
    ASSERT_EQ(msg.size(), kTlvMaxMessageLength);
    ASSERT_EQ(TlvDeserialization(msg.data(), static_cast<uint32_t>(msg.size()), &parsed_), kTlvOk);
    uint8_t *back = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(GetDataAndLenFromTlv(&back, &len, "v", parsed_), kTlvOk);
    EXPECT_EQ(len, fits);
    EXPECT_EQ(std::memcmp(back, value.data(), fits), 0);
    std::free(back);

    TlvNode *over = InitTlvBaseList();
    // The setter looks at the value alone and takes it; the limit on the whole message is applied
    // only when the list is serialised.
    ASSERT_EQ(SetData2Tlv(value.data(), fits + 1, "w", over), kTlvOk);
    // Drops anything logged up to here, so that the match below sees the message of the refused
    // call only.
    log_.Clear();
    uint8_t *buf = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(TlvSerialization(&buf, 1, &size, over), kTlvInvalidArgument);
    EXPECT_EQ(buf, nullptr);
    EXPECT_THAT(Messages(), ElementsAre("Get buffer size failed."));
    FreeList(&over);
}

// ---- Setters and getters ----

TEST_F(TlvTest, NameLengthIsCheckedByEveryOperationThatTakesOne)
{
    const std::string n128(128, 'n');
    const std::string n129(129, 'n');
    const struct {
        const char *label;
        const char *name;
        int32_t rc;
        const char *message;
    } cases[] = {
        {"null", nullptr, kTlvInvalidArgument, "Data name is NULL."},
        {"empty", "", kTlvInvalidArgument, "The length of name is invalid."},
        {"128", n128.c_str(), kTlvOk, nullptr},
        {"129", n129.c_str(), kTlvInvalidArgument, "The length of name is invalid."},
    };
    // Each refused name logs its message twice, once from the setter and once from the getter. The
    // row with rc kTlvOk has no message and checks the value read back instead.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        log_.Clear();
        EXPECT_EQ(SetInt2Tlv(9, c.name, list_), c.rc);
        int32_t got = 0;
        EXPECT_EQ(GetIntFromTlv(&got, c.name, list_), c.rc);
        if (c.message != nullptr) {
            EXPECT_THAT(Messages(), ElementsAre(c.message, c.message));
        } else {
            EXPECT_EQ(got, 9);
        }
    }
    // The 128-character name also survives the wire.
    const auto msg = Serialize(list_);
    ASSERT_EQ(TlvDeserialization(msg.data(), static_cast<uint32_t>(msg.size()), &parsed_), kTlvOk);
    // Exactly one name comes back, which also shows that the refused names left no entry in list_.
    EXPECT_THAT(Names(parsed_), ElementsAre(n128));
}

TEST_F(TlvTest, SettingAPresentNameGives59AndKeepsTheOldValue)
{
    ASSERT_EQ(SetInt2Tlv(1, "k", list_), kTlvOk);
    // The repeated name is refused before anything changes: the value stays 1 and the list still
    // holds a single entry.
    EXPECT_EQ(SetInt2Tlv(2, "k", list_), kTlvNameRepeated);
    EXPECT_THAT(Messages(), ElementsAre("Data repeated."));
    int32_t got = 0;
    EXPECT_EQ(GetIntFromTlv(&got, "k", list_), kTlvOk);
    EXPECT_EQ(got, 1);
    EXPECT_THAT(Names(list_), ElementsAre("k"));
    // Names are case-sensitive: "K" is a different entry.
    EXPECT_EQ(SetInt2Tlv(3, "K", list_), kTlvOk);
}

TEST_F(TlvTest, SetDataRefusesBadValuesAndLists)
{
    const uint8_t byte = 1;
    // Each row has one bad argument and the rest valid, so exactly one message is expected. In the
    // row over 12 MiB only a single byte lies behind the pointer, so the length must be refused
    // before any copying starts.
    const struct {
        const char *label;
        const uint8_t *value;
        uint32_t len;
        TlvNode *list;
        const char *message;
    } cases[] = {
        {"null value", nullptr, 1, list_, "Value is null or valueLen is invalid."},
        {"zero length", &byte, 0, list_, "Value is null or valueLen is invalid."},
        {"over 12 MiB", &byte, kTlvMaxValueLength + 1, list_, "Value is null or valueLen is invalid."},
        {"null list", &byte, 1, nullptr, "List is NULL."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        log_.Clear();
        EXPECT_EQ(SetData2Tlv(c.value, c.len, "k", c.list), kTlvInvalidArgument);
        EXPECT_THAT(Messages(), ElementsAre(c.message));
    }
    // None of the refused calls may leave a half-built entry behind.
    EXPECT_EQ(list_->next, nullptr);

    // A value of exactly the maximum length is still accepted; the row above with one byte more
    // was not.
    std::vector<uint8_t> big(kTlvMaxValueLength, 7);
    EXPECT_EQ(SetData2Tlv(big.data(), kTlvMaxValueLength, "big", list_), kTlvOk);
}

TEST_F(TlvTest, TypedGetterCopiesAtMostItsSize)
{
    ASSERT_EQ(SetLong2Tlv(1, "long", list_), kTlvOk);
    ASSERT_EQ(SetShort2Tlv(0x0102, "short", list_), kTlvOk);

    // A recognisable pattern, so that bytes written by a getter can be told from bytes it left
    // alone.
    int32_t got = 0x7F7F7F7F;
    // The stored value has eight bytes and the int only four. It is refused as a whole, not cut
    // off, so the pattern is still complete afterwards.
    EXPECT_EQ(GetIntFromTlv(&got, "long", list_), kTlvCopyFailed);
    EXPECT_EQ(got, 0x7F7F7F7F);
    EXPECT_THAT(Messages(), ElementsAre("Failed to copy the long value."));

    // A shorter value is accepted. On a little-endian host 0x0102 is stored as 02 01 and covers
    // the two low bytes of the pattern.
    EXPECT_EQ(GetIntFromTlv(&got, "short", list_), kTlvOk);
    EXPECT_EQ(got, 0x7F7F0102);  // two bytes filled, the other two as they were
}

TEST_F(TlvTest, GettersReportMissingArgumentsAndEntries)
{
    ASSERT_EQ(SetInt2Tlv(1, "k", list_), kTlvOk);
    TlvNode *empty = InitTlvBaseList();
    uint8_t held = 0;
    // Gives the getter a *value that is already set. It points at a local byte, so the test would
    // notice nothing to free if the call is refused as expected.
    uint8_t *notNull = &held;
    uint8_t *value = nullptr;
    uint32_t len = 0;
    int32_t out = 0;

    // A base node without entries is reported just like a null list, so "list empty" and "list
    // null" share their message. Only a list with at least one entry can lead to kTlvNotFound.
    const struct {
        const char *label;
        uint8_t **value;
        uint32_t *len;
        const char *name;
        const TlvNode *list;
        int32_t rc;
        const char *message;
    } cases[] = {
        {"value address null", nullptr, &len, "k", list_, kTlvInvalidArgument, "The value should not be NULL."},
        {"*value not null", &notNull, &len, "k", list_, kTlvInvalidArgument, "The *value should be NULL."},
        {"list null", &value, &len, "k", nullptr, kTlvInvalidArgument, "List is NULL."},
        {"list empty", &value, &len, "k", empty, kTlvInvalidArgument, "List is NULL."},
        {"valueLen null", &value, nullptr, "k", list_, kTlvInvalidArgument, "Value is NULL."},
        {"absent", &value, &len, "nope", list_, kTlvNotFound, "The data (nope) is not exist in this list"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        log_.Clear();
        EXPECT_EQ(GetDataAndLenFromTlv(c.value, c.len, c.name, c.list), c.rc);
        EXPECT_THAT(Messages(), ElementsAre(c.message));
        // Holds for each row, because a refused call must not leave the caller with a pointer to
        // free.
        EXPECT_EQ(value, nullptr);
    }

    // The typed getter has its own message for a null output, but reports list and name problems
    // with the same texts as the getter above.
    const struct {
        const char *label;
        int32_t *out;
        const char *name;
        const TlvNode *list;
        int32_t rc;
        const char *message;
    } typed[] = {
        {"out null", nullptr, "k", list_, kTlvInvalidArgument, "Data value is NULL."},
        {"list null", &out, "k", nullptr, kTlvInvalidArgument, "List is NULL."},
        {"list empty", &out, "k", empty, kTlvInvalidArgument, "List is NULL."},
        {"absent", &out, "nope", list_, kTlvNotFound, "The data (nope) is not exist in this list"},
    };
    for (const auto &c : typed) {
        SCOPED_TRACE(c.label);
        log_.Clear();
        EXPECT_EQ(GetIntFromTlv(c.out, c.name, c.list), c.rc);
        EXPECT_THAT(Messages(), ElementsAre(c.message));
    }
    FreeList(&empty);
}

TEST_F(TlvTest, HandedOutValueIsAnIndependentCopy)
{
    const uint8_t data[] = {1, 2, 3};
    ASSERT_EQ(SetData2Tlv(data, sizeof(data), "blob", list_), kTlvOk);
    uint8_t *value = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(GetDataAndLenFromTlv(&value, &len, "blob", list_), kTlvOk);
    ASSERT_EQ(len, 3u);
    // Changes only the handed-out bytes; the second read below must still find 1 in the list.
    value[0] = 9;
    std::free(value);
    // Freeing does not clear the pointer, and the getter refuses a *value that is not null.
    value = nullptr;
    ASSERT_EQ(GetDataAndLenFromTlv(&value, &len, "blob", list_), kTlvOk);
    EXPECT_EQ(value[0], 1);
    std::free(value);
}

// ---- Serialisation: argument checks and failures ----

TEST_F(TlvTest, SerialisationChecksItsArgumentsInOrder)
{
    ASSERT_EQ(SetInt2Tlv(1, "k", list_), kTlvOk);
    uint8_t held = 0;
    uint8_t *notNull = &held;
    uint8_t *buf = nullptr;
    uint32_t size = 0;
    // Each row spoils one argument and keeps the others valid, so the message names that argument
    // alone.
    const struct {
        const char *label;
        uint8_t **out;
        uint32_t tag;
        uint32_t *size;
        const TlvNode *list;
        const char *message;
    } cases[] = {
        {"outBuffer null", nullptr, 1, &size, list_, "The outBuffer should not be null."},
        {"*outBuffer set", &notNull, 1, &size, list_, "The *outBuffer should be null."},
        {"tag 59", &buf, 59, &size, list_, "The tag of tlv is invalid."},
        {"outSize null", &buf, 1, nullptr, list_, "The size should not be null."},
        {"list null", &buf, 1, &size, nullptr, "List is NULL."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        log_.Clear();
        EXPECT_EQ(TlvSerialization(c.out, c.tag, c.size, c.list), kTlvInvalidArgument);
        EXPECT_THAT(Messages(), ElementsAre(c.message));
        EXPECT_EQ(buf, nullptr);
    }
    // Tag 58 is the highest accepted value, next to the refused 59 in the table. buf can be used
    // here because the refused calls left it null.
    ASSERT_EQ(TlvSerialization(&buf, 58, &size, list_), kTlvOk);
    EXPECT_EQ(GetTagFromBuf(buf, size), 58u);
    std::free(buf);
}

TEST_F(TlvTest, SerialisationOfAnInconsistentNodeFailsCleanly)
{
    // A node with a length but no name block: the bounded copy refuses it.
    TlvNode *node = static_cast<TlvNode *>(std::calloc(1, sizeof(TlvNode)));
    // calloc left name null, so the node claims three name bytes that are not there. Node and
    // value are heap blocks because TearDown passes the whole list to FreeList.
    node->nameLen = 3;
    node->valueLen = 1;
    node->value = static_cast<uint8_t *>(std::calloc(1, 1));
    list_->next = node;

    uint8_t *buf = nullptr;
    uint32_t size = 0;
    // The failure passes through three levels, each adding its message from the innermost
    // outwards, and no buffer reaches the caller.
    EXPECT_EQ(TlvSerialization(&buf, 1, &size, list_), kTlvCopyFailed);
    EXPECT_EQ(buf, nullptr);
    EXPECT_THAT(Messages(),
                ElementsAre("Failed to copy the name.", "Set tlvNode to buffer failed.", "serial tlv data failed."));
}

TEST_F(TlvTest, SizesNearTheLimitsDoNotWrap)
{
    // Nodes that only claim 12 MiB values: the size is computed from the
    // length fields alone, so no value memory is needed.
    std::vector<TlvNode> fake(400);
    for (size_t i = 0; i < fake.size(); ++i) {
        fake[i].nameLen = 2;
        fake[i].valueLen = kTlvMaxValueLength;
        // Links the array elements into a chain and ends it at the last one.
        fake[i].next = i + 1 < fake.size() ? &fake[i + 1] : nullptr;
    }
    // The head and its nodes are not heap blocks, so they are kept out of list_ and must never
    // reach FreeList.
    TlvNode head{};
    head.next = fake.data();

    uint32_t size = 1234;
    // Each entry counts 8 + 2 + 12582912 bytes; 400 of them make 5033168800, more than 32 bits can
    // hold. The call reports an error instead of a wrapped sum and leaves size at 1234.
    EXPECT_EQ(GetSerializationSize(&head, &size), kTlvBufferLengthInvalid);
    EXPECT_EQ(size, 1234u);

    // 341 such entries sum to just below 2^32 and are still reported...
    fake[340].next = nullptr;
    EXPECT_EQ(GetSerializationSize(&head, &size), kTlvOk);
    // 8 + 341 * 12582922 = 4290776410, still under 4294967296; one entry more would pass it.
    EXPECT_EQ(size, 8u + 341u * (8u + 2u + kTlvMaxValueLength));
    // ...but are far too large to serialise.
    log_.Clear();
    uint8_t *buf = nullptr;
    // The nodes have neither names nor values, so the refusal has to come from the computed size
    // before any node is copied.
    EXPECT_EQ(TlvSerialization(&buf, 1, &size, &head), kTlvInvalidArgument);
    EXPECT_THAT(Messages(), ElementsAre("Get buffer size failed."));

    log_.Clear();
    EXPECT_EQ(GetSerializationSize(nullptr, &size), kTlvInvalidArgument);
    EXPECT_EQ(GetSerializationSize(&head, nullptr), kTlvInvalidArgument);
    EXPECT_THAT(Messages(), ElementsAre("The tlv list is null.", "The bufLen is null."));
}

TEST_F(TlvTest, GetTagNeedsFourBytes)
{
    // The low byte comes first on a little-endian host, so 0x2A followed by zeros reads as 42.
    const uint8_t buf[4] = {0x2A, 0, 0, 0};
    EXPECT_EQ(GetTagFromBuf(buf, 4), 42u);
    // The function returns the tag itself and has no separate status, so 111 is what a short or
    // null buffer gives.
    EXPECT_EQ(GetTagFromBuf(buf, 3), 111u);
    EXPECT_EQ(GetTagFromBuf(nullptr, 4), 111u);
    EXPECT_THAT(Messages(), ElementsAre("Get buffer is NULL or length is too short.",
                                        "Get buffer is NULL or length is too short."));
}

// ---- Parsing received messages: every error path ----

TEST_F(TlvTest, MalformedMessagesAreRefusedAndLeaveNoList)
{
    const auto good = Wire().Entry("a", Le32(1));
    // A valid first entry, then the broken part.
    auto after = [&](const Wire &tail) {
        // Joins both parts before the header is made, so the length field covers them correctly
        // and only the tail is at fault.
        Wire w;
        w.Raw(good.Bytes().data(), good.Bytes().size()).Raw(tail.Bytes().data(), tail.Bytes().size());
        return w.Message();
    };
    // Message() gives each row a correct length field, so the header check passes and the refusal
    // comes from the entries. For example, a name length of 9 with four bytes left runs past the
    // end. The columns first and second hold the inner messages; the closing one is the same for
    // each row.
    const struct {
        const char *label;
        std::vector<uint8_t> msg;
        const char *first;
        const char *second;
    } cases[] = {
        {"two bytes where nameLen belongs", Wire().Raw("ab", 2).Message(),
         "There is an error in message about nameLen.", "Failed to get the tlv name or nameLen."},
        {"nameLen 0", Wire().U32(0).Raw("xxxxxxxx", 8).Message(), "There is a invalid nameLen.",
         "Failed to get the tlv name or nameLen."},
        {"nameLen past the end", Wire().U32(9).Raw("abc", 4).Message(), "There is a invalid nameLen.",
         "Failed to get the tlv name or nameLen."},
        {"nameLen 0xFFFFFFFF", Wire().U32(0xFFFFFFFFu).Raw("abc", 4).Message(), "There is a invalid nameLen.",
         "Failed to get the tlv name or nameLen."},
        {"name without NUL", Wire().U32(3).Raw("abc", 3).U32(1).Raw("v", 1).Message(),
         "The tlv name is not NUL-terminated.", "Failed to get the tlv name or nameLen."},
        {"no room for valueLen", Wire().U32(2).Raw("a", 2).Raw("ab", 2).Message(),
         "There is a error in message about valueLen.", "Failed to get the tlv info."},
        {"valueLen 0", Wire().U32(2).Raw("a", 2).U32(0).Raw("zz", 2).Message(), "There is a invalid valueLen.",
         "Failed to get the tlv info."},
        {"value truncated", Wire().U32(2).Raw("a", 2).U32(5).Raw("zz", 2).Message(), "There is a invalid valueLen.",
         "Failed to get the tlv info."},
        {"second entry truncated", after(Wire().U32(2).Raw("b", 2).U32(4).Raw("z", 1)), "There is a invalid valueLen.",
         "Failed to get the tlv info."},
        {"trailing bytes after an entry", after(Wire().Raw("q", 1)), "There is an error in message about nameLen.",
         "Failed to get the tlv name or nameLen."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        log_.Clear();
        TlvNode *out = nullptr;
        EXPECT_EQ(TlvDeserialization(c.msg.data(), static_cast<uint32_t>(c.msg.size()), &out), kTlvMalformed);
        // In the last two rows a valid entry was read before the error, and even then no partial
        // list is handed out.
        EXPECT_EQ(out, nullptr);
        EXPECT_THAT(Messages(), ElementsAre(c.first, c.second, "Failed to get the tlv."));
    }
}

TEST_F(TlvTest, MessageLengthIsCheckedBeforeTheListPointer)
{
    std::vector<uint8_t> msg = Wire().Entry("id", Le32(5)).Message();  // 23 bytes
    // Byte 4 is the low byte of the length field on a little-endian host.
    msg[4] = 16;                                                       // disagrees with 15
    msg.push_back(0);                                                  // the 24-byte cases: there the field 16 agrees
    std::vector<uint8_t> over(kTlvMaxMessageLength + 1);
    TlvNode *head = nullptr;
    TlvNode held{};
    TlvNode *notNull = &held;

    // Two rows have a bad length or a null head address in different mixes: with 23 bytes and a
    // null address the length error wins, while with 24 bytes the length agrees and the null
    // address is reported.
    const struct {
        const char *label;
        const uint8_t *buf;
        uint32_t len;
        TlvNode **head;
        int32_t rc;
        std::string message;
    } cases[] = {
        {"buffer null", nullptr, 8, &head, kTlvInvalidArgument, "InBuffer is NULL."},
        {"7 bytes", msg.data(), 7, &head, kTlvBufferLengthInvalid, "InBufLen is invalid."},
        {"over 12 MiB", over.data(), kTlvMaxMessageLength + 1, &head, kTlvBufferLengthInvalid, "InBufLen is invalid."},
        {"length field mismatch", msg.data(), 23, &head, kTlvBufferLengthInvalid,
         "The inBufferLen is invalid: inBufLen = 23, valueLen = 16"},
        {"mismatch beats null head address", msg.data(), 23, nullptr, kTlvBufferLengthInvalid,
         "The inBufferLen is invalid: inBufLen = 23, valueLen = 16"},
        {"head address null", msg.data(), 24, nullptr, kTlvInvalidArgument, "The tlvBaseList is NULL."},
        {"*head not null", msg.data(), 24, &notNull, kTlvInvalidArgument, "The *tlvBaseList is not NULL."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        log_.Clear();
        EXPECT_EQ(TlvDeserialization(c.buf, c.len, c.head), c.rc);
        EXPECT_THAT(Messages(), ElementsAre(c.message));
        EXPECT_EQ(head, nullptr);
        // A head pointer that was already set must come back unchanged, neither replaced nor
        // cleared.
        EXPECT_EQ(notNull, &held);
    }
}

TEST_F(TlvTest, LookupsNeverReadAStoredNamePastItsLength)
{
    // A node as a hand-made list might hold it: three name bytes, no NUL.
    // Run under the address sanitizer, a read of a fourth byte is caught.
    auto *node = static_cast<TlvNode *>(std::calloc(1, sizeof(TlvNode)));
    // The length is 3 with no room for a NUL, unlike names stored by the setters, so a string
    // function run on this name would read past the block.
    node->nameLen = 3;
    node->name = static_cast<char *>(std::malloc(3));
    std::memcpy(node->name, "abc", 3);
    node->valueLen = 4;
    node->value = static_cast<uint8_t *>(std::calloc(4, 1));
    list_->next = node;

    // Starts at 1 so that the zero value stored above is seen to arrive.
    int32_t got = 1;
    // The first three characters agree, yet the lengths differ; "ab" below is the opposite case.
    // Only a name of the same length and content matches.
    EXPECT_EQ(GetIntFromTlv(&got, "abcd", list_), kTlvNotFound);
    EXPECT_EQ(GetIntFromTlv(&got, "ab", list_), kTlvNotFound);
    EXPECT_EQ(GetIntFromTlv(&got, "abc", list_), kTlvOk);
    EXPECT_EQ(got, 0);
}

// ---- Release ----

TEST_F(TlvTest, FreeListReleasesAndClearsThePointer)
{
    ASSERT_EQ(SetInt2Tlv(1, "k", list_), kTlvOk);
    FreeList(&list_);
    EXPECT_EQ(list_, nullptr);
    // Releasing an existing list is silent, so both records counted below come from the two null
    // calls.
    EXPECT_TRUE(log_.Records().empty());

    // A null list is only worth an info message, while a null address of the list pointer is
    // logged as an error.
    FreeList(&list_);
    FreeList(nullptr);
    ASSERT_EQ(log_.Records().size(), 2u);
    EXPECT_EQ(log_.Records()[0].level, KESTREL_LOG_INFO);
    EXPECT_EQ(log_.Records()[0].text, "List is NULL.");
    EXPECT_EQ(log_.Records()[1].level, KESTREL_LOG_ERROR);
    EXPECT_EQ(log_.Records()[1].text, "The tlvBaseList is NULL.");
}

}  // namespace
