// Stand-ins for the post-update actions (waiting for: "post-update actions").
#include "updater/post/post.h"

void UPDTDumpPgsql() {}

void UPDTResetServiceReason() {}
