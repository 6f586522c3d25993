// crash-tool: one write of the program, bracketed by two getppid calls so that the
// crash-consistency harness can find the write's own system calls in a trace.
//   crash-tool kv PATH KEY VALUE       NLIBCFileSetKeyValue with "%s=\"%s\"\n";
//                                      prints "<result> <error code>"
//   crash-tool progress LETTER VALUE   UPDTProgressSet
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/core/error/error.h"
#include "lib/core/keyvalue/keyvalue.h"
#include "updater/progress.h"

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "kv") == 0) {
    (void)::getppid();
    const int rc = NLIBCFileSetKeyValue(argv[2], argv[3], argv[4], "%s=\"%s\"\n");
    (void)::getppid();
    std::printf("%d %d\n", rc, NLIBCErrorGetCode());
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "progress") == 0) {
    (void)::getppid();
    UPDTProgressSet(argv[2][0], std::atoi(argv[3]));
    (void)::getppid();
    return 0;
  }
  std::fprintf(stderr, "usage: crash-tool kv PATH KEY VALUE | crash-tool progress LETTER VALUE\n");
  return 2;
}
