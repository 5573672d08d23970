/*
 * Looks up a path's owner, group and permission bits with stat, which follows links, and compares
 * them with the process's effective ids.
 */
#include "link/device_access.h"

#include <QtGlobal>
#ifdef Q_OS_UNIX
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>
#endif

namespace kv {

std::optional<DeviceAccess> AccessOf(const std::string& path)
{
#ifdef Q_OS_UNIX
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    DeviceAccess a;
    a.mode = st.st_mode & 07777;
    const passwd* user = ::getpwuid(st.st_uid);
    a.owner = user ? user->pw_name : std::to_string(st.st_uid);
    const group* grp = ::getgrgid(st.st_gid);
    a.group = grp ? grp->gr_name : std::to_string(st.st_gid);
    a.isOwner = ::geteuid() == st.st_uid;
    a.inGroup = ::getegid() == st.st_gid;
    // A size of 0 only asks for the count. The effective group is compared apart, since POSIX
    // leaves open whether this list holds it.
    const int n = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(static_cast<size_t>(n > 0 ? n : 0));
    if (n > 0 && ::getgroups(n, groups.data()) == n)
        for (gid_t g : groups)
            a.inGroup = a.inGroup || g == st.st_gid;
    return a;
#else
    (void)path;
    return std::nullopt;
#endif
}

std::string ModeText(unsigned mode)
{
    std::string text(9, '-');
    static const char letters[] = "rwx";
    // The mask walks from the owner's read bit down to the others' execute bit: 0640 gives
    // rw-r-----.
    for (int i = 0; i < 9; ++i)
        if (mode & (0400u >> i))
            text[static_cast<size_t>(i)] = letters[i % 3];
    return text;
}

} // namespace kv
