// The guards that log: on failure each writes its record to the right log at
// the error level and returns the right status; on success it writes nothing
// and goes on; the guarded expression runs once either way. The must-use
// status goes up through them with its code.
#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>

#include "log/guard.h"
#include "support/log_capture.h"

namespace kestrel {
namespace {

using testing::LogCapture;

int g_calls = 0;

Status Step(Status result)
{
    ++g_calls;
    return result;
}

// Each function runs one guard over Step(result) and returns 0 when it went on.
Status RunGuard(Status result)
{
    KESTREL_LOG_GUARD(Step(result), "Step failed!");
    return KESTREL_OK;
}
Status RunGuardCode(Status result)
{
    KESTREL_LOG_GUARD_CODE(Step(result), "Step failed, ret = %d.");
    return KESTREL_OK;
}
Status RunEnsure(Status result)
{
    KESTREL_LOG_ENSURE(Step(result) == KESTREL_OK, KESTREL_ERR_INVALID, "Step gave %d, len = %u", result, 7U);
    return KESTREL_OK;
}
Status RunSecGuard(Status result)
{
    KESTREL_SECLOG_GUARD(Step(result), "Step failed!");
    return KESTREL_OK;
}
Status RunSecGuardCode(Status result)
{
    KESTREL_SECLOG_GUARD_CODE(Step(result), "Step failed, ret = %d.");
    return KESTREL_OK;
}
Status RunSecEnsure(Status result)
{
    KESTREL_SECLOG_ENSURE(Step(result) == KESTREL_OK, KESTREL_ERR_INVALID, "Step gave %d, len = %u", result, 7U);
    return KESTREL_OK;
}

struct Case {
    const char *name;
    Status (*run)(Status);
    char kind;             // the log the record goes to
    const char *expected;  // the record for result -5
    Status returned;       // what the guard returns for result -5
};

TEST(LogGuard, FailureLogsItsRecordOnceAndReturnsItsStatus)
{
    const Case cases[] = {
        {"guard", RunGuard, 'r', "Step failed!", -5},
        {"guard code", RunGuardCode, 'r', "Step failed, ret = -5.", -5},
        {"ensure", RunEnsure, 'r', "Step gave -5, len = 7", KESTREL_ERR_INVALID},
        {"security guard", RunSecGuard, 's', "Step failed!", -5},
        {"security guard code", RunSecGuardCode, 's', "Step failed, ret = -5.", -5},
        {"security ensure", RunSecEnsure, 's', "Step gave -5, len = 7", KESTREL_ERR_INVALID},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture(LogCapture::Logs::kAll);
        g_calls = 0;
        EXPECT_EQ(c.run(-5), c.returned);
        EXPECT_EQ(g_calls, 1);
        ASSERT_EQ(capture.Records().size(), 1U) << capture.Text();
        EXPECT_EQ(capture.Count(c.expected, KESTREL_LOG_ERROR, c.kind), 1U) << capture.Text();
    }
}

TEST(LogGuard, SuccessGoesOnWithoutARecord)
{
    for (Status (*run)(Status) : {RunGuard, RunGuardCode, RunEnsure, RunSecGuard, RunSecGuardCode, RunSecEnsure}) {
        LogCapture capture(LogCapture::Logs::kAll);
        g_calls = 0;
        EXPECT_EQ(run(KESTREL_OK), KESTREL_OK);
        EXPECT_EQ(g_calls, 1);
        EXPECT_TRUE(capture.Records().empty()) << capture.Text();
    }
}

// The must-use status: made from any code, compared with codes, and given
// back as int32_t only when asked; a bool is refused.
static_assert(std::is_convertible_v<int32_t, CheckedStatus>);
static_assert(!std::is_convertible_v<CheckedStatus, int32_t>);
static_assert(!std::is_constructible_v<CheckedStatus, bool>);
static_assert(CheckedStatus(KESTREL_ERR_INVALID) == KESTREL_ERR_INVALID && IsOk(CheckedStatus(KESTREL_OK)));

CheckedStatus CheckedStep(int32_t result)
{
    ++g_calls;
    return result;
}
CheckedStatus RunCheckedGuards(int32_t first, int32_t second)
{
    KESTREL_GUARD(CheckedStep(first));
    KESTREL_LOG_GUARD_CODE(CheckedStep(second), "Checked step failed, ret = %d.");
    return KESTREL_OK;
}

TEST(LogGuard, CheckedStatusGoesUpThroughTheGuardsWithItsCode)
{
    struct {
        int32_t first, second, returned;
        size_t calls;
        const char *record;  // nullptr: none
    } const cases[] = {
        {KESTREL_OK, KESTREL_OK, KESTREL_OK, 2, nullptr},
        {KESTREL_ERR_ALLOC, KESTREL_OK, KESTREL_ERR_ALLOC, 1, nullptr},
        {KESTREL_OK, KESTREL_ERR_PEER_RECV, KESTREL_ERR_PEER_RECV, 2, "Checked step failed, ret = 309."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.returned);
        LogCapture capture;
        g_calls = 0;
        EXPECT_EQ(RunCheckedGuards(c.first, c.second).code(), c.returned);
        EXPECT_EQ(static_cast<size_t>(g_calls), c.calls);
        EXPECT_EQ(capture.Records().size(), c.record == nullptr ? 0U : 1U) << capture.Text();
        if (c.record != nullptr) {
            EXPECT_TRUE(capture.Has(c.record, KESTREL_LOG_ERROR)) << capture.Text();
        }
    }
}

}  // namespace
}  // namespace kestrel
