/*
 * Checks bounds-checked memory and string functions for three things: the result they return, what
 * they leave in the destination, and whether bytes outside it stay untouched. Several tests put
 * the destination inside a junk-filled buffer, pass a claimed size and then inspect the guard
 * bytes on both sides. Tables hold cases that differ only in sizes, offsets and expected results.
 * The functions report failure in different ways: the copy and fill functions return an error
 * code, the printf and scanf families return -1, and strtok_s returns null.
 */
#include "platform/annexk/annexk.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdarg>
#include <cstring>
#include <string>

namespace {

// Differs from zero and from the 0x11 fill used below, so an untouched byte can be told from a
// cleared or filled one.
constexpr unsigned char kJunk = 0xA5;

// A destination with guard bytes on both sides, to catch writes past destMax.
struct Guarded {
    // With 8 guard bytes on each side, destMax may be at most 16: the last guard byte checked is
    // then at 8 + 16 + 7 = 31, the end of the array.
    std::array<unsigned char, 32> raw{};
    static constexpr size_t kGuard = 8;
    Guarded() { raw.fill(kJunk); }
    unsigned char *dest() { return raw.data() + kGuard; }
    char *str() { return reinterpret_cast<char *>(dest()); }
    bool guards_intact(size_t destMax) const
    {
        // One pass covers both guards. For destMax 8 it reads raw[0..7] and raw[16..23].
        for (size_t i = 0; i < kGuard; ++i) {
            if (raw[i] != kJunk || raw[kGuard + destMax + i] != kJunk) {
                return false;
            }
        }
        return true;
    }
    // Counts from the start of the destination, not of raw, so n may be at most 24.
    bool all(size_t n, unsigned char v) const
    {
        for (size_t i = 0; i < n; ++i) {
            if (raw[kGuard + i] != v) {
                return false;
            }
        }
        return true;
    }
};

TEST(AnnexkMemcpy, SizesAndNulls)
{
    const char src[] = "0123456789abcdef";
    struct Case {
        const char *name;
        size_t destMax;
        bool nullSrc;
        size_t count;
        int rc;
    };
    // The source has 17 bytes with its NUL, so the nine-byte case stays inside the source and can
    // fail only because of destMax.
    const Case cases[] = {
        {"exact fit", 8, false, 8, ANNEXK_EOK},
        {"smaller than dest", 8, false, 3, ANNEXK_EOK},
        {"one byte too many", 8, false, 9, ANNEXK_ERANGE},
        {"null source", 8, true, 4, ANNEXK_EINVAL},
        {"count zero", 8, false, 0, ANNEXK_EOK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Guarded g;
        const int rc = memcpy_s(g.dest(), c.destMax, c.nullSrc ? nullptr : src, c.count);
        EXPECT_EQ(rc, c.rc);
        EXPECT_TRUE(g.guards_intact(c.destMax));
        if (rc == ANNEXK_EOK) {
            EXPECT_EQ(std::memcmp(g.dest(), src, c.count), 0);
            // The byte just after the copy must still be junk. For an exact fit this is the first
            // guard byte; for count zero it is the first destination byte.
            EXPECT_EQ(g.raw[Guarded::kGuard + c.count], kJunk) << "copied more than count";
        } else {
            EXPECT_TRUE(g.all(c.destMax, 0)) << "failure must clear the destination";
        }
    }
}

TEST(AnnexkMemcpy, UnknownDestinationSizeIsLeftAlone)
{
    const char src[4] = {'a', 'b', 'c', 'd'};
    Guarded g;
    EXPECT_EQ(memcpy_s(nullptr, 8, src, 4), ANNEXK_EINVAL);
    // A zero destMax is refused even though a count of zero would fit.
    EXPECT_EQ(memcpy_s(g.dest(), 0, src, 0), ANNEXK_ERANGE);
    EXPECT_EQ(memcpy_s(g.dest(), SIZE_MAX, src, 4), ANNEXK_ERANGE);  // a negative size
    // One buffer serves both refused calls. Clearing destMax bytes after a failure would run far
    // past it when the size is SIZE_MAX, so here failure must write nothing.
    EXPECT_TRUE(g.all(16, kJunk));
}

TEST(AnnexkMemcpy, OverlapIsRefusedAdjacencyIsNot)
{
    struct Case {
        const char *name;
        size_t destOff;
        size_t srcOff;
        int rc;
    };
    // Both ranges are 4 bytes long. Offsets 2 and 0 share bytes 2 and 3, which is an overlap;
    // offsets 4 and 0 only touch, so that copy goes through.
    const Case cases[] = {
        {"dest inside source", 2, 0, ANNEXK_EOVERLAP}, {"source inside dest", 0, 3, ANNEXK_EOVERLAP},
        {"same address", 4, 4, ANNEXK_EOVERLAP},       {"dest right after source", 4, 0, ANNEXK_EOK},
        {"source right after dest", 0, 4, ANNEXK_EOK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char buf[16];
        for (unsigned i = 0; i < sizeof buf; ++i) {
            buf[i] = static_cast<unsigned char>(i + 1);
        }
        EXPECT_EQ(memcpy_s(buf + c.destOff, 4, buf + c.srcOff, 4), c.rc);
    }
}

TEST(AnnexkMemset, FillsAndNeverWritesPastDestMax)
{
    Guarded g;
    EXPECT_EQ(memset_s(g.dest(), 8, 0, 8), ANNEXK_EOK);
    EXPECT_TRUE(g.all(8, 0));
    EXPECT_TRUE(g.guards_intact(8));

    Guarded over;
    // Unlike memcpy_s, which zeroes the destination on failure, this writes the requested value
    // into the 8 allowed bytes and still reports the error.
    EXPECT_EQ(memset_s(over.dest(), 8, 0x11, 9), ANNEXK_ERANGE);
    EXPECT_TRUE(over.all(8, 0x11)) << "a wipe that is too long still wipes what it may";
    EXPECT_TRUE(over.guards_intact(8));

    EXPECT_EQ(memset_s(nullptr, 8, 0, 1), ANNEXK_EINVAL);
    EXPECT_EQ(memset_s(g.dest(), 0, 0, 0), ANNEXK_ERANGE);
}

TEST(AnnexkStrncpy, FitsOrFailsWhole)
{
    struct Case {
        const char *name;
        size_t destMax;
        const char *src;
        size_t count;
        int rc;
        const char *want;
    };
    // Success needs the smaller of count and source length, plus one for the NUL, to fit destMax.
    // "abcdef" with count 3 needs 4 bytes and fits in 4; "abc" needs 4 and fails in 3 instead of
    // being cut short.
    const Case cases[] = {
        {"exact fit with NUL", 4, "abc", 3, ANNEXK_EOK, "abc"},
        {"count above length", 8, "abc", 100, ANNEXK_EOK, "abc"},
        {"count cuts source", 4, "abcdef", 3, ANNEXK_EOK, "abc"},
        {"empty source", 1, "", 0, ANNEXK_EOK, ""},
        {"no room for NUL", 3, "abc", 3, ANNEXK_ERANGE, ""},
        {"null source", 8, nullptr, 3, ANNEXK_EINVAL, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Guarded g;
        EXPECT_EQ(strncpy_s(g.str(), c.destMax, c.src, c.count), c.rc);
        EXPECT_STREQ(g.str(), c.want);
        EXPECT_TRUE(g.guards_intact(c.destMax));
        if (c.rc != ANNEXK_EOK) {
            EXPECT_TRUE(g.all(c.destMax, 0));
        }
    }
}

TEST(AnnexkStrncpy, OverlapIsRefused)
{
    char buf[16] = "abcdefgh";
    // The source bytes read are buf[0..4] and the destination starts at buf[2], so they overlap.
    EXPECT_EQ(strncpy_s(buf + 2, 8, buf, 5), ANNEXK_EOVERLAP);
    char ok[16] = "abc";
    // "abc" and its NUL fill ok[0..3] and the destination begins at ok[4], so the ranges only
    // touch.
    EXPECT_EQ(strncpy_s(ok + 4, 8, ok, 3), ANNEXK_EOK);
    EXPECT_STREQ(ok + 4, "abc");
}

// Lets the test call the va_list function with ordinary arguments, like its two siblings. The 3
// and 4 are the positions of fmt and of the first variable argument.
int call_vsprintf(char *dest, size_t destMax, const char *fmt, ...) KESTREL_PRINTF(3, 4);
int call_vsprintf(char *dest, size_t destMax, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = vsprintf_s(dest, destMax, fmt, ap);
    va_end(ap);
    return n;
}

TEST(AnnexkPrintf, CountOrMinusOneWithDestinationCleared)
{
    struct Case {
        const char *name;
        size_t destMax;
        size_t count;  // snprintf_s limit
        int want;      // result of all three
    };
    // Formats "id=%d:%s" with 42 and "xyz": 9 characters.
    const Case cases[] = {
        {"exact fit", 10, 9, 9},
        {"room to spare", 16, 100, 9},
        {"one byte short of NUL", 9, 9, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Runs the case through all three functions, each with a fresh buffer; count matters only
        // to snprintf_s. The text needs 10 bytes with its NUL, so destMax 9 must fail and leave
        // only zeros.
        for (int fn = 0; fn < 3; ++fn) {
            SCOPED_TRACE(fn);
            Guarded g;
            int n = 0;
            if (fn == 0) {
                n = sprintf_s(g.str(), c.destMax, "id=%d:%s", 42, "xyz");
            } else if (fn == 1) {
                n = snprintf_s(g.str(), c.destMax, c.count, "id=%d:%s", 42, "xyz");
            } else {
                n = call_vsprintf(g.str(), c.destMax, "id=%d:%s", 42, "xyz");
            }
            EXPECT_EQ(n, c.want);
            EXPECT_TRUE(g.guards_intact(c.destMax));
            if (n >= 0) {
                EXPECT_STREQ(g.str(), "id=42:xyz");
            } else {
                EXPECT_TRUE(g.all(c.destMax, 0));
            }
        }
    }
}

TEST(AnnexkPrintf, SnprintfCountIsAHardLimit)
{
    char buf[32];
    // The count excludes the NUL, so 3 admits "abc". With 2 the result is -1 and an empty string,
    // where standard snprintf would keep a truncated prefix.
    EXPECT_EQ(snprintf_s(buf, sizeof buf, 3, "%s", "abc"), 3);
    EXPECT_EQ(snprintf_s(buf, sizeof buf, 2, "%s", "abc"), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(snprintf_s(buf, sizeof buf, 0, "%s", ""), 0);
}

TEST(AnnexkPrintf, RefusedArguments)
{
    char buf[32];
    int sink = 0;
    // volatile makes the compiler load the pointer at run time, so it can't treat the format as a
    // known null.
    const char *volatile nullFmt = nullptr;
    EXPECT_EQ(sprintf_s(nullptr, 8, "x"), -1);
    EXPECT_EQ(sprintf_s(buf, 0, "x"), -1);
    // A null format is exactly what is being tested.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    EXPECT_EQ(sprintf_s(buf, sizeof buf, nullFmt), -1);
#pragma GCC diagnostic pop
    // A processed %n would store 2 in sink, so the zero checked next shows that nothing was
    // written through it.
    EXPECT_EQ(sprintf_s(buf, sizeof buf, "ab%n", &sink), -1);
    EXPECT_EQ(sink, 0);
    // An escaped percent sign is text, not a conversion.
    EXPECT_EQ(sprintf_s(buf, sizeof buf, "100%%n"), 5);
    EXPECT_STREQ(buf, "100%n");
}

TEST(AnnexkSscanf, ConvertsAndRefusesUnboundedStrings)
{
    int a = 0, b = 0, c = 0, d = 0;
    EXPECT_EQ(sscanf_s("10.0.255.7", "%d.%d.%d.%d", &a, &b, &c, &d), 4);
    EXPECT_EQ(a + b + c + d, 10 + 0 + 255 + 7);

    unsigned char byte = 0;
    EXPECT_EQ(sscanf_s("aB", "%02hhx", &byte), 1);
    EXPECT_EQ(byte, 0xAB);
    // Input that doesn't match gives 0 conversions, while input that ends before the first
    // conversion gives -1.
    EXPECT_EQ(sscanf_s("zz", "%02hhx", &byte), 0);
    EXPECT_EQ(sscanf_s("", "%d", &a), -1);

    char word[8] = {};
    // %s and %[ without a width are refused before anything is stored, which is why word is still
    // empty afterwards.
    EXPECT_EQ(sscanf_s("hello", "%s", word), -1);
    EXPECT_EQ(sscanf_s("hello", "%[a-z]", word), -1);
    EXPECT_STREQ(word, "");
    // Width 7 leaves one byte of word for the NUL; the conversion stops at the space.
    EXPECT_EQ(sscanf_s("hello world", "%7s", word), 1);
    EXPECT_STREQ(word, "hello");
    // A suppressed conversion stores nothing, so it needs no width and isn't counted in the
    // result.
    EXPECT_EQ(sscanf_s("skip 5", "%*s %d", &a), 1);
    EXPECT_EQ(a, 5);
    // A ] placed first in the set is a member, not its end. The set is ], a and b, so matching
    // stops at c.
    EXPECT_EQ(sscanf_s("ab]c", "%7[]ab]", word), 1);
    EXPECT_STREQ(word, "ab]");
    EXPECT_EQ(sscanf_s(nullptr, "%d", &a), -1);
}

TEST(AnnexkStrtok, SplitsAndKeepsPositionInContext)
{
    // Leading and doubled delimiters yield no empty tokens, so this text splits into a, bc and d.
    char text[] = ",a,,bc;d";
    char *ctx = nullptr;
    char *t = strtok_s(text, ",;", &ctx);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "a");
    EXPECT_STREQ(ctx, ",bc;d") << "context points after the delimiter that ended the token";
    t = strtok_s(nullptr, ",;", &ctx);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "bc");
    t = strtok_s(nullptr, ",;", &ctx);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t, "d");
    // Asked twice because the context must stay at the end once the tokens run out.
    EXPECT_EQ(strtok_s(nullptr, ",;", &ctx), nullptr);
    EXPECT_EQ(strtok_s(nullptr, ",;", &ctx), nullptr);

    char only[] = ",,,";
    EXPECT_EQ(strtok_s(only, ",", &ctx), nullptr);
    char other[] = "x";
    EXPECT_EQ(strtok_s(other, nullptr, &ctx), nullptr);
    EXPECT_EQ(strtok_s(other, ",", nullptr), nullptr);
    // With neither text nor a saved position there is nothing to continue from, so the result is
    // null.
    char *nullCtx = nullptr;
    EXPECT_EQ(strtok_s(nullptr, ",", &nullCtx), nullptr);
}

}  // namespace
