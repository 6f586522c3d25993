// The per-thread error record, the line appender and the syslog writer.
#include "lib/core/error/error.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

struct ErrorRecord {
  int code = 0;
  const char* file = nullptr;
  int line = 0;
};

thread_local ErrorRecord t_error;

}  // namespace

void NLIBCErrorSet(int code, const char* file, int line) {
  t_error = ErrorRecord{code, file, line};
}

int NLIBCErrorGetCode() { return t_error.code; }
const char* NLIBCErrorGetFile() { return t_error.file; }
int NLIBCErrorGetLine() { return t_error.line; }

int NLIBCErrorLogSet(const char* path, const char* text) {
  if (path == nullptr || text == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_BAD_PARAM);
    return -1;
  }
  FILE* fp = std::fopen(path, "a+");
  if (fp == nullptr) {
    NLIBC_ERR_SET(NLIBC_ERR_OPEN);
    return -1;
  }
  // The stream buffers: a full disk shows only when the line is flushed, so that counts too.
  if (std::fputs(text, fp) < 0 || std::fputc('\n', fp) == EOF || std::fflush(fp) != 0) {
    NLIBC_ERR_SET(NLIBC_ERR_WRITE);
    std::fclose(fp);
    return -1;
  }
  fsync(fileno(fp));
  std::fclose(fp);
  return 0;
}

namespace oxn {

namespace {

LogSink g_sink = nullptr;
void* g_sinkContext = nullptr;

}  // namespace

void SetLogSink(LogSink sink, void* context) {
  g_sink = sink;
  g_sinkContext = context;
}

bool LogSinkActive() { return g_sink != nullptr; }

void LogWrite(int priority, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  LogWriteV(priority, format, ap);
  va_end(ap);
}

void LogWriteV(int priority, const char* format, va_list ap) {
  if (g_sink == nullptr) {
    vsyslog(priority, format, ap);
    return;
  }
  // Measure first, then format into a buffer of that size: a line is never cut. "%m" prints
  // the errno of the caller both times.
  const int err = errno;
  va_list measure;
  va_copy(measure, ap);
  const int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  std::string line;
  if (n > 0) {
    line.resize(static_cast<size_t>(n) + 1);
    errno = err;
    (void)std::vsnprintf(line.data(), line.size(), format, ap);
    line.resize(static_cast<size_t>(n));
  }
  g_sink(g_sinkContext, priority, line.c_str());
  errno = err;
}

}  // namespace oxn
