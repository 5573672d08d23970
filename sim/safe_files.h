#pragma once

#include <string>

namespace kv::sim {

// Whether a running simulator holds the pseudo-terminal `device` (it keeps it locked), or a
// tool holds it open exclusively.
bool PseudoTerminalHeld(const std::string& device);

// Puts a symbolic link to `target` at `path`. Only a symbolic link already there is
// replaced: one to a pseudo-terminal (ours from an earlier run) or a dangling one. Empty on
// success, otherwise why not.
std::string PlaceLink(const std::string& path, const std::string& target);

// Opens the wire log for appending: a new file of mode 0600 that is not a link
// (O_CREAT | O_EXCL | O_NOFOLLOW), or the log of an earlier run (a regular file of ours, mode
// 0600, one name), in a folder of ours that others cannot write. -1 and `error` otherwise.
int OpenWireLog(const std::string& path, std::string& error);

// A listening local socket at `path`, mode 0600; a stale socket there is replaced, one that
// a running simulator listens on ("in use") or any other file refused. -1 and `error` otherwise.
int ListenControl(const std::string& path, std::string& error);

// The text of a regular file of at most `maxBytes` (a FIFO never blocks the read, a device
// or a folder is refused): empty on success, otherwise why not.
std::string ReadSmallFile(const std::string& path, size_t maxBytes, std::string& text);

// Which file a name stands for, to tell at the end whether it is still ours.
struct FileId {
    unsigned long dev = 0;
    unsigned long ino = 0;
};
FileId IdOf(const std::string& path);
// At the end: the link only while it still points at our own pseudo-terminal, the socket
// only while it is still the one we made; whatever was put there meanwhile stays.
void RemoveOwnLink(const std::string& path, const std::string& target);
void RemoveOwnSocket(const std::string& path, const FileId& id);

} // namespace kv::sim
