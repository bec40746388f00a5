// The keystore pair: what opening does with every kind of damaged copy, that
// a crash at any write of a commit leaves the last or the new state, that
// another process's commit is adopted rather than overwritten, that
// finalising writes nothing, the rules of keys and ids, and that a created
// key is written with its activation (or the next commit, or the close).

#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tresor/internal.h"
#include "support/child.h"
#include "tresor/tresor_fixture.h"

namespace {

using namespace tresor_test;

// Domains are not kept in the keystore files, so the tests add this one again after each Open
// before they work with its keys.
constexpr uint32_t kDomain = 10;

// A keystore with one active key (id 1) and, saved on the side, its two
// identical copies, the image of an older generation and the backup of
// another keystore.
struct Damaged {
    Pair pair;
    Pair other;
    std::vector<uint8_t> good;
    std::vector<uint8_t> older;
    std::vector<uint8_t> foreign;

    // Each inner block ends in a Closer, so the second Open and the reads of good and foreign come
    // after the previous instance is finalised. The checks are EXPECT because a gtest ASSERT
    // returns from the function, which a constructor does not allow.
    Damaged()
    {
        {
            Closer c;
            EXPECT_EQ(Open(pair), TRESOR_OK);
            EXPECT_EQ(AddDomain(kDomain), TRESOR_OK);
            EXPECT_EQ(TresorRegisterMkEx(kDomain, 1, Key(1).data(), 32), TRESOR_OK);
            // Taken between registration and activation, so it is an intact image of this same
            // keystore that is merely behind good. Writing it over one copy tests the choice
            // between generations, not the detection of damage.
            older = Read(pair.main);
            EXPECT_EQ(TresorActivateMk(kDomain, 1), TRESOR_OK);
        }
        good = Read(pair.main);
        EXPECT_EQ(good, Read(pair.backup));
        {
            Closer c;
            EXPECT_EQ(Open(other), TRESOR_OK);
        }
        foreign = Read(other.backup);
    }
};

enum class Expect { FromMain, FromBackup, Refused, New };

TEST(Keystore, OpeningADamagedPairRepairsOrRefuses)
{
    using Damage = std::function<void(Damaged &)>;
    // Captures only the length; the bytes come from the fixture passed in later. A cut to 0 leaves
    // an empty file, which is a different case from a deleted one.
    auto cut = [](size_t n) {
        return [n](Damaged &d) {
            auto b = d.good;
            b.resize(n);
            Write(d.pair.main, b);
        };
    };
    auto flip = [](bool main, size_t at) {
        return [main, at](Damaged &d) {
            auto b = d.good;
            // XOR with 1 changes one bit and keeps the length, so only a check of the content can
            // notice it. An offset past the end falls back to the last byte: in an image of 90
            // bytes, offset 100 would hit byte 89.
            b[at < b.size() ? at : b.size() - 1] ^= 0x01;
            Write(main ? d.pair.main : d.pair.backup, b);
        };
    };
    // The table needs its offsets before any case has a pair, so the size comes from a throwaway
    // fixture. This relies on the same steps giving an image of the same size in another keystore.
    const size_t full = Damaged().good.size();
    struct Case {
        const char *name;
        Damage damage;
        TresorResult code;
        Expect expect;
    };
    const Case cases[] = {
        {"main truncated to 0", cut(0), TRESOR_OK, Expect::FromBackup},
        {"main truncated to 1", cut(1), TRESOR_OK, Expect::FromBackup},
        {"main cut after its header", cut(tresor::kImageHeaderLen), TRESOR_OK, Expect::FromBackup},
        {"main cut in half", cut(full / 2), TRESOR_OK, Expect::FromBackup},
        {"main short of its last byte", cut(full - 1), TRESOR_OK, Expect::FromBackup},
        {"header byte of main flipped", flip(true, 16), TRESOR_OK, Expect::FromBackup},
        {"body byte of main flipped", flip(true, tresor::kImageHeaderLen + 12), TRESOR_OK, Expect::FromBackup},
        {"MAC byte of main flipped", flip(true, full - 1), TRESOR_OK, Expect::FromBackup},
        {"body byte of backup flipped", flip(false, tresor::kImageHeaderLen + 12), TRESOR_OK, Expect::FromMain},
        {"main deleted", [](Damaged &d) { ::unlink(d.pair.main.c_str()); }, TRESOR_OK, Expect::FromBackup},
        {"backup deleted", [](Damaged &d) { ::unlink(d.pair.backup.c_str()); }, TRESOR_OK, Expect::FromMain},
        {"older generation over the backup", [](Damaged &d) { Write(d.pair.backup, d.older); }, TRESOR_OK,
         Expect::FromMain},
        {"older generation over the main", [](Damaged &d) { Write(d.pair.main, d.older); }, TRESOR_OK,
         Expect::FromBackup},
        {"another keystore's backup spliced in", [](Damaged &d) { Write(d.pair.backup, d.foreign); },
         TRESOR_ERR_FOREIGN_COPY, Expect::Refused},
        {"both copies damaged",
         [&](Damaged &d) {
             flip(true, 20)(d);
             auto b = d.good;
             b.resize(full / 2);
             Write(d.pair.backup, b);
         },
         TRESOR_ERR_NO_VALID_COPY, Expect::Refused},
        {"main damaged and backup deleted",
         [&](Damaged &d) {
             flip(true, 100)(d);
             ::unlink(d.pair.backup.c_str());
         },
         TRESOR_ERR_NO_VALID_COPY, Expect::Refused},
        {"both deleted",
         [](Damaged &d) {
             ::unlink(d.pair.main.c_str());
             ::unlink(d.pair.backup.c_str());
         },
         TRESOR_OK, Expect::New},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Damaged d;
        c.damage(d);
        // Taken before Open, which may rewrite both files. Read returns an empty vector for a
        // missing file as well as for an empty one, so existence is recorded separately.
        const auto mainBefore = Read(d.pair.main);
        const bool mainExisted = Exists(d.pair.main);
        const auto backupBefore = Read(d.pair.backup);
        const bool backupExisted = Exists(d.pair.backup);
        // Declared after d and so destroyed first: the instance is finalised before the pair goes
        // away, even when an ASSERT leaves the test early.
        Closer closer;
        ASSERT_EQ(Open(d.pair), c.code);
        switch (c.expect) {
        case Expect::FromMain:
        case Expect::FromBackup: {
            // Checks the table row itself: the copy named as the source must have held good before
            // opening, or the repair would prove nothing.
            const auto &source = c.expect == Expect::FromMain ? mainBefore : backupBefore;
            EXPECT_EQ(source, d.good);
            EXPECT_EQ(Read(d.pair.main), d.good);
            EXPECT_EQ(Read(d.pair.backup), d.good);
            ASSERT_EQ(AddDomain(kDomain), TRESOR_OK);
            EXPECT_EQ(MaxId(kDomain), 1u);
            break;
        }
        case Expect::Refused:
            EXPECT_EQ(Exists(d.pair.main), mainExisted);
            EXPECT_EQ(Exists(d.pair.backup), backupExisted);
            EXPECT_EQ(Read(d.pair.main), mainBefore);
            EXPECT_EQ(Read(d.pair.backup), backupBefore);
            break;
        case Expect::New:
            EXPECT_EQ(Read(d.pair.main), Read(d.pair.backup));
            // The new copies agree with each other but differ from good, and no key is found, so
            // nothing of the deleted keystore came back.
            EXPECT_NE(Read(d.pair.main), d.good);
            ASSERT_EQ(AddDomain(kDomain), TRESOR_OK);
            EXPECT_EQ(MaxId(kDomain), 0u);
            break;
        }
    }
}

TEST(Keystore, FinalisingWritesNothing)
{
    Pair p;
    ASSERT_EQ(Open(p), TRESOR_OK);
    ASSERT_EQ(AddDomain(kDomain), TRESOR_OK);
    ASSERT_EQ(ImportActive(kDomain, 3, Key(3)), TRESOR_OK);
    ::unlink(p.main.c_str());
    ::unlink(p.backup.c_str());
    ASSERT_EQ(VigilFinalizeEx(), TRESOR_OK);
    EXPECT_FALSE(Exists(p.main));
    EXPECT_FALSE(Exists(p.backup));
    // And a change under an open instance whose files vanished is refused
    // rather than written from memory.
    Closer c;
    ASSERT_EQ(Open(p), TRESOR_OK);
    ASSERT_EQ(AddDomain(kDomain), TRESOR_OK);
    ::unlink(p.main.c_str());
    ::unlink(p.backup.c_str());
    // A commit has to consult the files first. Missing files, which Open answers by creating a new
    // keystore, are an error once an instance is open.
    EXPECT_EQ(TresorRegisterMkEx(kDomain, 4, Key(4).data(), 32), TRESOR_ERR_NO_VALID_COPY);
    EXPECT_FALSE(Exists(p.main));
}

// ---- Crash points ----
// A table that wraps the real callbacks and, at the n-th write, fails or
// writes a prefix of the block and ends the process (as a kill would).

enum class Fault { Fail, Prefix0, Prefix1, Half, AllButOne };

// The write to disturb, counted from 1, and how. A target of 0 matches no write, because seen is
// raised before it is compared.
struct FaultPlan {
    int target = 0;
    int seen = 0;
    Fault fault = Fault::Fail;
};
// Global because the write callback receives no context argument. A forked child changes only its
// own copy, so the parent's plan stays as it was.
FaultPlan g_plan;
constexpr int kCrashExit = 42;

int FaultyWrite(const void *data, size_t len, FILE *stream)
{
    // Only one write is hit: with target 2 the first call raises seen to 1 and passes, the second
    // is disturbed, and a third would pass again.
    if (++g_plan.seen != g_plan.target) {
        return FwriteCallback(data, len, stream);
    }
    size_t prefix = 0;
    switch (g_plan.fault) {
    case Fault::Fail:
        return 0;
    case Fault::Prefix0:
        prefix = 0;
        break;
    case Fault::Prefix1:
        prefix = 1;
        break;
    case Fault::Half:
        prefix = len / 2;
        break;
    case Fault::AllButOne:
        prefix = len - 1;
        break;
    }
    // A prefix of 0 skips the callback altogether. The flush is what gets a partial block into the
    // file: _exit does not flush stdio buffers, so without it a cut write could look like no write
    // at all.
    if (prefix != 0) {
        (void)FwriteCallback(data, prefix, stream);
    }
    (void)FflushCallback(stream);
    ::_exit(kCrashExit);
}

TresorCallbackTable FaultyTable(int target, Fault fault)
{
    // Sets seen back to 0, so counting restarts here. Since the table is built as an argument of
    // Open, writes made during opening count as well.
    g_plan = FaultPlan{target, 0, fault};
    TresorCallbackTable t = RealTable();
    t.fwriteFn = FaultyWrite;
    return t;
}

// The key the interrupted commit adds, checked by decrypting a cipher text
// made under the same bytes in another keystore.
std::vector<uint8_t> CipherUnderKey2()
{
    // Domain, id and key bytes are those of the interrupted commit, so the cipher text can be
    // decrypted in another keystore once that key has arrived there.
    Pair elsewhere;
    Closer c;
    EXPECT_EQ(Open(elsewhere), TRESOR_OK);
    EXPECT_EQ(AddDomain(kDomain), TRESOR_OK);
    EXPECT_EQ(ImportActive(kDomain, 2, Key(2)), TRESOR_OK);
    TresorResult r = 0;
    auto cipher = Encrypt(kDomain, {1, 2, 3, 4}, &r);
    EXPECT_EQ(r, TRESOR_OK);
    return cipher;
}

TEST(Keystore, ACrashAtAnyWriteOfACommitLeavesTheLastOrTheNewState)
{
    const auto cipher2 = CipherUnderKey2();
    const Fault faults[] = {Fault::Prefix0, Fault::Prefix1, Fault::Half, Fault::AllButOne, Fault::Fail};
    for (int write = 1; write <= 2; ++write) {
        for (Fault fault : faults) {
            SCOPED_TRACE("write " + std::to_string(write) + ", fault " + std::to_string(static_cast<int>(fault)));
            Pair p;
            {
                Closer c;
                ASSERT_EQ(Open(p), TRESOR_OK);
                ASSERT_EQ(AddDomain(kDomain), TRESOR_OK);
                ASSERT_EQ(ImportActive(kDomain, 1, Key(1)), TRESOR_OK);
            }
            // Four of the five faults end the process, hence the child. The targets fit only if
            // opening an intact pair and adding a domain write nothing, so that write 1 is the
            // first write of the registration.
            const auto child = kestrel::testing::RunInChild([&] {
                Closer c;
                if (Open(p, FaultyTable(write, fault)) != TRESOR_OK || AddDomain(kDomain) != TRESOR_OK) {
                    return 1;
                }
                const TresorResult r = TresorRegisterMkEx(kDomain, 2, Key(2).data(), 32);
                // A failed first write abandons the change, in memory too; a
                // failed second write still reports the durable change.
                const uint32_t expected = write == 1 ? 1u : 2u;
                const TresorResult expectedCode = write == 1 ? TRESOR_ERR_IO : TRESOR_OK;
                // Reached only if the write callback returned, which for the targeted write means
                // Fault::Fail. Exit code 2 stands for a wrong result or wrong state in memory,
                // against 1 for a failed setup.
                return r == expectedCode && MaxId(kDomain) == expected ? 0 : 2;
            });
            ASSERT_TRUE(child.Exited());
            EXPECT_EQ(child.ExitCode(), fault == Fault::Fail ? 0 : kCrashExit);

            Closer c;
            ASSERT_EQ(Open(p), TRESOR_OK);
            EXPECT_EQ(Read(p.main), Read(p.backup));
            ASSERT_EQ(AddDomain(kDomain), TRESOR_OK);
            // The first write goes to the backup: until it is whole the
            // main copy holds the last state, afterwards the backup holds
            // the new one.
            EXPECT_EQ(MaxId(kDomain), write == 1 ? 1u : 2u);
            TresorResult r = 0;
            (void)Decrypt(cipher2, &r);
            // The highest id alone does not show that the key bytes survived. Decrypting does so
            // for write 2; for write 1 the unknown key confirms that the change did not take hold.
            EXPECT_EQ(r, write == 1 ? TRESOR_ERR_KEY_UNKNOWN : TRESOR_OK);
        }
    }
}

TEST(Keystore, ACrashWhileCreatingLeavesAPairThatOpens)
{
    for (int write = 1; write <= 2; ++write) {
        // Fault::Fail is left out because the child would survive it and could not end with
        // kCrashExit.
        for (Fault fault : {Fault::Prefix0, Fault::Prefix1, Fault::Half, Fault::AllButOne}) {
            SCOPED_TRACE(write);
            Pair p;
            const auto child = kestrel::testing::RunInChild([&] {
                Closer c;
                return Open(p, FaultyTable(write, fault)) == TRESOR_OK ? 0 : 1;
            });
            EXPECT_EQ(child.ExitCode(), kCrashExit);
            Closer c;
            // The remains of a broken creation must not count as a damaged pair, which Open would
            // refuse with TRESOR_ERR_NO_VALID_COPY.
            ASSERT_EQ(Open(p), TRESOR_OK);
            EXPECT_EQ(Read(p.main), Read(p.backup));
        }
    }
}

TEST(Keystore, AnotherProcessCommitIsAdoptedNotOverwritten)
{
    Pair p;
    Closer c;
    ASSERT_EQ(Open(p), TRESOR_OK);
    ASSERT_EQ(AddDomain(kDomain), TRESOR_OK);
    // While this process has the keystore open, another one adds key 5.
    const auto child = kestrel::testing::RunInChild([&] {
        (void)VigilFinalizeEx();  // the forked copy of our instance
        Closer cc;
        return Open(p) == TRESOR_OK && AddDomain(kDomain) == TRESOR_OK && ImportActive(kDomain, 5, Key(5)) == TRESOR_OK
                   ? 0
                   : 1;
    });
    ASSERT_EQ(child.ExitCode(), 0);
    // This process opened the pair before key 5 existed. If it wrote its own state with key 6
    // added, key 5 would be lost.
    ASSERT_EQ(ImportActive(kDomain, 6, Key(6)), TRESOR_OK);
    ASSERT_EQ(VigilFinalizeEx(), TRESOR_OK);
    ASSERT_EQ(Open(p), TRESOR_OK);
    ASSERT_EQ(AddDomain(kDomain), TRESOR_OK);
    EXPECT_EQ(MaxId(kDomain), 6u);
    // The highest id is 6 whether or not key 5 survived, so key 5 is addressed directly; the call
    // needs the key to be there.
    EXPECT_EQ(TresorSetMkStatus(kDomain, 5, TRESOR_MK_INACTIVE), TRESOR_OK);
}

// ---- Keys and ids ----

TEST(Keystore, KeyStatusesDecideWhatAKeyMayDo)
{
    Pair p;
    Closer c;
    ASSERT_EQ(Open(p), TRESOR_OK);
    ASSERT_EQ(AddDomain(kDomain), TRESOR_OK);
    uint32_t id = 0;
    ASSERT_EQ(TresorCreateMkEx(kDomain, &id), TRESOR_OK);
    EXPECT_EQ(id, 1u);
    TresorResult r = 0;
    // New keys do not encrypt.
    (void)Encrypt(kDomain, {9}, &r);
    EXPECT_EQ(r, TRESOR_ERR_NO_ACTIVE_KEY);
    ASSERT_EQ(TresorActivateMk(kDomain, 1), TRESOR_OK);
    const auto c1 = Encrypt(kDomain, {9}, &r);
    ASSERT_EQ(r, TRESOR_OK);
    EXPECT_EQ(TresorRmvMk(kDomain, 1), TRESOR_ERR_KEY_ACTIVE);
    // The active key with the highest id encrypts.
    id = 0;
    ASSERT_EQ(TresorCreateMkEx(kDomain, &id), TRESOR_OK);
    ASSERT_EQ(TresorActivateMk(kDomain, id), TRESOR_OK);
    const auto c2 = Encrypt(kDomain, {8}, &r);
    // The key id is read from offset 12 of the cipher text. Key 1 is still active here, so the 2
    // shows that the higher of two active ids was picked.
    EXPECT_EQ(tresor::GetU32(c2.data() + 12), 2u);
    // Inactive keys only decrypt.
    ASSERT_EQ(TresorSetMkStatus(kDomain, 1, TRESOR_MK_INACTIVE), TRESOR_OK);
    ASSERT_EQ(TresorSetMkStatus(kDomain, 2, TRESOR_MK_INACTIVE), TRESOR_OK);
    (void)Encrypt(kDomain, {9}, &r);
    EXPECT_EQ(r, TRESOR_ERR_NO_ACTIVE_KEY);
    EXPECT_EQ(Decrypt(c1, &r), std::vector<uint8_t>{9});
    EXPECT_EQ(TresorSetMkStatus(kDomain, 1, TRESOR_MK_NEW), TRESOR_ERR_KEY_STATUS);
    // Removal frees no id for the next creation.
    ASSERT_EQ(TresorRmvMk(kDomain, 2), TRESOR_OK);
    id = 0;
    ASSERT_EQ(TresorCreateMkEx(kDomain, &id), TRESOR_OK);
    // Key 1 is the highest one left, yet the new id is 3. Handing out 2 again would pair c2 with a
    // different key; instead c2 reports an unknown key below.
    EXPECT_EQ(id, 3u);
    (void)Decrypt(c2, &r);
    EXPECT_EQ(r, TRESOR_ERR_KEY_UNKNOWN);
}

TEST(Keystore, RefusedKeyOperations)
{
    Pair p;
    Closer c;
    ASSERT_EQ(Open(p), TRESOR_OK);
    uint32_t id = 0;
    // Creating a key names the unknown domain, whereas asking for the highest id gives
    // TRESOR_ERR_NO_KEY both for an unknown domain and for a known one without keys.
    EXPECT_EQ(TresorCreateMkEx(kDomain, &id), TRESOR_ERR_DOMAIN_UNKNOWN);
    EXPECT_EQ(TresorGetMaxMkId(kDomain, &id), TRESOR_ERR_NO_KEY);
    ASSERT_EQ(AddDomain(kDomain), TRESOR_OK);
    EXPECT_EQ(AddDomain(kDomain), TRESOR_ERR_DOMAIN_EXISTS);
    EXPECT_EQ(TresorGetMaxMkId(kDomain, &id), TRESOR_ERR_NO_KEY);
    struct Case {
        uint32_t id;
        size_t len;
        TresorResult code;
    };
    // The rows run in order on one keystore. The refused lengths 15 and 1025 must leave id 7 free
    // for the 16-byte key, and the row after that finds the id taken.
    const Case cases[] = {
        {0, 32, TRESOR_ERR_PARAM}, {7, 15, TRESOR_ERR_KEY_LENGTH}, {7, 1025, TRESOR_ERR_KEY_LENGTH},
        {7, 16, TRESOR_OK},        {7, 32, TRESOR_ERR_KEY_EXISTS}, {8, 1024, TRESOR_OK},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.id * 10000 + k.len);
        const auto key = Key(7, k.len);
        EXPECT_EQ(TresorRegisterMkEx(kDomain, k.id, key.data(), static_cast<uint32_t>(k.len)), k.code);
    }
    EXPECT_EQ(TresorRmvMk(kDomain, 99), TRESOR_ERR_KEY_UNKNOWN);
    EXPECT_EQ(TresorActivateMk(kDomain, 99), TRESOR_ERR_KEY_UNKNOWN);
    // An explicit id moves the domain's next id past it.
    id = 0;
    ASSERT_EQ(TresorCreateMkEx(kDomain, &id), TRESOR_OK);
    EXPECT_EQ(id, 9u);
}

// The keystore holds up to 65,536 keys; the image is built with the
// component's own writer rather than 65,536 commits.
TEST(Keystore, CapacityIs65536Keys)
{
    Pair p;
    tresor::KeystoreState st;
    st.generation = 1;
    st.id.fill(0x42);
    st.root = tresor::SecretBytes(tresor::kRootSecretLen);
    // The last id handed out is kept apart from the keys and must match the end of the loop, since
    // new ids continue from it.
    st.lastKeyIds[kDomain] = TRESOR_MAX_KEYS;
    const auto key = Key(1, TRESOR_MIN_KEY_LEN);
    for (uint32_t id = 1; id <= TRESOR_MAX_KEYS; ++id) {
        tresor::KeyRecord rec;
        rec.domainId = kDomain;
        rec.keyId = id;
        rec.keyLen = TRESOR_MIN_KEY_LEN;
        std::array<uint8_t, tresor::kGcmNonceLen> nonce{};
        // The key id makes each nonce different. GCM must not be used twice with the same nonce
        // under one key.
        tresor::PutU32(nonce.data(), id);
        ASSERT_TRUE(tresor::WrapKey(st, nonce, key, &rec));
        st.keys.emplace(tresor::KeyIndex(kDomain, id), std::move(rec));
    }
    std::vector<uint8_t> image;
    ASSERT_TRUE(tresor::SerializeImage(st, &image));
    Write(p.main, image);
    Write(p.backup, image);
    Closer c;
    ASSERT_EQ(Open(p), TRESOR_OK);
    ASSERT_EQ(AddDomain(kDomain), TRESOR_OK);
    EXPECT_EQ(MaxId(kDomain), TRESOR_MAX_KEYS);
    uint32_t id = 0;
    EXPECT_EQ(TresorCreateMkEx(kDomain, &id), TRESOR_ERR_CAPACITY);
    EXPECT_EQ(Read(p.main), image);
    // Room again after a removal.
    ASSERT_EQ(TresorRmvMk(kDomain, 1), TRESOR_OK);
    EXPECT_EQ(TresorCreateMkEx(kDomain, &id), TRESOR_OK);
    // The limit counts keys, not ids: removing key 1 makes room, and the next id is still one past
    // the last one, 65,537.
    EXPECT_EQ(id, TRESOR_MAX_KEYS + 1);
}

// Every operation on the keystore state starts the same way: a closed
// instance, an erased keystore and a thread lock that cannot be taken each
// refuse it with their own code, before anything is read or written.
bool g_failThreadLock = false;

int FlakyLock(void *handle)
{
    return g_failThreadLock ? -1 : LockCallback(handle);
}

bool g_failUnlock = false;
bool g_failProcUnlock = false;

int FailingUnlock(void *handle)
{
    const int r = UnlockCallback(handle);
    return g_failUnlock ? -1 : r;
}

int FailingProcUnlock(void *handle)
{
    const int r = ProcUnlockCallback(handle);
    return g_failProcUnlock ? -1 : r;
}

TEST(Keystore, ClosedErasedOrUnlockableInstancesRefuseEveryOperation)
{
    Pair p;
    std::vector<uint8_t> cipher;
    {
        Closer c;
        ASSERT_EQ(Open(p), TRESOR_OK);
        ASSERT_EQ(AddDomain(kDomain), TRESOR_OK);
        ASSERT_EQ(ImportActive(kDomain, 1, Key(1)), TRESOR_OK);
        TresorResult r = TRESOR_OK;
        cipher = Encrypt(kDomain, {1, 2, 3}, &r);
        ASSERT_EQ(r, TRESOR_OK);
    }
    const std::vector<uint8_t> image = Read(p.main);
    const std::vector<std::pair<const char *, std::function<TresorResult()>>> operations = {
        {"add domain",
         [] {
             TresorDomainRecord d{};
             d.domainId = kDomain + 1;
             return TresorAddDomainEx(&d);
         }},
        {"max key id",
         [] {
             uint32_t id = 0;
             return TresorGetMaxMkId(kDomain, &id);
         }},
        {"create key",
         [] {
             uint32_t id = 0;
             return TresorCreateMkEx(kDomain, &id);
         }},
        {"remove key", [] { return TresorRmvMk(kDomain, 1); }},
        {"encrypt",
         [] {
             TresorResult r = TRESOR_OK;
             (void)Encrypt(kDomain, {4, 5}, &r);
             return r;
         }},
        {"decrypt",
         [&] {
             TresorResult r = TRESOR_OK;
             (void)Decrypt(cipher, &r);
             return r;
         }},
        {"erase", [] { return TresorSecureEraseKeystore(); }},
    };
    const auto expectAll = [&](const char *state, TresorResult code) {
        for (const auto &[name, op] : operations) {
            SCOPED_TRACE(std::string(state) + ": " + name);
            EXPECT_EQ(op(), code);
        }
    };

    expectAll("closed", TRESOR_ERR_NOT_OPEN);

    TresorCallbackTable flaky = RealTable();
    flaky.lock = FlakyLock;
    {
        Closer c;
        ASSERT_EQ(Open(p, flaky), TRESOR_OK);
        ASSERT_EQ(AddDomain(kDomain), TRESOR_OK);  // domains live in memory only
        g_failThreadLock = true;
        expectAll("lock fails", TRESOR_ERR_LOCK);
        g_failThreadLock = false;
    }
    EXPECT_EQ(Read(p.main), image);
    EXPECT_EQ(Read(p.backup), image);

    // An unlock that fails may leave the lock held; the next lock of the
    // same call would then wait for ever. The unlocks here do release, so
    // only the refusal shows.
    for (const bool processLock : {false, true}) {
        SCOPED_TRACE(processLock ? "process unlock" : "thread unlock");
        TresorCallbackTable unlocking = RealTable();
        unlocking.unlock = FailingUnlock;
        unlocking.procUnlock = FailingProcUnlock;
        Closer c;
        ASSERT_EQ(Open(p, unlocking), TRESOR_OK);
        ASSERT_EQ(AddDomain(kDomain), TRESOR_OK);
        (processLock ? g_failProcUnlock : g_failUnlock) = true;
        uint32_t id = 0;
        (void)TresorCreateMkEx(kDomain, &id);  // a commit takes both locks
        g_failUnlock = g_failProcUnlock = false;
        expectAll("after a failed unlock", TRESOR_ERR_LOCK);
    }

    Closer c;
    ASSERT_EQ(Open(p), TRESOR_OK);
    ASSERT_EQ(AddDomain(kDomain), TRESOR_OK);
    ASSERT_EQ(TresorSecureEraseKeystore(), TRESOR_OK);
    EXPECT_FALSE(Exists(p.main));
    expectAll("erased", TRESOR_ERR_ERASED);
}

// A copy that exists but cannot be read (EIO, a file that cannot be opened
// now) may be the newer one: the open goes on from the other copy without
// repairing it, and no commit writes over it; once it reads again it wins.
std::string g_unreadable;

FILE *FopenUnreadable(const char *path, int mode)
{
    if (mode == TRESOR_FILE_READ && g_unreadable == path) {
        return nullptr;
    }
    return FopenCallback(path, mode);
}

TEST(Keystore, AnUnreadableCopyIsNeitherRepairedNorWrittenOver)
{
    Damaged d;
    Write(d.pair.main, d.older);  // the backup holds the newer state
    TresorCallbackTable table = RealTable();
    table.fopenFn = FopenUnreadable;
    g_unreadable = d.pair.backup;
    {
        Closer c;
        ASSERT_EQ(Open(d.pair, table), TRESOR_OK);
        ASSERT_EQ(AddDomain(kDomain), TRESOR_OK);
        uint32_t id = 0;
        EXPECT_EQ(TresorCreateMkEx(kDomain, &id), TRESOR_ERR_IO);
    }
    EXPECT_EQ(Read(d.pair.backup), d.good);
    EXPECT_EQ(Read(d.pair.main), d.older);
    // With the main copy missing too, nothing is readable: refused, and no
    // new keystore is written over the one that could not be read.
    ::unlink(d.pair.main.c_str());
    {
        Closer c;
        EXPECT_EQ(Open(d.pair, table), TRESOR_ERR_NO_VALID_COPY);
    }
    EXPECT_FALSE(Exists(d.pair.main));
    EXPECT_EQ(Read(d.pair.backup), d.good);
    g_unreadable.clear();
    Closer c;
    ASSERT_EQ(Open(d.pair), TRESOR_OK);
    EXPECT_EQ(Read(d.pair.main), d.good);
}

// ---- A created key waits for its activation ----
// Creating a key and activating it costs one write of the pair; a created
// key that is never activated is written by the next commit or the close,
// and a process that dies first leaves the keystore as it was.

int g_writes = 0;
int g_flushes = 0;
int g_failWrites = 0;  // the next n writes fail

int CountingWrite(const void *data, size_t len, FILE *stream)
{
    ++g_writes;
    if (g_failWrites > 0) {
        --g_failWrites;
        return 0;
    }
    return FwriteCallback(data, len, stream);
}

int CountingFlush(FILE *stream)
{
    ++g_flushes;
    return FflushCallback(stream);
}

TresorCallbackTable Counting(TresorCallbackTable t)
{
    g_writes = g_flushes = g_failWrites = 0;
    t.fwriteFn = CountingWrite;
    t.fflushFn = CountingFlush;
    return t;
}

uint64_t Generation(const std::string &path)
{
    const auto image = Read(path);
    return image.size() >= tresor::kImageMinLen ? tresor::GetU64(image.data() + 16) : 0;
}

// The operations of one instance kind: the process-wide instance or a
// private one, through the component's single or ...Mul calls.
class Opened {
public:
    explicit Opened(bool privateInstance) : private_(privateInstance) {}
    ~Opened() { (void)Close(); }
    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;

    TresorResult Open(const Pair &p, bool counting)
    {
        if (!private_) {
            open_ = true;
            return tresor_test::Open(p, counting ? Counting(RealTable()) : RealTable());
        }
        TresorCallbackTable t{};
        RegFunCallbackMul(&t);
        if (counting) {
            t = Counting(t);
        }
        const uint32_t id = static_cast<uint32_t>(::getpid()) + KESTREL_KEYMGMT_INSTANCE_ID_BASE;
        if (TresorResult r = VigilCreateInstanceMul(&handle_, &id, sizeof id, &t); r != TRESOR_OK) {
            return r;
        }
        const TresorKsfName names{p.main.c_str(), p.backup.c_str(), nullptr};
        TresorInitRecord init{};
        init.role = TRESOR_ROLE_DEFAULT;
        init.names = &names;
        open_ = true;
        return VigilInitializeTresorMul(handle_, &init);
    }
    TresorResult AddDomain(uint32_t domain)
    {
        if (!private_) {
            return tresor_test::AddDomain(domain);
        }
        TresorDomainRecord d{};
        d.domainId = domain;
        TresorKeyTypeRecord kt{};
        kt.keyType = TRESOR_KEY_TYPE_MASTER;
        kt.keyLen = 32;
        const TresorResult r = TresorAddDomainExMul(handle_, &d);
        return r != TRESOR_OK ? r : TresorAddDomainKeyTypeExMul(handle_, domain, &kt);
    }
    TresorResult Create(uint32_t domain, uint32_t *id)
    {
        if (!private_) {
            return TresorCreateMkEx(domain, id);
        }
        const TresorMkIndex key{domain, *id};
        const TresorMkIndexList index{1, &key};
        return TresorCreateMkMul(handle_, &index, id);
    }
    TresorResult Activate(uint32_t domain, uint32_t id)
    {
        if (!private_) {
            return TresorActivateMk(domain, id);
        }
        const TresorMkIndex key{domain, id};
        const TresorMkIndexList index{1, &key};
        return TresorActivateMkMul(handle_, &index);
    }
    TresorResult Close()
    {
        if (!open_) {
            return TRESOR_OK;
        }
        open_ = false;
        const TresorResult r = private_ ? VigilFinalizeMul(handle_) : VigilFinalizeEx();
        handle_ = nullptr;
        return r;
    }

private:
    bool private_;
    bool open_ = false;
    void *handle_ = nullptr;
};

// A keystore with key 1 active in kDomain.
void Seed(const Pair &p)
{
    Closer c;
    ASSERT_EQ(Open(p), TRESOR_OK);
    ASSERT_EQ(AddDomain(kDomain), TRESOR_OK);
    ASSERT_EQ(ImportActive(kDomain, 1, Key(1)), TRESOR_OK);
}

// The highest id of kDomain that a fresh open of the pair finds.
uint32_t MaxIdOnDisk(const Pair &p)
{
    Closer c;
    EXPECT_EQ(Open(p), TRESOR_OK);
    EXPECT_EQ(AddDomain(kDomain), TRESOR_OK);
    return MaxId(kDomain);
}

TEST(Keystore, CreatingAndActivatingAKeyCostsOneWriteOfThePair)
{
    for (const bool privateInstance : {false, true}) {
        SCOPED_TRACE(privateInstance ? "private instance" : "process-wide instance");
        Pair p;
        Seed(p);
        const auto before = Read(p.main);
        Opened in(privateInstance);
        ASSERT_EQ(in.Open(p, true), TRESOR_OK);
        ASSERT_EQ(in.AddDomain(kDomain), TRESOR_OK);
        EXPECT_EQ(g_writes, 0);
        uint32_t id = 0;
        ASSERT_EQ(in.Create(kDomain, &id), TRESOR_OK);
        EXPECT_EQ(id, 2u);
        // Nothing written yet: the key encrypts nothing before it is active.
        EXPECT_EQ(g_writes, 0);
        EXPECT_EQ(Read(p.main), before);
        ASSERT_EQ(in.Activate(kDomain, id), TRESOR_OK);
        // One commit: each copy written whole once and synced once.
        EXPECT_EQ(g_writes, 2);
        EXPECT_EQ(g_flushes, 2);
        EXPECT_EQ(Generation(p.main), Generation(p.backup));
        EXPECT_EQ(Generation(p.main), tresor::GetU64(before.data() + 16) + 1);
        ASSERT_EQ(in.Close(), TRESOR_OK);
        EXPECT_EQ(g_writes, 2);  // the close writes nothing more
        EXPECT_EQ(MaxIdOnDisk(p), 2u);
        Closer c;
        ASSERT_EQ(Open(p), TRESOR_OK);
        ASSERT_EQ(AddDomain(kDomain), TRESOR_OK);
        TresorResult r = TRESOR_OK;
        const auto cipher = Encrypt(kDomain, {7, 7}, &r);
        ASSERT_EQ(r, TRESOR_OK);
        EXPECT_EQ(tresor::GetU32(cipher.data() + 12), 2u);  // the active key of highest id
    }
}

TEST(Keystore, ACreatedKeyNeverActivatedIsWrittenByTheNextCommitOrTheClose)
{
    struct Case {
        const char *name;
        // Runs after key 2 was created on the open instance (counting table).
        std::function<void(Opened &, const Pair &)> then;
        uint32_t maxOnDisk;  // what a fresh open then finds
    };
    const Case cases[] = {
        {"the instance is closed",
         [](Opened &in, const Pair &) {
             EXPECT_EQ(in.Close(), TRESOR_OK);
             EXPECT_EQ(g_writes, 2);
         },
         2},
        {"another key is created first: both in one write",
         [](Opened &in, const Pair &p) {
             const uint64_t generation = Generation(p.main);
             uint32_t id = 0;
             ASSERT_EQ(in.Create(kDomain, &id), TRESOR_OK);
             EXPECT_EQ(id, 3u);
             EXPECT_EQ(g_writes, 2);
             EXPECT_EQ(Generation(p.main), generation + 1);
             EXPECT_EQ(in.Close(), TRESOR_OK);
             EXPECT_EQ(g_writes, 2);
         },
         3},
        {"the activation's write fails: the key waits for the close",
         [](Opened &in, const Pair &p) {
             const auto before = Read(p.main);
             g_failWrites = 1;
             EXPECT_EQ(in.Activate(kDomain, 2), TRESOR_ERR_IO);
             // The backup is written first: the main copy keeps the state.
             EXPECT_EQ(Read(p.main), before);
             EXPECT_EQ(in.Close(), TRESOR_OK);
         },
         2},
        {"the close cannot write it: dropped, the keystore left as it was",
         [](Opened &in, const Pair &p) {
             const auto before = Read(p.main);
             g_failWrites = 1;
             EXPECT_EQ(in.Close(), TRESOR_ERR_IO);
             EXPECT_EQ(Read(p.main), before);
         },
         1},
    };
    for (const bool privateInstance : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(privateInstance ? "private: " : "process-wide: ") + c.name);
            Pair p;
            Seed(p);
            {
                Opened in(privateInstance);
                ASSERT_EQ(in.Open(p, true), TRESOR_OK);
                ASSERT_EQ(in.AddDomain(kDomain), TRESOR_OK);
                uint32_t id = 0;
                ASSERT_EQ(in.Create(kDomain, &id), TRESOR_OK);
                ASSERT_EQ(id, 2u);
                c.then(in, p);
            }
            EXPECT_EQ(MaxIdOnDisk(p), c.maxOnDisk);
            EXPECT_EQ(Read(p.main), Read(p.backup));  // repaired by that open where needed
            // A written key is there as a new key (it can be made inactive).
            Closer closer;
            ASSERT_EQ(Open(p), TRESOR_OK);
            ASSERT_EQ(AddDomain(kDomain), TRESOR_OK);
            EXPECT_EQ(TresorSetMkStatus(kDomain, 2, TRESOR_MK_INACTIVE),
                      c.maxOnDisk >= 2 ? TRESOR_OK : TRESOR_ERR_KEY_UNKNOWN);
        }
    }
}

TEST(Keystore, AProcessThatDiesBeforeTheActivationLeavesTheKeystoreAsItWas)
{
    Pair p;
    Seed(p);
    const auto main = Read(p.main);
    const auto backup = Read(p.backup);
    const auto child = kestrel::testing::RunInChild([&] {
        if (Open(p) != TRESOR_OK || AddDomain(kDomain) != TRESOR_OK) {
            return 1;
        }
        uint32_t id = 0;
        if (TresorCreateMkEx(kDomain, &id) != TRESOR_OK || id != 2) {
            return 2;
        }
        ::_exit(kCrashExit);  // as a kill would: no close
    });
    ASSERT_EQ(child.ExitCode(), kCrashExit);
    EXPECT_EQ(Read(p.main), main);
    EXPECT_EQ(Read(p.backup), backup);
    // Nothing on disk or in any cipher text names the lost key, so its id
    // is handed out again.
    Closer c;
    ASSERT_EQ(Open(p), TRESOR_OK);
    ASSERT_EQ(AddDomain(kDomain), TRESOR_OK);
    uint32_t id = 0;
    ASSERT_EQ(TresorCreateMkEx(kDomain, &id), TRESOR_OK);
    EXPECT_EQ(id, 2u);
}

// Between the create and the activation no other process can write the
// pair while the caller holds its exclusion. When that lapses, the pending
// key is carried over another writer's commit while its id is free there,
// and dropped when the other writer took the id, whose key stays whole.
TEST(Keystore, AnotherWritersCommitBeforeTheActivationIsKept)
{
    for (const bool sameId : {false, true}) {
        SCOPED_TRACE(sameId ? "the other writer took the id" : "the id is still free");
        Pair p;
        Seed(p);
        const auto cipher9 = [] {
            Pair elsewhere;
            Closer c;
            EXPECT_EQ(Open(elsewhere), TRESOR_OK);
            EXPECT_EQ(AddDomain(kDomain), TRESOR_OK);
            EXPECT_EQ(ImportActive(kDomain, 2, Key(9)), TRESOR_OK);
            TresorResult r = TRESOR_OK;
            return Encrypt(kDomain, {9, 9, 9}, &r);
        }();
        Opened in(true);
        ASSERT_EQ(in.Open(p, false), TRESOR_OK);
        ASSERT_EQ(in.AddDomain(kDomain), TRESOR_OK);
        uint32_t id = 0;
        ASSERT_EQ(in.Create(kDomain, &id), TRESOR_OK);
        ASSERT_EQ(id, 2u);
        // The other writer uses the process-wide instance, which this
        // process never opened.
        const auto child = kestrel::testing::RunInChild([&] {
            Closer c;
            if (Open(p) != TRESOR_OK || AddDomain(kDomain) != TRESOR_OK || AddDomain(kDomain + 1) != TRESOR_OK) {
                return 1;
            }
            return (sameId ? ImportActive(kDomain, 2, Key(9)) : ImportActive(kDomain + 1, 7, Key(7))) == TRESOR_OK ? 0
                                                                                                                   : 2;
        });
        ASSERT_EQ(child.ExitCode(), 0);
        EXPECT_EQ(in.Activate(kDomain, 2), TRESOR_OK);
        ASSERT_EQ(in.Close(), TRESOR_OK);

        Closer c;
        ASSERT_EQ(Open(p), TRESOR_OK);
        ASSERT_EQ(AddDomain(kDomain), TRESOR_OK);
        ASSERT_EQ(AddDomain(kDomain + 1), TRESOR_OK);
        EXPECT_EQ(MaxId(kDomain), 2u);
        EXPECT_EQ(MaxId(kDomain + 1), sameId ? 0u : 7u);
        // Key 2 is the other writer's when it took the id: its cipher text
        // still decrypts.
        TresorResult r = TRESOR_OK;
        (void)Decrypt(cipher9, &r);
        EXPECT_EQ(r, sameId ? TRESOR_OK : TRESOR_ERR_KEY_CHECK);
    }
}

// A kill at either write of the one commit that carries a created key and
// its activation leaves the last state or the new one, never the key
// without its activation.
TEST(Keystore, ACrashInTheCommitOfACreatedKeyAndItsActivation)
{
    for (int write = 1; write <= 2; ++write) {
        for (Fault fault : {Fault::Prefix0, Fault::Half, Fault::AllButOne}) {
            SCOPED_TRACE("write " + std::to_string(write) + ", fault " + std::to_string(static_cast<int>(fault)));
            Pair p;
            Seed(p);
            const auto child = kestrel::testing::RunInChild([&] {
                if (Open(p, FaultyTable(write, fault)) != TRESOR_OK || AddDomain(kDomain) != TRESOR_OK) {
                    return 1;
                }
                uint32_t id = 0;
                if (TresorCreateMkEx(kDomain, &id) != TRESOR_OK) {
                    return 2;
                }
                (void)TresorActivateMk(kDomain, id);
                return 3;  // the fault ends the process before this
            });
            ASSERT_EQ(child.ExitCode(), kCrashExit);
            Closer c;
            ASSERT_EQ(Open(p), TRESOR_OK);
            EXPECT_EQ(Read(p.main), Read(p.backup));
            ASSERT_EQ(AddDomain(kDomain), TRESOR_OK);
            EXPECT_EQ(MaxId(kDomain), write == 1 ? 1u : 2u);
            TresorResult r = TRESOR_OK;
            const auto cipher = Encrypt(kDomain, {3}, &r);
            ASSERT_EQ(r, TRESOR_OK);
            EXPECT_EQ(tresor::GetU32(cipher.data() + 12), write == 1 ? 1u : 2u);
        }
    }
}

}  // namespace
