/*
 * Puts the simulator's link, wire log and control socket into the file system, takes the link and
 * the socket away again, and reads small input files. What already stands at a path is examined
 * before it is replaced or written to, and a symbolic link there is judged as itself. PlaceLink
 * leans on PseudoTerminalHeld, which sees a simulator's lock only while that simulator keeps its
 * descriptor of the device open. For the socket, IdOf has to be taken after ListenControl has
 * bound it, since RemoveOwnSocket compares device and inode with that record; RemoveOwnLink
 * compares the link's text instead.
 */
#include "sim/safe_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kv::sim {

namespace {

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // For "/run.log" the slash is at 0 and substr would give an empty name, which cannot be
    // opened; "/tmp/run.log" gives "/tmp".
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

bool PseudoTerminalHeld(const std::string& device)
{
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EBUSY; // opened exclusively: a tool holds the line
    // A flock belongs to the open file description, so this fresh open conflicts even with a lock
    // taken by the same process. If the lock is free we get it for a moment, and the close gives
    // it back.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

std::string PlaceLink(const std::string& path, const std::string& target)
{
    struct stat st {};
    // lstat also finds a dangling link, which stat would report as missing and symlink would then
    // trip over.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode))
            return path + " exists and is not a symbolic link; not replaced (remove it or choose another --link)";
        char to[4096];
        // readlink writes no terminating null, so the text is built from the count it returns.
        const ssize_t n = ::readlink(path.c_str(), to, sizeof to - 1);
        const std::string pointsTo = n > 0 ? std::string(to, static_cast<size_t>(n)) : std::string();
        struct stat there {};
        const bool dangling = ::stat(path.c_str(), &there) != 0;
        // rfind from position 0 is a "starts with" test: "/dev/pts/5" passes, a relative "pts/5"
        // is refused.
        if (!dangling && pointsTo.rfind("/dev/pts/", 0) != 0)
            return path + " is a symbolic link to " + pointsTo + ", not to a pseudo-terminal; not replaced";
        if (!dangling && PseudoTerminalHeld(pointsTo))
            return path + " is in use: a running simulator's line (" + pointsTo + "); not replaced";
        if (::unlink(path.c_str()) != 0)
            return path + ": " + std::strerror(errno);
    }
    // symlink never overwrites, so a file that appeared here meanwhile ends in an error and stays.
    if (::symlink(target.c_str(), path.c_str()) != 0)
        return path + ": " + std::strerror(errno);
    return {};
}

int OpenWireLog(const std::string& path, std::string& error)
{
    const std::string folder = folderOf(path);
    // The folder stays open so that the checks and both openat calls mean the same directory, even
    // if its path is renamed in between.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        error = folder + ": " + std::strerror(errno);
        return -1;
    }
    struct stat d {};
    ::fstat(dir, &d);
    // A group-writable folder is taken only when its group is the user's own.
    if (d.st_uid != ::geteuid() || (d.st_mode & S_IWOTH) || ((d.st_mode & S_IWGRP) && d.st_gid != ::getegid())) {
        ::close(dir);
        error = "the folder " + folder + " is not the user's own or others can write it; choose a folder of yours";
        return -1;
    }
    const std::string name = nameOf(path);
    int fd = ::openat(dir, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        // O_NONBLOCK keeps the open from waiting for a reader if the name is a FIFO.
        fd = ::openat(dir, name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        struct stat f {};
        // Checked on the open descriptor, so the file examined is the one written. Mode 0640
        // leaves 040 under the mask 077 and is refused; a second hard link is refused too.
        if (fd >= 0 && (::fstat(fd, &f) != 0 || !S_ISREG(f.st_mode) || f.st_uid != ::geteuid() || f.st_nlink != 1
                        || (f.st_mode & 077) != 0)) {
            ::close(fd);
            fd = -1;
            // The message below is chosen by errno, which the checks and the close may have left
            // at anything.
            errno = EEXIST;
        }
    }
    const int why = errno;
    ::close(dir);
    if (fd < 0) {
        error = path + (why == ELOOP    ? " is a symbolic link; not followed"
                        : why == EEXIST ? " exists and is not an earlier wire log of this user (mode 0600); not used"
                                        : std::string(": ") + std::strerror(why));
        return -1;
    }
    ::fcntl(fd, F_SETFL, O_APPEND); // blocking writes from here on
    return fd;
}

int ListenControl(const std::string& path, std::string& error)
{
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equal length is refused too, because the terminating null copied below needs the last byte.
    if (path.size() >= sizeof addr.sun_path) {
        error = path + ": too long for a local socket";
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket; not replaced";
            return -1;
        }
        // A socket somebody listens on is a running simulator's; only a stale one goes.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        if (probe >= 0)
            ::close(probe);
        if (live) {
            error = path + " is in use: a running simulator's control socket; not replaced";
            return -1;
        }
        ::unlink(path.c_str());
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("control socket: ") + std::strerror(errno);
        return -1;
    }
    // The mask belongs to the whole process, so it is put back right after the bind.
    const mode_t old = ::umask(0177); // born 0600: no moment at which others could connect
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int why = errno;
    ::umask(old);
    // The chain stops at the first failure, so errno is that call's own; bind's was saved before
    // the umask call.
    if (bound != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 8) != 0) {
        error = path + ": " + std::strerror(bound != 0 ? why : errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string ReadSmallFile(const std::string& path, size_t maxBytes, std::string& text)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    struct stat st {};
    std::string why;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else {
        // One byte over the limit tells a file that is too large without reading all of it: with
        // 65536 allowed, 65537 bytes got means too large, exactly 65536 passes.
        text.assign(maxBytes + 1, '\0');
        size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                why = std::strerror(errno);
            if (n <= 0)
                break;
            got += size_t(n);
        }
        text.resize(got);
        if (why.empty() && got > maxBytes)
            why = "larger than " + std::to_string(maxBytes / 1024) + " kB";
    }
    ::close(fd);
    return why;
}

bool SameFile(const std::string& path, const FileId& id)
{
    struct stat st {};
    // An inode number is unique only within its device, so both must match.
    return ::lstat(path.c_str(), &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino;
}

FileId IdOf(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return {};
    return {st.st_dev, st.st_ino};
}

void RemoveOwnLink(const std::string& path, const std::string& target)
{
    char to[4096];
    const ssize_t n = ::readlink(path.c_str(), to, sizeof to - 1);
    if (n > 0 && std::string(to, static_cast<size_t>(n)) == target)
        ::unlink(path.c_str());
}

void RemoveOwnSocket(const std::string& path, const FileId& id)
{
    // Inode 0 is what IdOf gives when it found no file; nothing is removed then.
    if (id.ino != 0 && SameFile(path, id))
        ::unlink(path.c_str());
}

} // namespace kv::sim
