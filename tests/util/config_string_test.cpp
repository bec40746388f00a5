/*
 * Pins down the exact results of small C-style helpers that read configuration values, check
 * addresses and paths, convert hex text and split strings. Most tests run a table of inputs
 * through one function in a loop, with SCOPED_TRACE naming the row that fails. Return codes and
 * log messages are both compared, so a fresh LogCapture is made for a row wherever messages
 * matter. Configuration input goes through real files in a temporary directory. Buffers that the
 * helpers allocate belong to the test, which must release them before it reuses the pointer.
 */
#include "kestrel/util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util_test_support.h"

namespace {

using kestrel_test::LogCapture;
using kestrel_test::TempDir;

// Opens a configuration file with the given content for reading.
class ConfigFile {
public:
    // The path returned by write is a temporary that lives until fopen has returned, so its
    // c_str() is valid for the call. fp_ stays null if the file cannot be opened.
    ConfigFile(const TempDir &dir, const std::string &content)
        : fp_(std::fopen(dir.write("conf", content).c_str(), "r"))
    {
    }
    ~ConfigFile()
    {
        // fclose must not be given a null pointer, which is what a failed open leaves behind.
        if (fp_ != nullptr) {
            std::fclose(fp_);
        }
    }
    // A copy would hold the same FILE pointer, and the second destructor would close it again.
    ConfigFile(const ConfigFile &) = delete;
    ConfigFile &operator=(const ConfigFile &) = delete;
    FILE *get() const { return fp_; }

private:
    FILE *fp_;
};

TEST(ConfigGetString, FileFormatCorners)
{
    // Built with append: gcc 12 warns falsely on literal + string here.
    const std::string longComment = std::string("#").append(4095, 'x').append("k=bad\n");
    // The key line has 2 + 4093 = 4095 characters before its newline and is still read whole. One
    // more character, as in tooLongLine, and the search ends with 1000.
    const std::string longestLine = std::string("[S]\nk=").append(4093, 'v').append("\n");
    const std::string tooLongLine = std::string("[S]\nk=").append(4094, 'v').append("\n");
    struct Case {
        const char *name;
        std::string content;
        const char *section;
        const char *key;
        // Counts the terminating NUL: "abcd" fits in 5 bytes and is refused with 73 in 4.
        int outSize;
        // In this table 0 means found, 1 that the key is absent or its value empty, 73 that the
        // value does not fit, 1000 that a line is too long or the search ran into a last line
        // without newline, and 1001 that another section began before the key turned up.
        int32_t rc;
        const char *value;
    };
    const Case cases[] = {
        {"blanks around =", "[S]\nk = v\n", "S", "k", 64, 0, "v"},
        {"no blanks", "[S]\nk=v\n", "S", "k", 64, 0, "v"},
        {"blank before key is part of it", "[S]\n k=v\n", "S", "k", 64, 1, ""},
        {"trailing blank, tab, CR stay", "[S]\nk = v \t\r\n", "S", "k", 64, 0, "v \t\r"},
        {"value holding =", "[S]\nk=a=b\n", "S", "k", 64, 0, "a=b"},
        {"empty value", "[S]\nk =\n", "S", "k", 64, 1, ""},
        {"blank-only value", "[S]\nk =   \n", "S", "k", 64, 1, ""},
        {"absent key, file ends in section", "[S]\na=1\n", "S", "k", 64, 1, ""},
        {"last line without newline, key earlier", "[S]\nk=v\nz=1", "S", "k", 64, 0, "v"},
        {"key on last line without newline", "[S]\na=1\nk=v", "S", "k", 64, 1000, ""},
        {"absent key, last line without newline", "[S]\na=1\nz=2", "S", "k", 64, 1000, ""},
        {"one-character last line is skipped", "[S]\na=1\nx", "S", "k", 64, 1, ""},
        {"another section follows", "[S]\na=1\n[T]\nk=v\n", "S", "k", 64, 1001, ""},
        {"other section first", "[T]\nk=x\n[S]\nk=v\n", "S", "k", 64, 0, "v"},
        {"key line before any section", "k=x\n[S]\nk=v\n", "S", "k", 64, 0, "v"},
        {"comments and empty lines", "# c\n\n[S]\n#k=x\n\nk=v\n", "S", "k", 64, 0, "v"},
        {"text after ] ignored", "[S] note\nk=v\n", "S", "k", 64, 0, "v"},
        {"longer section name", "[SS]\nk=v\n", "S", "k", 64, 1, ""},
        {"[ without ] is the empty name", "[S\nk=v\n", "", "k", 64, 0, "v"},
        {"[ without ] is not S", "[S\nk=v\n", "S", "k", 64, 1, ""},
        {"first match wins", "[S]\nk=1\nk=2\n", "S", "k", 64, 0, "1"},
        {"case-sensitive", "[S]\nK=1\n", "S", "k", 64, 1, ""},
        {"exact fit with NUL", "[S]\nk=abcd\n", "S", "k", 5, 0, "abcd"},
        {"no room for NUL", "[S]\nk=abcd\n", "S", "k", 4, 73, ""},
        {"longest line", longestLine, "S", "k", 8192, 0, nullptr},
        {"line one too long", tooLongLine, "S", "k", 8192, 1000, ""},
        {"over-long comment's tail is no line", "[S]\n" + longComment + "k=v\n", "S", "k", 64, 1000, ""},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ConfigFile f(dir, c.content);
        ASSERT_NE(f.get(), nullptr);
        // Filled with '#', so a buffer the call left untouched cannot pass for the expected value.
        std::vector<char> out(static_cast<size_t>(c.outSize), '#');
        EXPECT_EQ(ConfigGetString(c.section, c.key, f.get(), out.data(), c.outSize), c.rc);
        // The text is compared only on success. The longest line has a null value here and is
        // judged by its code alone.
        if (c.rc == 0 && c.value != nullptr) {
            EXPECT_STREQ(out.data(), c.value);
        }
    }
}

TEST(ConfigGetString, SearchesFromTheStartEveryTime)
{
    TempDir dir;
    // The loop asks for the second key first. After that read the file position lies behind
    // MaxLogFileNum, so the next call finds it only by starting over; the second round repeats
    // this from the end of the first.
    ConfigFile f(dir, "[PLOVER_LOG]\nMaxLogFileNum = 12\nMaxLogSize = 100\n");
    char out[16];
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ConfigGetString("PLOVER_LOG", "MaxLogSize", f.get(), out, sizeof out), 0);
        EXPECT_STREQ(out, "100");
        EXPECT_EQ(ConfigGetString("PLOVER_LOG", "MaxLogFileNum", f.get(), out, sizeof out), 0);
        EXPECT_STREQ(out, "12");
    }
    EXPECT_EQ(ConfigGetString(nullptr, "k", f.get(), out, sizeof out), KESTREL_UTIL_ERR_INVALID);
    EXPECT_EQ(ConfigGetString("S", "k", nullptr, out, sizeof out), KESTREL_UTIL_ERR_INVALID);
    EXPECT_EQ(ConfigGetString("S", "k", f.get(), out, 0), KESTREL_UTIL_ERR_INVALID);
}

TEST(ConfigGetInteger, BasesTruncationAndLimits)
{
    struct Case {
        std::string value;
        int32_t rc;
        int32_t want;
    };
    // The prefix chooses the base, so 010 is octal 8, and conversion stops at the first character
    // that does not fit, as in 12abc. Wider values keep their low 32 bits: 4294967298 is 2^32 + 2
    // and gives 2. A value of 255 digits is still accepted, one of 256 is not.
    const Case cases[] = {
        {"12", 0, 12},
        {"0x1F", 0, 31},
        {"0X1f", 0, 31},
        {"010", 0, 8},
        {"12abc", 0, 12},
        {"4294967295", 0, -1},
        {"4294967298", 0, 2},
        {std::string(255, '1'), 0, -1},  // saturated by the conversion, cut to 32 bits
        {std::string(256, '1'), 73, 77},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        ConfigFile f(dir, "[S]\nn = " + c.value + "\n");
        // A start value that the successful rows do not produce, so the refused row shows that v
        // was left alone.
        int32_t v = 77;
        EXPECT_EQ(ConfigGetInteger("S", "n", f.get(), &v), c.rc);
        EXPECT_EQ(v, c.want);
    }
    ConfigFile f(dir, "[S]\n");
    int32_t v = 5;
    EXPECT_EQ(ConfigGetInteger("S", "n", f.get(), &v), 1);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(ConfigGetInteger("S", "n", f.get(), nullptr), KESTREL_UTIL_ERR_INVALID);
}

TEST(Addresses, AvailableAndCfsAddresses)
{
    struct Case {
        const char *ip;
        bool available;
        bool cfs;
    };
    const Case cases[] = {
        {"1.0.0.0", true, false},
        {"223.255.255.255", true, false},
        {"0.1.1.1", false, false},
        {"224.0.0.1", false, false},
        {"10.256.0.1", false, false},
        {"10.0.0.-1", false, false},
        {"10.0.0", false, false},
        {"10.0.0.1", true, false},
        {"10.0.0.1junk", true, false},  // text after the fourth number is not examined
        {"127.0.0.1", true, true},
        {"127.0.0.2", true, false},
        {"172.0.0.0", true, true},
        {"172.255.255.255", true, true},
        {"172.16.0.256", false, false},
        {"171.0.0.1", true, false},
        {"a.b.c.d", false, false},
        {"", false, false},
        // Numbers beyond 32 bits must not wrap into range.
        {"4294967297.1.1.1", false, false},
        {"172.4294967296.0.0", false, false},
        {"1.4294967296.0.0", false, false},
        {"172.0.0.4294967551", false, false},
        {"18446744073709551617.0.0.1", false, false},
        {"172.0.0.000000000000000000001", true, true},
        {"+10.0.0.1", true, false},  // a sign as %d takes it
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ip);
        EXPECT_EQ(CheckAvailableIpAddr(c.ip), c.available);
        EXPECT_EQ(CheckCfsAvailableIpAddr(c.ip), c.cfs);
    }
    EXPECT_FALSE(CheckAvailableIpAddr(nullptr));
    EXPECT_FALSE(CheckCfsAvailableIpAddr(nullptr));
}

TEST(Addresses, ReceiveFrequency)
{
    struct Case {
        int32_t freq;
        bool ok;
    };
    // Both ends of the accepted range are covered: 1 and 60 pass, while 0 and 61 fail. The message
    // must appear on refusal and be absent otherwise.
    for (const Case c : {Case{0, false}, Case{-1, false}, Case{1, true}, Case{60, true}, Case{61, false}}) {
        SCOPED_TRACE(c.freq);
        LogCapture log;
        EXPECT_EQ(CheckReceiveFrequency(c.freq, 60), c.ok);
        EXPECT_EQ(log.Has("The receiveFrequency does not meet requirements from 0 to 60."), !c.ok);
    }
}

TEST(PathsCompare, SameFileThroughDifferentSpellings)
{
    TempDir dir;
    const std::string f = dir.write("f", "x");
    const std::string g = dir.write("g", "y");
    dir.symlink(f, "lf");
    struct Case {
        std::string a;
        std::string b;
        bool same;
    };
    // Spelling does not matter once a path resolves: the "./" form and the symbolic link both lead
    // to f. Equal content is not what is compared, only the location.
    const Case cases[] = {
        {f, dir / "./f", true},
        {f, dir / "lf", true},
        {f, g, false},
        {dir / "none", dir / "none", true},  // unresolved paths compare as given
        {dir / "none", f, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.a + " vs " + c.b);
        LogCapture log;
        EXPECT_EQ(IsTwoFilePathSame(c.a.c_str(), c.b.c_str()), c.same);
        EXPECT_EQ(log.Has("The two paths represent the same file."), c.same);
    }
    LogCapture log;
    (void)IsTwoFilePathSame((dir / "none").c_str(), f.c_str());
    EXPECT_TRUE(log.Has("Perform realpath for a path that does not exist."));
    EXPECT_FALSE(IsTwoFilePathSame(nullptr, f.c_str()));
}

TEST(Hex, KnownAnswerAndRoundTripOfEveryByte)
{
    const uint8_t bytes[] = {0x00, 0xAB, 0xFF};
    char *hex = nullptr;
    ASSERT_EQ(Byte2Hex(bytes, 3, &hex), 0);
    EXPECT_STREQ(hex, "00abff");
    // Has to leave hex null, because Byte2Hex refuses a pointer that is already set and hex is
    // used again below.
    FreePtr(reinterpret_cast<void **>(&hex));

    uint8_t all[256];
    for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<uint8_t>(i);
    }
    ASSERT_EQ(Byte2Hex(all, 256, &hex), 0);
    ByteBuf back{};
    ASSERT_EQ(Hex2Byte(hex, &back), 0);
    // An ASSERT, because the memcmp after it reads 256 bytes from the result.
    ASSERT_EQ(back.len, 256u);
    EXPECT_EQ(std::memcmp(back.data, all, 256), 0);
    FreeBytes(&back);
    FreePtr(reinterpret_cast<void **>(&hex));

    // Input digits may be upper or lower case, whereas Byte2Hex writes lower case. The buffer is
    // reused, so FreeBytes must have emptied it first.
    ASSERT_EQ(Hex2Byte("AbCd", &back), 0);
    EXPECT_EQ(back.data[0], 0xAB);
    EXPECT_EQ(back.data[1], 0xCD);
    FreeBytes(&back);
}

TEST(Hex, Byte2HexRefusals)
{
    const uint8_t b[] = {1};
    char held[] = "x";
    struct Case {
        const char *name;
        const uint8_t *bytes;
        uint32_t len;
        bool nullOut;
        bool heldOut;
        int32_t rc;
        const char *message;
    };
    // Two characters per byte make 0x80000000 bytes need 2^32 characters, which a 32-bit length
    // cannot hold. b has a single element, so this row must be refused before any byte is read.
    const Case cases[] = {
        {"null bytes", nullptr, 1, false, false, 111, "Byte to hex error: input byte is invalid."},
        {"zero length", b, 0, false, false, 111, "Byte to hex error: input byte is invalid."},
        {"length whose text would not fit 32 bits", b, 0x80000000u, false, false, 111,
         "Byte to hex error: input byte is invalid."},
        {"null text address", b, 1, true, false, 71, "Byte to hex error: failed to allocate memory."},
        {"text pointer already set", b, 1, false, true, 71, "Byte to hex error: failed to allocate memory."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        char *hex = c.heldOut ? held : nullptr;
        EXPECT_EQ(Byte2Hex(c.bytes, c.len, c.nullOut ? nullptr : &hex), c.rc);
        EXPECT_TRUE(log.Has(c.message));
        // A refused text pointer is refused by the allocator, which says so first.
        EXPECT_EQ(log.Has("MemAlloc error: invalid param.\n"), c.rc == 71);
        // A refusal must neither set a null pointer nor replace one that was set; held is a local
        // array that the function does not own.
        EXPECT_EQ(hex, c.heldOut ? held : nullptr);
    }
}

TEST(Hex, Hex2ByteRefusalsLeaveTheBufferEmpty)
{
    struct Case {
        const char *hex;
        int32_t rc;
        const char *message;
    };
    // An empty text or an odd length is refused with 111 before conversion, and characters that
    // are not hex digits give 75. In "00zz" the first pair is good, so the failure comes after
    // conversion has begun and the buffer must still end up empty.
    const Case cases[] = {
        {nullptr, 111, "Invalid param: hex is null."},
        {"", 111, "Hex to byte error: invalid param"},
        {"0", 111, "Hex to byte error: invalid param"},
        {"abc", 111, "Hex to byte error: invalid param"},
        {"zz", 75, "Sscanf error."},
        {"00zz", 75, "Sscanf error."},
        {" a", 75, "Sscanf error."},  // a scan would skip the blank and read into the next pair
        {"-1", 75, "Sscanf error."},
        {"+f", 75, "Sscanf error."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex == nullptr ? "null" : c.hex);
        LogCapture log;
        ByteBuf out{};
        EXPECT_EQ(Hex2Byte(c.hex, &out), c.rc);
        EXPECT_TRUE(log.Has(c.message));
        EXPECT_EQ(out.data, nullptr);
        EXPECT_EQ(out.len, 0u);
    }
    LogCapture log;
    uint8_t keep = 0;
    // A buffer already in use is refused with 71 and keeps its pointer, so the data it refers to
    // is not lost.
    ByteBuf used{&keep, 1};
    EXPECT_EQ(Hex2Byte("00", &used), 71);
    EXPECT_TRUE(log.Has("Failed to allocate memory for dest."));
    EXPECT_EQ(used.data, &keep);
}

TEST(SplitStr, PiecesAndFailures)
{
    const std::string countMsg = "The number of subStr split by \",\" is invalid, which can not more than ";
    const std::string badParam = "Split str failed because invalid param.";
    struct Case {
        std::string text;
        const char *sep;
        uint32_t max;
        std::vector<std::string> pieces;  // empty: failure, real count 0
        std::vector<std::string> messages;
    };
    // Limits from 1 to 15 are accepted. A separator at either end is refused as a bad parameter,
    // but an empty piece in the middle, as in "a,,b", ends with the count message instead. In
    // "a,b,,c" good pieces come before the empty one, and they must not be left in the output.
    const Case cases[] = {
        {"a,b,c", ",", 3, {"a", "b", "c"}, {}},
        {"a,b,c", ",", 15, {"a", "b", "c"}, {}},
        {"abc", ",", 1, {"abc"}, {}},
        {"a,b,c", ",", 2, {}, {countMsg + "2."}},
        {"a,,b", ",", 3, {}, {"Invalid split format.", countMsg + "3."}},
        {"a,b,,c", ",", 3, {}, {"Invalid split format.", countMsg + "3."}},
        {",a", ",", 3, {}, {"Invalid split format.", badParam}},
        {"a,", ",", 3, {}, {"Invalid split format.", badParam}},
        {"a", ",", 3, {}, {"Invalid split len.", badParam}},
        {"ab", "", 3, {}, {"Invalid split format.", badParam}},
        {"a,b", ",", 0, {}, {"Invalid arr max size.", badParam}},
        {"a,b", ",", 16, {}, {"Invalid arr max size.", badParam}},
        // Every character of a longer separator is a delimiter of its own.
        {"a::b:c", "::", 3, {"a", "b", "c"}, {}},
        {"a,b,c,d,e,f,g,h,i,j,k,l,m,n,o",
         ",",
         15,
         {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o"},
         {}},
        {"a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p", ",", 15, {}, {countMsg + "15."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text + " max " + std::to_string(c.max));
        LogCapture log;
        // SplitStr takes a writable string, so it works on a copy and the table row stays intact.
        std::string text = c.text;
        char *out[16] = {};
        // 99 matches no row, so a count that was not written is noticed.
        uint32_t count = 99;
        SplitStr(text.data(), c.sep, out, c.max, &count);
        // An ASSERT, because the loop below reads and frees count pieces.
        ASSERT_EQ(count, c.pieces.size());
        for (uint32_t i = 0; i < count; ++i) {
            EXPECT_EQ(out[i], c.pieces[i]);
            // The caller owns each piece and releases it with free.
            std::free(out[i]);
        }
        for (uint32_t i = count; i < 16; ++i) {
            EXPECT_EQ(out[i], nullptr) << "slot " << i << " must be freed and cleared";
        }
        // Compares the whole log, so an extra message or a different order fails as well.
        EXPECT_EQ(log.All(), c.messages);
    }
}

TEST(SplitStr, NullArguments)
{
    char text[] = "a,b";
    char *out[4] = {};
    uint32_t count = 7;
    struct Case {
        char *text;
        const char *sep;
        char **out;
        const char *message;
    };
    const Case cases[] = {
        {nullptr, ",", out, "Invlaid str."},
        {text, nullptr, out, "Invalid split."},
        {text, ",", nullptr, "Invalid outArr."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        LogCapture log;
        // Set again for each row, so the 0 must come from this call and not from the one before.
        count = 7;
        SplitStr(c.text, c.sep, c.out, 4, &count);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(log.All(), (std::vector<std::string>{c.message, "Split str failed because invalid param."}));
    }
    LogCapture log;
    SplitStr(text, ",", out, 4, nullptr);
    EXPECT_TRUE(log.Has("Invalid arr real size."));
}

TEST(IsStringAValidNum, DecimalWithoutLeadingZero)
{
    struct Case {
        const char *text;
        uint64_t len;
        uint32_t max;
        bool valid;
    };
    // The limit is a number of digits, not a value: "10" passes with a limit of 5, while "123456"
    // has one digit too many. A lone 0 is valid, but a leading zero is not. In "1\0" the length 2
    // takes in the NUL, which is no digit.
    const Case cases[] = {
        {"0", 1, 5, true},    {"10", 2, 5, true},  {"12345", 5, 5, true},  {"123456", 6, 5, false},
        {"01", 2, 5, false},  {"00", 2, 5, false}, {"", 0, 5, false},      {"1a", 2, 5, false},
        {"-1", 2, 5, false},  {"12x", 2, 5, true},  // only len bytes are examined
        {"1\0", 2, 5, false}, {" 1", 2, 5, false}, {nullptr, 1, 5, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text == nullptr ? "null" : c.text);
        EXPECT_EQ(IsStringAValidNum(c.text, c.len, c.max), c.valid);
    }
}

}  // namespace
