// Temporary stand-in for the vault re-key hook until the key vault lands (it then provides
// UpdateNimbPKIVaultKey and this file goes away). Answers with its STAGE_STUBS value, 0 by
// default.
#include "updater/stagestub/stage_stub.h"

int UpdateNimbPKIVaultKey();

int UpdateNimbPKIVaultKey() { return oxn::StageStubInt("update_nimb_pki_vault_key", 0); }
