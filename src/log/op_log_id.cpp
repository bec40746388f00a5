// The operation-log id "[user(uid)@host@tty] ": who runs the process, worked
// out once and then fixed for the life of the process.
#include <pwd.h>
#include <unistd.h>
#include <utmp.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "log/internal.h"
#include "sys/fd.h"
#include "platform/annexk/annexk.h"

namespace kestrel::log {
namespace {

constexpr size_t kFieldSize = 64;  // user, host and terminal: at most 63 characters
constexpr int kMaxLoginRecords = 1024;
constexpr const char kUnknown[] = "UnKnown";
constexpr const char kFallbackId[] = "[UnKnown(UnKnown)@UnKnown@UnKnown ";
constexpr const char kDevPrefix[] = "/dev/";

char g_opLogId[KESTREL_LOG_OP_ID_SIZE] = {};
std::once_flag g_opLogIdOnce;

void CopyField(char (&dst)[kFieldSize], const char *src, size_t len)
{
    if (strncpy_s(dst, sizeof(dst), src, len) != 0) {
        (void)strncpy_s(dst, sizeof(dst), kUnknown, sizeof(kUnknown) - 1);
    }
}

void CopyField(char (&dst)[kFieldSize], const char *src)
{
    CopyField(dst, src, std::strlen(src));
}

// User name and id of the real user; "UnKnown" and 0 without an entry.
void LookUpUser(char (&name)[kFieldSize], long &uid)
{
    CopyField(name, kUnknown);
    uid = 0;
    char buf[16384];  // enough for any password entry of a sane system
    struct passwd entry {};
    struct passwd *found = nullptr;
    if (getpwuid_r(getuid(), &entry, buf, sizeof(buf), &found) != 0 || found == nullptr || found->pw_name == nullptr) {
        return;
    }
    uid = static_cast<long>(found->pw_uid);
    if (std::strlen(found->pw_name) > kFieldSize - 1) {
        sys::ConsolePrintf("Warn: Failed to set user name.\n");
        return;
    }
    CopyField(name, found->pw_name);
}

// Remote host of the login on terminal tty (e.g. "/dev/pts/0"), from the
// first user-process login record whose line names that terminal.
void LookUpHost(const char *tty, char (&host)[kFieldSize])
{
    CopyField(host, kUnknown);
    if (std::strncmp(tty, kDevPrefix, sizeof(kDevPrefix) - 1) != 0) {
        return;
    }
    const char *line = tty + sizeof(kDevPrefix) - 1;
    setutent();
    struct utmp entry {};
    struct utmp *rec = nullptr;
    for (int i = 0; i < kMaxLoginRecords && getutent_r(&entry, &rec) == 0 && rec != nullptr; ++i) {
        if (rec->ut_type != USER_PROCESS) {
            continue;
        }
        const size_t lineLen = strnlen(rec->ut_line, sizeof(rec->ut_line));
        if (lineLen == 0 || lineLen == sizeof(rec->ut_line) || lineLen != std::strlen(line) ||
            std::memcmp(rec->ut_line, line, lineLen) != 0) {
            continue;
        }
        const size_t hostLen = strnlen(rec->ut_host, sizeof(rec->ut_host));
        if (hostLen == 0 || hostLen == sizeof(rec->ut_host) || hostLen > kFieldSize - 1) {
            continue;
        }
        CopyField(host, rec->ut_host, hostLen);
        break;
    }
    endutent();
}

void ComputeOpLogId()
{
    char user[kFieldSize] = {};
    long uid = 0;
    LookUpUser(user, uid);

    char tty[kFieldSize] = {};
    char host[kFieldSize] = {};
    if (ttyname_r(STDIN_FILENO, tty, sizeof(tty)) != 0) {
        CopyField(tty, kUnknown);
        CopyField(host, kUnknown);
    } else {
        LookUpHost(tty, host);
    }

    if (sprintf_s(g_opLogId, sizeof(g_opLogId), "[%s(%ld)@%s@%s] ", user, uid, host, tty) < 0) {
        sys::ConsolePrintf("Warn: Failed to format operation log id.\n");
        (void)strncpy_s(g_opLogId, sizeof(g_opLogId), kFallbackId, sizeof(kFallbackId) - 1);
    }
}

}  // namespace
}  // namespace kestrel::log

extern "C" {

void InitOpLogId(void)
{
    // Once per process; the once-flag also makes a first use from several
    // threads at the same time safe.
    std::call_once(kestrel::log::g_opLogIdOnce, kestrel::log::ComputeOpLogId);
}

const char *GetOpLogId(void)
{
    InitOpLogId();
    return kestrel::log::g_opLogId;
}

}  // extern "C"
