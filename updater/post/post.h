// Post-update actions: the database dump for old installations and the service reason reset
// after a failed run.
#pragma once

// Database dump for old installations; never fails the run.
void UPDTDumpPgsql();
// Resets the service reason after a failed run; never fails the run.
void UPDTResetServiceReason();
