// The per-thread error record, the line appender and the syslog writer.
#include "lib/core/error/error.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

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

void LogWrite(int priority, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsyslog(priority, format, ap);
  va_end(ap);
}

}  // namespace oxn
