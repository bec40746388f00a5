/*
 * Checks the base helpers one by one: the early-return macro, the secret buffer, the byte cursors,
 * the descriptor and pointer guards and the exception fence. The tests share no state except the
 * process's own descriptors, which the descriptor test borrows and puts back. The cursor tests
 * depend on the order of their calls, since a refused read or write must leave the position where
 * the next call expects it.
 */
#include <array>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/cursor.h"
#include "base/fence.h"
#include "base/openssl_ptr.h"
#include "base/secret.h"
#include "base/status.h"
#include "base/unique.h"

namespace kestrel {
namespace {

Status FailsWith(Status s)
{
    return s;
}

// The counter goes up only when the macro lets control pass, so it tells an early return apart
// from a status that was merely handed on at the end.
Status Guarded(Status inner, int *reached)
{
    KESTREL_GUARD(FailsWith(inner));
    ++*reached;
    return KESTREL_OK;
}

TEST(StatusGuard, PassesTheFirstFailureUpAndGoesOnAfterSuccess)
{
    int reached = 0;
    EXPECT_EQ(Guarded(KESTREL_ERR_ALLOC, &reached), KESTREL_ERR_ALLOC);
    EXPECT_EQ(Guarded(KESTREL_REFUSED, &reached), KESTREL_REFUSED);
    // Two failing calls have run by now, and neither got past the guard.
    EXPECT_EQ(reached, 0);
    EXPECT_EQ(Guarded(KESTREL_OK, &reached), KESTREL_OK);
    EXPECT_EQ(reached, 1);
}

TEST(SecretBuffer, HoldsCopiesShrinksAndHandsOver)
{
    SecretBuffer a;
    const std::array<uint8_t, 5> src{1, 2, 3, 4, 5};
    ASSERT_EQ(a.Assign(src), KESTREL_OK);
    ASSERT_EQ(a.size(), 5U);
    EXPECT_EQ(std::memcmp(a.data(), src.data(), 5), 0);
    a.Shrink(2);
    EXPECT_EQ(a.size(), 2U);

    SecretBuffer b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.data(), nullptr);
    ASSERT_EQ(b.size(), 2U);
    // Shrink(2) on 1..5 keeps the front, so the second byte is still 2 after the move.
    EXPECT_EQ(b.data()[1], 2);

    ByteBuf out{nullptr, 0};
    b.ReleaseTo(&out);
    EXPECT_TRUE(b.empty());
    ASSERT_NE(out.data, nullptr);
    EXPECT_EQ(out.len, 2U);
    // After ReleaseTo the caller owns the bytes and frees them with std::free, so the buffer's
    // memory has to come from the malloc family.
    std::free(out.data);

    ASSERT_EQ(b.Resize(3), KESTREL_OK);
    // The OR is 0 only if all three bytes are 0, so a resized buffer must start zeroed.
    EXPECT_EQ(b.data()[0] | b.data()[1] | b.data()[2], 0);
    ASSERT_EQ(b.Resize(0), KESTREL_OK);
    EXPECT_EQ(b.data(), nullptr);
}

TEST(Cursor, ReadsStopAtTheEndWithoutMoving)
{
    const std::array<uint8_t, 6> buf{0, 0, 1, 2, 0xAA, 0xBB};
    ByteReader r(buf);
    uint32_t v = 0;
    ASSERT_TRUE(r.ReadU32Be(&v));
    EXPECT_EQ(v, 0x102U);
    // Four of the six bytes are consumed, so a four-byte read no longer fits. The two bytes still
    // counted below show that the refused reads took nothing.
    EXPECT_FALSE(r.ReadU32Le(&v));
    uint8_t two[2] = {};
    EXPECT_FALSE(r.ReadBytes(two, 1, 2));  // does not fit the destination
    EXPECT_EQ(r.Remaining(), 2U);
    std::span<const uint8_t> rest;
    EXPECT_FALSE(r.ReadSpan(3, &rest));
    ASSERT_TRUE(r.ReadSpan(2, &rest));
    EXPECT_EQ(rest[1], 0xBB);
    EXPECT_TRUE(r.AtEnd());
    // A zero-length read succeeds even at the end and with a null destination.
    EXPECT_TRUE(r.ReadBytes(nullptr, 0, 0));
}

TEST(Cursor, WritesStopAtTheEndWithoutMoving)
{
    std::array<uint8_t, 6> buf{};
    ByteWriter w(buf);
    ASSERT_TRUE(w.WriteU32Be(0x01020304));
    EXPECT_FALSE(w.WriteU32Le(7));
    EXPECT_EQ(w.Remaining(), 2U);
    const uint8_t tail[2] = {9, 8};
    ASSERT_TRUE(w.WriteBytes(tail, 2));
    EXPECT_TRUE(w.WriteBytes(nullptr, 0));
    EXPECT_FALSE(w.WriteBytes(tail, 1));
    EXPECT_EQ(buf, (std::array<uint8_t, 6>{1, 2, 3, 4, 9, 8}));
}

// Each read and write names its byte order; the same four bytes read both ways.
TEST(Cursor, ByteOrderIsNamedNotTakenFromTheHost)
{
    const std::array<uint8_t, 8> buf{1, 2, 3, 4, 1, 2, 3, 4};
    ByteReader r(buf);
    uint32_t le = 0;
    uint32_t be = 0;
    ASSERT_TRUE(r.ReadU32Le(&le));
    ASSERT_TRUE(r.ReadU32Be(&be));
    EXPECT_EQ(le, 0x04030201U);
    EXPECT_EQ(be, 0x01020304U);

    std::array<uint8_t, 8> out{};
    ByteWriter w(out);
    ASSERT_TRUE(w.WriteU32Le(0x04030201U));
    ASSERT_TRUE(w.WriteU32Be(0x01020304U));
    EXPECT_EQ(out, buf);
}

TEST(Cursor, ByteBufViews)
{
    // A null pointer with a nonzero length must still give an empty span.
    ByteBuf empty{nullptr, 5};
    EXPECT_TRUE(AsSpan(empty).empty());
    uint8_t d[3] = {1, 2, 3};
    ByteBuf b{d, 3};
    EXPECT_EQ(AsSpan(b).size(), 3U);
    AsMutableSpan(b)[0] = 7;
    EXPECT_EQ(d[0], 7);
}

TEST(UniqueFd, DescriptorZeroIsARealDescriptor)
{
    // A descriptor numbered 0 must be closed like any other: move stdin away,
    // put a pipe end on 0 and check the guard closes it.
    const int savedStdin = ::dup(0);
    ASSERT_GE(savedStdin, 0);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // From here until the dup2 that restores it, descriptor 0 is the pipe's read end and not
    // stdin.
    ASSERT_EQ(::dup2(p[0], 0), 0);
    ::close(p[0]);
    {
        UniqueFd fd(0);
        EXPECT_TRUE(fd.valid());
    }
    // F_GETFD gives -1 on a closed descriptor, so this must run before stdin is put back on 0.
    EXPECT_EQ(::fcntl(0, F_GETFD), -1);
    ASSERT_EQ(::dup2(savedStdin, 0), 0);
    ::close(savedStdin);
    ::close(p[1]);

    UniqueFd none;
    EXPECT_FALSE(none.valid());
    // The guard owns a duplicate, so closing it leaves the test's own stdout open.
    UniqueFd a(::dup(1));
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_TRUE(b.valid());
}

TEST(UniquePtr, ReleasesOpenSslObjects)
{
    UniquePtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    ASSERT_NE(ctx, nullptr);
    UniquePtr<BIO> bio(BIO_new(BIO_s_mem()));
    ASSERT_NE(bio, nullptr);
    UniquePtr<FILE> f(std::tmpfile());
    ASSERT_NE(f, nullptr);
}

TEST(Fence, MapsExceptionsToTheFailureResult)
{
    EXPECT_EQ(Fence<int32_t>(KESTREL_ERR_ALLOC, []() -> int32_t { throw std::bad_alloc(); }), KESTREL_ERR_ALLOC);
    // length_error is not a bad_alloc, yet it also ends in the failure result given as first
    // argument.
    EXPECT_EQ(Fence<int32_t>(-1, []() -> int32_t { throw std::length_error("x"); }), -1);
    EXPECT_EQ(Fence<int32_t>(-1, []() -> int32_t { return 5; }), 5);
    int dummy = 0;
    EXPECT_EQ(Fence<int *>(nullptr, [&]() -> int * { return &dummy; }), &dummy);
    // There is no result to compare: the test passes if the exception does not escape.
    FenceVoid([] { throw std::bad_alloc(); });
}

}  // namespace
}  // namespace kestrel
