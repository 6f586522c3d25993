// Progress file, update log and locked in-place writes: what the user interface and the
// administrator see of a run.
#pragma once

inline constexpr const char* kProgressPath = "/tmp/update.progress";
inline constexpr const char* kMessagePath = "/tmp/update.message";
inline constexpr const char* kUpdateLogPath = "/var/log/nimbupdate.log";

// Writes "<letter>:<value>:      " over the start of the progress file (values above 100 are
// written as 100). Never fails the run: a record that cannot be written is dropped. Anything at
// the path but root's own regular file with one name is removed and the file created afresh; a
// record that finds the file locked is tried again for up to one second.
void UPDTProgressSet(char letter, int value);
// The last record of a run (completion or failure): as UPDTProgressSet, but still written, without
// the lock, when the file stays locked for the whole second.
void UPDTProgressSetFinal(char letter, int value);

// Writes text at the beginning of path under an exclusive flock, without truncating the file.
// A missing file is created whole: the text goes into a temporary file that is renamed into
// place. Only the caller's own regular file with no other name (hard link) is written; a
// symbolic link at path is never followed.
// 0 on success, -1 when the file can be neither opened nor created, -2 when the lock was not
// obtained (retry != 0: 21 attempts about 337 us apart), -3 when the write failed.
[[nodiscard]] int UPDTFileWriteLocked(const char* path, const char* text, int retry);

// Appends "<local time>\t<text>" to the update log. Failures are silent.
void UPDTLog(const char* text);
