#pragma once

// The process as another, unprivileged user for a scope, so that the tests of a refused open
// run where CI runs them, as root: real and effective user and group and only the groups
// given, the saved ids staying root's so that the scope can come back. Nothing is created:
// the ids need no account (nobody and nogroup by default).

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <vector>

namespace kv::test {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// The id of a group by its name, or `otherwise` where the system has none of that name.
inline gid_t GroupId(const char* name, gid_t otherwise)
{
    const group* g = ::getgrnam(name);
    return g ? g->gr_gid : otherwise;
}

class AsUser {
public:
    // Root only: ok() says whether the process now runs as the user.
    explicit AsUser(std::vector<gid_t> groups = {}, uid_t uid = kNobody, gid_t gid = kNoGroup)
    {
        if (::geteuid() != 0)
            return;
        const int n = ::getgroups(0, nullptr);
        saved_.resize(static_cast<size_t>(n > 0 ? n : 0));
        if (n > 0 && ::getgroups(n, saved_.data()) != n)
            return;
        ok_ = ::setgroups(groups.size(), groups.data()) == 0 && ::setresgid(gid, gid, 0) == 0
              && ::setresuid(uid, uid, 0) == 0;
        entered_ = true;
        if (!ok_)
            leave();
    }
    ~AsUser()
    {
        if (entered_)
            leave();
    }
    AsUser(const AsUser&) = delete;
    AsUser& operator=(const AsUser&) = delete;
    bool ok() const { return ok_; }

private:
    void leave()
    {
        // Back to root first: only root may set the groups again.
        (void)!::setresuid(0, 0, 0);
        (void)!::setresgid(0, 0, 0);
        (void)!::setgroups(saved_.size(), saved_.data());
        entered_ = ok_ = false;
    }
    std::vector<gid_t> saved_;
    bool entered_ = false;
    bool ok_ = false;
};

} // namespace kv::test
