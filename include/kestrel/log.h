/* Logging: the run, security and operation logs, their writers, log files
 * with rotation and pruning, and the switch from standard output to files.
 *
 * Conventions of this family:
 * - Integer results are 0 on success; predicates return true or false.
 * - The logging code never logs its own failures: it prints them on standard
 *   output and the record being written is lost.
 * - Until InitLog succeeds every record goes to standard output.
 * - g_logWrapper, g_maxLogSize, g_maxLogFileNum and the log file paths are
 *   set during initialisation, which must finish before other threads log;
 *   they are read without locking.
 */
#ifndef KESTREL_LOG_H
#define KESTREL_LOG_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "kestrel/export.h"
#include "kestrel/status.h"

#if defined(__GNUC__) || defined(__clang__)
#define KESTREL_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KESTREL_PRINTF_FORMAT(fmt, args)
#endif

KESTREL_EXTERN_C_BEGIN

/* Levels: a smaller number is more severe. */
#define KESTREL_LOG_CRITICAL 0
#define KESTREL_LOG_ERROR 1
#define KESTREL_LOG_WARN 2
#define KESTREL_LOG_INFO 3
#define KESTREL_LOG_DEBUG 4

/* Log types: the name every record carries and the file names. */
#define KESTREL_LOG_TYPE_DEFAULT 0 /* "KESTREL", before initialisation */
#define KESTREL_LOG_TYPE_PLOVER 1
#define KESTREL_LOG_TYPE_HERON 2
#define KESTREL_LOG_TYPE_WREN 3

/* Link modes of IsLogPathValid. */
#define KESTREL_LOG_PATH_MUST_EXIST 1
#define KESTREL_LOG_PATH_MAY_BE_MISSING 2

/* Buffer sizes: records, full paths, directory buffers, operation-log id. */
#define KESTREL_LOG_RECORD_SIZE 512
#define KESTREL_LOG_PATH_BUF 4097
#define KESTREL_LOG_DIR_BUF 4096
#define KESTREL_LOG_OP_ID_SIZE 128

/* Results of the log initialisation: 0 and the shared codes of
 * kestrel/status.h (71 allocation, 72 copy, 73 string copy, 74 format, 111
 * argument), and logging's own below. */
#define KESTREL_LOG_ERR_FAILED 1           /* a step failed; the reason was printed */
#define KESTREL_LOG_ERR_PATH_INVALID 401   /* a log path fails the file checks */
#define KESTREL_LOG_ERR_FILE_LOCK 403      /* the whole-file lock failed */
#define KESTREL_LOG_ERR_ROTATE 404         /* rotation or pruning failed */
#define KESTREL_LOG_ERR_DIR_NULL 405       /* no log directory given */
#define KESTREL_LOG_ERR_DIR_PERMISSION 407 /* the log directory is not rwx */
#define KESTREL_LOG_ERR_LEGALITY 408       /* a log file of another owner */
#define KESTREL_LOG_ERR_HOME 409           /* the default directory failed */

/* LogWriteFunc writes one record: type name, level, printf format and its
 * argument list. */
typedef void (*LogWriteFunc)(const char *typeName, int level, const char *format, va_list args);

/* LogWrapper is the process-wide dispatch record of the three logs. */
typedef struct LogWrapper {
    int32_t logLevel; /* records with a level above this are dropped */
    int32_t logType;  /* 0 to 3, selects the type name */
    LogWriteFunc runLogFunc;
    LogWriteFunc secLogFunc;
    LogWriteFunc opLogFunc;
} LogWrapper;

/* g_logWrapper starts as {INFO, 0, DefaultLogMsg, DefaultLogMsg, DefaultOpLogMsg}. */
KESTREL_EXPORT extern LogWrapper g_logWrapper;
/* g_maxLogSize: a record is appended only if the file stays at most this
 * large (10 MiB at load); otherwise the file is rotated first. */
KESTREL_EXPORT extern uint64_t g_maxLogSize;
/* g_maxLogFileNum: rotated files kept per log after a rotation (10 at load). */
KESTREL_EXPORT extern uint64_t g_maxLogFileNum;

/* ---- Logging calls ---- */

/* LogMsg writes a run-log record when level is at most logLevel. */
KESTREL_EXPORT void LogMsg(int level, const char *format, ...) KESTREL_PRINTF_FORMAT(2, 3);
/* SecLogMsg writes a security-log record when level is at most logLevel. */
KESTREL_EXPORT void SecLogMsg(int level, const char *format, ...) KESTREL_PRINTF_FORMAT(2, 3);
/* OpLogMsg writes an operation-log record when level is at most logLevel. */
KESTREL_EXPORT void OpLogMsg(int level, const char *format, ...) KESTREL_PRINTF_FORMAT(2, 3);
/* RecordLogString writes text to the run log literally: conversion
 * directives in it are not interpreted. */
KESTREL_EXPORT void RecordLogString(int level, const char *text);
/* TresorLogFunc is the key-management component's log callback: level 1
 * becomes WARN, level 2 ERROR, other levels are dropped; the text is written
 * to the run log literally. The middle three arguments are not used. */
KESTREL_EXPORT void TresorLogFunc(int level, const void *reserved1, const void *reserved2, int reserved3,
                                  const char *text);

/* InitOpLogId computes the operation-log id "[user(uid)@host@tty] " once per
 * process; later calls do nothing. */
KESTREL_EXPORT void InitOpLogId(void);
/* GetOpLogId returns the operation-log id (process-owned, never null),
 * computing it first if needed. */
KESTREL_EXPORT const char *GetOpLogId(void);

/* ---- Writers (LogWriteFunc) ---- */

/* DefaultLogMsg prints a console record "[type] [LEVEL] [message]". */
KESTREL_EXPORT void DefaultLogMsg(const char *typeName, int level, const char *format, va_list args);
/* DefaultOpLogMsg prints a console record with the operation-log id. */
KESTREL_EXPORT void DefaultOpLogMsg(const char *typeName, int level, const char *format, va_list args);
/* KestrelRunFileLog appends a file record to the run log file. */
KESTREL_EXPORT void KestrelRunFileLog(const char *typeName, int level, const char *format, va_list args);
/* KestrelSecFileLog appends a file record to the security log file. */
KESTREL_EXPORT void KestrelSecFileLog(const char *typeName, int level, const char *format, va_list args);
/* KestrelOpFileLog appends a file record, with the operation-log id, to the
 * operation log file. */
KESTREL_EXPORT void KestrelOpFileLog(const char *typeName, int level, const char *format, va_list args);

/* ---- Log files ---- */

/* CreateLogFile returns an append stream ("a+") on the log file at path,
 * created 0600 if missing and opened without following a final symbolic
 * link, or NULL. The caller closes it with CloseLogFile. */
KESTREL_EXPORT FILE *CreateLogFile(const char *path);
/* LogFopenWrapper opens an existing regular, non-link file read-only and
 * returns a stream in mode, or NULL. The caller closes it. */
KESTREL_EXPORT FILE *LogFopenWrapper(const char *path, const char *mode);
/* CloseLogFile closes *fp if it is open and sets it to NULL. */
KESTREL_EXPORT void CloseLogFile(FILE **fp);
/* IsLogPathValid returns true if path may be used as a log file: not a
 * symbolic link, a regular file, or (linkMode 2) missing in an existing
 * directory. */
KESTREL_EXPORT bool IsLogPathValid(const char *path, int linkMode);

/* ---- Initialisation ---- */

/* InitLog chooses level and log type and switches the three logs to files.
 * path: type 1 the configuration file (may be NULL), types 2 and 3 the log
 * directory. Returns 0; -1 for a bad level or type; else 71, 72, 73, 74,
 * 111, 401, 405, 407, 408, 409 or 1. On failure the writers stay as they were. */
KESTREL_EXPORT int InitLog(int logType, int logLevel, const char *path);
/* KestrelInitLog checks three full log file paths and stores their resolved
 * forms as the log file paths. Returns 0, 111, 401, 73, 407, 408 or 1. */
KESTREL_EXPORT int KestrelInitLog(const char *moduleName, const char *runLogPath, const char *secLogPath,
                                  const char *opLogPath);
/* KestrelPathCheck returns 0 if path holds only letters, digits, "-", ".",
 * "/" and "_", else 1. */
KESTREL_EXPORT int KestrelPathCheck(const char *path);
/* KestrelGetRealPath writes the canonical directory of path, "/" and its last
 * component into out and returns 0, or returns 1. */
KESTREL_EXPORT int KestrelGetRealPath(const char *path, char *out, uint32_t outSize);
/* CheckLogLegality returns 0 for a missing file, 1 for a file owned by root
 * or the effective user, -1 otherwise. */
KESTREL_EXPORT int CheckLogLegality(const char *path, size_t pathLen);
/* ConfGetLogSizeInfo sets g_maxLogSize (at most 20 MiB) from the key and
 * returns 0; 1 when missing or not positive; 111 for bad arguments. */
KESTREL_EXPORT int ConfGetLogSizeInfo(FILE *fp, const char *section, const char *key);
/* ConfGetLogNumInfo sets g_maxLogFileNum (at most 20) from the key and
 * returns 0; 1 when missing or not positive; 111 for bad arguments. */
KESTREL_EXPORT int ConfGetLogNumInfo(FILE *fp, const char *section, const char *key);
/* GetLogPathFromConfFile copies the key's non-empty value into out and
 * returns 0; 1 when missing or empty; 111 for bad arguments. */
KESTREL_EXPORT int GetLogPathFromConfFile(FILE *fp, const char *section, const char *key, char *out, int outSize);
/* SetLogFileNames turns the three directory buffers (run, security,
 * operation; empty means $HOME/.plover_log, created 0700) into full file
 * paths by appending the file names. Returns 0, 111, 74 or 409. */
KESTREL_EXPORT int SetLogFileNames(const char *moduleName, char logDirs[3][KESTREL_LOG_DIR_BUF],
                                   const char *const fileNames[3]);
/* CheckLogFilePath returns 0 if a full log file path may be used; 401, 73,
 * 407 or 408 otherwise. */
KESTREL_EXPORT int CheckLogFilePath(const char *path);

KESTREL_EXTERN_C_END

#endif /* KESTREL_LOG_H */
