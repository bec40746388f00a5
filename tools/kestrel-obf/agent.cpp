/*
 * Connects the tool to an agent over the kestrel library: one function turns a JSON configuration
 * into checked settings, three others use them to query, register or delete a seed. Each of the
 * three first loads the secret files into an AgentSecrets, then installs a LibraryLog, then makes
 * one library call. A non-zero result becomes a single Failure, whose text is put together from
 * the result code and the error records captured during that call. The captured records sit in
 * static storage without a lock, so these calls must not overlap.
 */
#include "agent.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine.h"
#include "kestrel/devtools.h"
#include "kestrel/log.h"
#include "kestrel/seedclient.h"
#include "kestrel/util.h"
#include "library_logs.h"
#include "safetensors.h"

namespace kobf {
namespace {

// Key-file passwords and PSK key material are small; a larger file is not one.
constexpr uint32_t kMaxSecretLen = 4096;
// The limit is inclusive: a configuration of exactly 1048576 bytes is accepted, one byte more is
// refused.
constexpr std::streamsize kMaxConfLen = 1 << 20;

// Relative paths count from the configuration file's directory, not the working directory:
// "pki/a.pem" named in "conf/agent.json" becomes "conf/pki/a.pem". An empty or absolute path comes
// back unchanged.
std::string Resolve(const std::filesystem::path &base, const std::string &p)
{
    if (p.empty() || std::filesystem::path(p).is_absolute()) {
        return p;
    }
    return (base / p).string();
}

// AgentSecrets holds the strings and secret bytes an AgentConnConf and a
// SecretInfo point into, for the length of one call.
struct AgentSecrets {
    Seed password;
    Seed wkInfo;
    AgentConnConf conf{};
    SecretInfo secret{};

    // conf and secret receive raw pointers into s and into the two Seed members, so the settings
    // and this object must both outlive the library call. Either file read can throw, which
    // happens before the library is called at all.
    explicit AgentSecrets(const AgentSettings &s)
        : password(ReadPrivateFile(s.priKeyPwdFile, "key-file password file", 1, kMaxSecretLen, "the password")),
          wkInfo(ReadPrivateFile(s.wkInfoFile, "key material file", 1, kMaxSecretLen, "the key material"))
    {
        // The password file may end in a line feed, which is not part of it.
        uint32_t pwdLen = password.size();
        // Only the length shrinks; the buffer stays as read. A file holding "abc" plus CR LF has
        // size 5 and gives pwdLen 3. Trailing CR and LF bytes are all dropped, so a password
        // cannot end in one.
        while (pwdLen > 0 && (password.data()[pwdLen - 1] == '\n' || password.data()[pwdLen - 1] == '\r')) {
            --pwdLen;
        }
        // The read asks for at least one byte, but a file with nothing except line ends passes
        // that and reaches zero only here.
        if (pwdLen == 0) {
            throw Failure(s.priKeyPwdFile + ": the key-file password is empty");
        }
        conf.certFile = s.certFile.c_str();
        conf.priKeyFile = s.priKeyFile.c_str();
        conf.caFile = s.caFile.c_str();
        // An empty string means the field was not configured, and the library is told so with a
        // null pointer instead of an empty file name. cipherSuites below follows the same rule.
        conf.crlFile = s.crlFile.empty() ? nullptr : s.crlFile.c_str();
        conf.devCaFile = s.devCaFile.c_str();
        conf.devTlsVersion = s.devTlsVersion.c_str();
        conf.cipherSuites = s.cipherSuites.empty() ? nullptr : s.cipherSuites.c_str();
        conf.priKeyPwd = password.data();
        conf.priKeyPwdLen = pwdLen;
        conf.serverIp = s.serverIp.c_str();
        conf.serverPort = s.serverPort;
        secret.secretFile = s.secretFile.c_str();
        // Unlike the password, the key material is passed whole: a line feed at the end of its
        // file counts as part of it.
        secret.wkInfo = wkInfo.data();
        secret.wkInfoLen = wkInfo.size();
    }
};

std::string Where(const AgentSettings &s)
{
    return s.serverIp + ":" + std::to_string(s.serverPort);
}

// LibraryLog keeps the library's console chatter off the tool's output for
// as long as it lives; the last error record it saw ends the tool's one
// line of failure. The seed is fetched before any worker thread starts.
class LibraryLog {
public:
    // The callback has no context argument, so Write must be static and its results go to static
    // storage that outlives the object.
    LibraryLog() : logs_(&LibraryLog::Write, KESTREL_LOG_ERROR)
    {
        // Records of an earlier call would otherwise still be there and could be reported as the
        // reason for this one.
        Last().clear();
        Records().clear();
    }
    LibraryLog(const LibraryLog &) = delete;
    LibraryLog &operator=(const LibraryLog &) = delete;

    static std::string Reason() { return Last().empty() ? std::string() : ": " + Last(); }

    // DieFailure finds a record "... failed on the [N] device, ret = R." of
    // the library and gives N and R.
    static bool DieFailure(const char *what, int &die, int &ret)
    {
        // Records are searched oldest first, so the first matching failure decides, while Reason
        // quotes the newest record. For what = "Register seed", the record "Register seed failed
        // on the [2] device, ret = 5." gives die 2 and ret 5.
        for (const std::string &r : Records()) {
            const std::string head = std::string(what) + " failed on the [";
            if (r.starts_with(head) && std::sscanf(r.c_str() + head.size(), "%d] device, ret = %d.", &die, &ret) == 2) {
                return true;
            }
            // With the dies named, the record leaves the die out.
            const std::string listed = std::string(what) + " failed, ret = ";
            if (r.starts_with(listed) && std::sscanf(r.c_str() + listed.size(), "%d.", &ret) == 1) {
                // -1 tells DieText that the record named no die.
                die = -1;
                return true;
            }
        }
        return false;
    }

private:
    static std::string &Last()
    {
        static std::string last;
        return last;
    }
    static std::vector<std::string> &Records()
    {
        static std::vector<std::string> records;
        return records;
    }
    // Only error records reach it: the level is set to KESTREL_LOG_ERROR.
    static void Write(const char *, int, const char *format, va_list args)
    {
        std::string text = kestrel::tools::RecordText(format, args);
        // Copied before the move below empties text. Last keeps following new records even once
        // the list is full.
        Last() = text;
        // Bounds memory when the library logs many errors; DieFailure therefore sees just the
        // first 64 records of a call.
        if (Records().size() < 64) {
            Records().push_back(std::move(text));
        }
    }
    kestrel::tools::LibraryLogs logs_;
};

// DieText names the die of a failure record: its index, or the one die the
// user named, or "a die of --dies".
std::string DieText(int die, const std::vector<uint32_t> &dies)
{
    // With die -1 the user's own list has to serve: {3} gives "die 3", while {3, 5} cannot be
    // narrowed down and gives "a die of --dies".
    if (die >= 0) {
        return "die " + std::to_string(die);
    }
    return dies.size() == 1 ? "die " + std::to_string(dies[0]) : "a die of --dies";
}

// Explain puts a result of the library into the user's words: status 1 is
// the library's own (address, connection, TLS context), 7 the simulated
// agent's documented "no PSK under this hash"; anything else is named as
// the agent's result.
std::string Explain(int32_t rc, const char *operation)
{
    if (rc == 1) {
        return "the agent could not be reached (a bad address, no connection, or a TLS context that cannot be set "
               "up from the configuration's files)";
    }
    // Code 7 has this meaning for a query alone; for "register" or "delete" it falls through to
    // the plain result code.
    if (rc == 7 && std::string(operation) == "query") {
        return "the agent knows no PSK under this secret file's hash (as after a restart of the agent): register "
               "the seed again";
    }
    if (rc == 111) {
        return "the library refused an empty argument";
    }
    return "the agent's result code " + std::to_string(rc);
}

}  // namespace

AgentSettings LoadAgentSettings(const std::string &path)
{
    const std::string text = ReadTextFile(path, "agent configuration", false);
    if (text.size() > static_cast<size_t>(kMaxConfLen)) {
        throw Failure(path + ": cannot read the agent configuration: larger than 1 MiB");
    }
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const std::exception &e) {
        throw Failure(path + ": the agent configuration is not JSON: " + e.what());
    }
    if (!j.is_object()) {
        throw Failure(path + ": the agent configuration must be a JSON object");
    }
    const std::filesystem::path base = std::filesystem::path(path).parent_path();
    static const char *const kKnown[] = {"certFile",   "priKeyFile",    "priKeyPwdFile", "caFile",   "crlFile",
                                         "devCaFile",  "devTlsVersion", "cipherSuites",  "serverIp", "serverPort",
                                         "secretFile", "wkInfoFile",    "domainId",      "mkName",   "mkType"};
    // Refusing unknown keys also catches a misspelt optional field, which would otherwise be
    // ignored silently. A new field must be added to kKnown as well as read below.
    for (const auto &[key, value] : j.items()) {
        bool known = false;
        for (const char *k : kKnown) {
            known = known || key == k;
        }
        if (!known) {
            // A password written inline ("priKeyPwd") lands here too: it
            // would sit in a file meant to be shared.
            throw Failure(path + ": unknown field \"" + key + "\" in the agent configuration");
        }
    }
    auto text_field = [&](const char *name, bool required, std::string &out, bool isPath) {
        const auto it = j.find(name);
        if (it == j.end()) {
            if (required) {
                throw Failure(path + ": the agent configuration lacks \"" + name + "\"");
            }
            // An absent optional field leaves out untouched, so the value AgentSettings starts
            // with stays in force.
            return;
        }
        // An optional field is switched off by leaving it out; writing it as "" is an error.
        if (!it->is_string() || it->get_ref<const std::string &>().empty()) {
            throw Failure(path + ": \"" + name + "\" must be a non-empty string");
        }
        out = isPath ? Resolve(base, it->get<std::string>()) : it->get<std::string>();
    };
    auto number_field = [&](const char *name, bool required, uint64_t max, auto &out) {
        const auto it = j.find(name);
        if (it == j.end()) {
            if (required) {
                throw Failure(path + ": the agent configuration lacks \"" + name + "\"");
            }
            return;
        }
        // The range is checked on the 64-bit value before the narrowing cast: a port of 70000 is
        // refused here, where the cast alone would turn it into 4464. Negative numbers, fractions
        // and quoted numbers fail the type test.
        if (!it->is_number_unsigned() || it->get<uint64_t>() > max) {
            throw Failure(path + ": \"" + name + "\" must be a whole number from 0 to " + std::to_string(max));
        }
        out = static_cast<std::remove_reference_t<decltype(out)>>(it->get<uint64_t>());
    };
    AgentSettings s;
    text_field("certFile", true, s.certFile, true);
    text_field("priKeyFile", true, s.priKeyFile, true);
    text_field("priKeyPwdFile", true, s.priKeyPwdFile, true);
    text_field("caFile", true, s.caFile, true);
    text_field("crlFile", false, s.crlFile, true);
    text_field("devCaFile", true, s.devCaFile, true);
    text_field("devTlsVersion", false, s.devTlsVersion, false);
    text_field("cipherSuites", false, s.cipherSuites, false);
    text_field("serverIp", true, s.serverIp, false);
    number_field("serverPort", true, std::numeric_limits<uint16_t>::max(), s.serverPort);
    text_field("secretFile", true, s.secretFile, true);
    text_field("wkInfoFile", true, s.wkInfoFile, true);
    number_field("domainId", false, std::numeric_limits<uint32_t>::max(), s.domainId);
    text_field("mkName", false, s.mkName, false);
    number_field("mkType", false, std::numeric_limits<uint32_t>::max(), s.mkType);
    // number_field checks an upper bound only, so zero gets through it and needs this test.
    if (s.serverPort == 0) {
        throw Failure(path + ": \"serverPort\" must be from 1 to 65535");
    }
    return s;
}

Seed QueryAgentSeed(const AgentSettings &settings, const std::vector<uint32_t> &dies)
{
    AgentSecrets a(settings);
    const LibraryLog log;
    // The copy provides a non-const array for the request and must live until the call returns. An
    // empty list is passed as a null pointer with count 0.
    std::vector<uint32_t> ids = dies;
    DeviceIdList list{ids.empty() ? nullptr : ids.data(), static_cast<uint32_t>(ids.size())};
    Seed seed;
    const int32_t rc = ObfQuerySeed(&a.conf, &a.secret, seed.Out(), &list);
    if (rc != 0) {
        throw Failure("the agent at " + Where(settings) + " gave no seed: " + Explain(rc, "query") + " (code " +
                      std::to_string(rc) + ")" + LibraryLog::Reason());
    }
    // A zero result does not vouch for the length, so it is checked before the seed reaches the
    // caller.
    if (seed.size() < kMinSeedLen || seed.size() > kMaxSeedLen) {
        throw Failure("the agent at " + Where(settings) + " gave a seed of " + std::to_string(seed.size()) +
                      " bytes; a seed has " + std::to_string(kMinSeedLen) + " to " + std::to_string(kMaxSeedLen) +
                      " bytes");
    }
    return seed;
}

void RegisterAgentSeed(const AgentSettings &settings, const Seed &seed, const std::vector<uint32_t> &dies)
{
    AgentSecrets a(settings);
    const LibraryLog log;
    std::vector<uint32_t> ids = dies;
    // A local copy, because dies and settings are const while the request takes writable pointers.
    // name and ids must outlive the call, since info only points into them.
    std::string name = settings.mkName;
    RegSeedInfo info{};
    info.domainId = settings.domainId;
    info.mkName = name.data();
    // The library only reads the seed; its interface is not const.
    info.seed = const_cast<uint8_t *>(seed.data());
    info.seedLen = seed.size();
    info.deviceIds = ids.empty() ? nullptr : ids.data();
    info.deviceIdCount = static_cast<uint32_t>(ids.size());
    info.mkType = settings.mkType;
    const int32_t rc = ObfRegSeed(&a.conf, &info, &a.secret);
    if (rc != 0) {
        int die = 0;
        int ret = 0;
        // The condition runs first and fills die and ret, which the first branch then uses.
        // Without a matching record the overall result code is explained instead.
        const std::string why =
            LibraryLog::DieFailure("Register seed", die, ret)
                ? DieText(die, dies) + " refused it (the agent's result " + std::to_string(ret) +
                      "); a die takes one seed per PSK hash, so it may hold one already: remove it with 'seed delete "
                      "--agent' first"
                : Explain(rc, "register");
        throw Failure("the agent at " + Where(settings) + " did not register the seed: " + why + " (code " +
                      std::to_string(rc) + ")" + LibraryLog::Reason());
    }
}

void DeleteAgentSeed(const AgentSettings &settings, const std::vector<uint32_t> &dies)
{
    // The delete request itself takes no SecretInfo, yet building AgentSecrets still reads
    // wkInfoFile, so deletion also fails when that file cannot be read.
    AgentSecrets a(settings);
    const LibraryLog log;
    std::vector<uint32_t> ids = dies;
    std::string name = settings.mkName;
    DelSeedInfo info{};
    info.domainId = settings.domainId;
    info.mkName = name.data();
    info.deviceIds = ids.empty() ? nullptr : ids.data();
    info.deviceIdCount = static_cast<uint32_t>(ids.size());
    info.seedType = settings.mkType;  // the type it was registered with
    const int32_t rc = ObfDelSeed(&a.conf, &info);
    if (rc != 0) {
        int die = 0;
        int ret = 0;
        // The text must match the start of the library's own record; if that wording changes, the
        // message falls back to Explain and no longer names the die.
        const std::string why = LibraryLog::DieFailure("Delete seed", die, ret)
                                    ? DieText(die, dies) + " did not delete it (the agent's result " +
                                          std::to_string(ret) +
                                          "); it may still hold the seed: run again naming it "
                                          "with --dies"
                                    : Explain(rc, "delete");
        throw Failure("the agent at " + Where(settings) + " did not delete the seed: " + why + " (code " +
                      std::to_string(rc) + ")" + LibraryLog::Reason());
    }
}

}  // namespace kobf
