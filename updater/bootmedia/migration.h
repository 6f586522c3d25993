// The backup of the update's boot files for system migration (the recover patch on the
// installed root partition).
#pragma once

inline constexpr int kPatchNameSize = 256;  // bytes of one name slot
inline constexpr int kPatchNameSlots = 32;

// Fills names (slots of kPatchNameSize bytes, size bytes in all) with the regular files of
// directory that belong to a recover patch, and the directory "sas_fw_upgrade_tool"; *count gets
// their number. 0; -1 for a missing argument or size 0; -5 when the directory cannot be opened;
// -7 when the buffer has no room for another name.
[[nodiscard]] int UPDTPatchFileNamesGet(const char* directory, char* names, int size, int* count);
