// kv-rewrite-tool PATH KEY VALUE: one NLIBCFileSetKeyValue call, bracketed by two getppid calls
// so that the crash-consistency harness can find the call's own system calls in a trace.
// Prints "<result> <error code>" and exits 0.
#include <unistd.h>

#include <cstdio>

#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kv-rewrite-tool PATH KEY VALUE\n");
    return 2;
  }
  (void)::getppid();
  const int rc = NLIBCFileSetKeyValue(argv[1], argv[2], argv[3], "%s=\"%s\"\n");
  (void)::getppid();
  std::printf("%d %d\n", rc, NLIBCErrorGetCode());
  return 0;
}
