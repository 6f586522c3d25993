// Stand-ins for the boot and firmware media stages (waiting for: "boot image set and checksum
// list", "flash update stage", "factory partition").
#include <cstdio>
#include <string>

#include "lib/core/error/error.h"
#include "updater/stagestub/stage_stub.h"
#include "updater/bootmedia/bootmedia.h"
#include "updater/progress.h"

// "flash=<status> <letter> <epilogue|rollback>" makes the stand-in flash stage end the run.
oxn::StageEnd UPDTFlashUpdate() {
  OXN_LOG("==== Start flash update ====");
  UPDTProgressSet('A', 10);
  if (const auto value = oxn::StageStubValue("flash")) {
    int status = 0;
    char letter = 'P';
    char path[16] = "";
    if (std::sscanf(value->c_str(), "%d %c %15s", &status, &letter, path) == 3 && status != 0) {
      if (letter != 'A') UPDTProgressSet('P', 0);
      return oxn::FailWith(status, letter,
                           std::string(path) == "rollback" ? oxn::StageEnd::kRollback : oxn::StageEnd::kEpilogue);
    }
  }
  oxn::State().stageLetter = 'P';
  for (const int value : {0, 10, 30, 40, 60, 70, 80, 100}) UPDTProgressSet('P', value);
  OXN_LOG("==== Finish flash update ====");
  oxn::State().skipFlash = false;
  return oxn::StageEnd::kContinue;
}

int UPDTBootRestorePatch(BOOT_PATCH_INFO*, int) { return oxn::StageStubInt("boot_restore_patch", 0); }

BOOT_PATCH_INFO* UPDTBootWorkingTable() { return nullptr; }

int UPDTFactoryUpdate() { return oxn::StageStubInt("factory_update", 0); }
