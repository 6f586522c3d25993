// Error state and logging: the per-thread record of the last library failure, the
// append-a-line helper, and the syslog facility that every module logs through.
#pragma once

#include <syslog.h>

#include <cstdarg>

// Error codes recorded by the support library (always multiples of 0x100).
enum : int {
  NLIBC_ERR_BUFFER_SMALL = 0x0100,
  NLIBC_ERR_NOMEM = 0x0200,
  NLIBC_ERR_LOCK = 0x0400,
  NLIBC_ERR_UNLOCK = 0x0500,
  NLIBC_ERR_OPEN = 0x0900,
  NLIBC_ERR_WRITE = 0x0B00,
  NLIBC_ERR_BAD_PARAM = 0x0D00,
  NLIBC_ERR_KEY_NOT_FOUND = 0x2000,
  NLIBC_ERR_STAT = 0x2700,
  NLIBC_ERR_RENAME = 0x2800,
  NLIBC_ERR_EXEC = 0x2A00,
  NLIBC_ERR_UNICODE = 0x8000,
  NLIBC_ERR_SYSCALL = 0x8100,
  NLIBC_ERR_FORK = 0x9700,
  NLIBC_ERR_JOIN_SMALL = 0xBF00,
  NLIBC_ERR_NOT_PIPE = 0xE300,
};

// Records a failure for the calling thread; success never clears the record.
void NLIBCErrorSet(int code, const char* file, int line);
[[nodiscard]] int NLIBCErrorGetCode();
[[nodiscard]] const char* NLIBCErrorGetFile();  // null before the first failure
[[nodiscard]] int NLIBCErrorGetLine();

// Appends text and one line feed to the file at path, then flushes and syncs it.
// 0 on success, -1 on failure (0x0D00, 0x0900, 0x0B00).
int NLIBCErrorLogSet(const char* path, const char* text);

// Records `code` with the calling module and line.
#define NLIBC_ERR_SET(code) NLIBCErrorSet((code), __FILE_NAME__, __LINE__)

namespace oxn {

// printf-style syslog write; the format is checked by the compiler.
void LogWrite(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Receives each formatted log line with its priority instead of syslog.
using LogSink = void (*)(void* context, int priority, const char* line);

// Sends the log lines of the whole process to sink (with context) instead of syslog; a null sink
// sends them to syslog again. For a process that must not write to the appliance's log (it
// collects the lines itself); set it before other threads log.
void SetLogSink(LogSink sink, void* context);
// Whether a sink takes the lines (other log writers of the process send theirs to LogWriteV).
[[nodiscard]] bool LogSinkActive();
// LogWrite with a va_list.
void LogWriteV(int priority, const char* format, va_list ap) __attribute__((format(printf, 2, 0)));

}  // namespace oxn

// Logs "<module>:<line> " followed by the formatted text at the given priority.
#define OXN_LOGP(priority, format, ...) \
  ::oxn::LogWrite((priority), "%s:%d " format, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
// Records whose text is fixed without the "<module>:<line> " prefix (the credential switch of
// the process operations): the formatted text alone.
#define OXN_LOGP_NOPREFIX(priority, format, ...) \
  ::oxn::LogWrite((priority), format __VA_OPT__(, ) __VA_ARGS__)
// The usual case: error priority.
#define OXN_LOG(format, ...) OXN_LOGP(LOG_ERR, format __VA_OPT__(, ) __VA_ARGS__)
// Error state of the calling thread, for "[0x%04X %s:%d]" at the end of a log line.
#define OXN_ERRSTATE NLIBCErrorGetCode(), (NLIBCErrorGetFile() ? NLIBCErrorGetFile() : "(null)"), NLIBCErrorGetLine()
