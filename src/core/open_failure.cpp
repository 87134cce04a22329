/*
 * open_failure.cpp -- the reason of an open failure, for the log (see
 * open_failure.h).  Reentrant: the user database is read with the _r
 * calls, so the output thread and the serial lines may ask at once.
 */
#include "open_failure.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

/* Whether the process has group `gid`, as its own or a supplementary one. */
static bool in_group(gid_t gid)
{
    if (getegid() == gid)
        return true;
    int n = getgroups(0, nullptr);
    if (n <= 0)
        return false;
    std::vector<gid_t> groups((size_t)n);
    n = getgroups(n, groups.data());
    for (int i = 0; i < n; i++)
        if (groups[(size_t)i] == gid)
            return true;
    return false;
}

static void user_name(uid_t uid, char* name, size_t size)
{
    passwd entry, *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        snprintf(name, size, "%s", found->pw_name);
    else
        snprintf(name, size, "%u", (unsigned)uid);
}

static void group_name(gid_t gid, char* name, size_t size)
{
    group entry, *found = nullptr;
    char buffer[4096];
    if (getgrgid_r(gid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        snprintf(name, size, "%s", found->gr_name);
    else
        snprintf(name, size, "%u", (unsigned)gid);
}

/* What keeps this user from the node: the group it is missing, or a node
 * that only its owner may use. */
static void describe_permissions(const char* node, const struct stat& st, char* text, size_t size)
{
    char user[64], owner[64], grp[64];
    user_name(geteuid(), user, sizeof user);
    user_name(st.st_uid, owner, sizeof owner);
    group_name(st.st_gid, grp, sizeof grp);
    unsigned mode = (unsigned)st.st_mode & 07777;
    bool group_may = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    if (group_may && !in_group(st.st_gid))
        snprintf(text, size, "the user '%s' is not in the group '%s' of %s (add it: usermod -aG %s %s)", user, grp,
                 node, grp, user);
    else
        snprintf(text, size, "%s is %s:%s mode %04o, closed to the user '%s'", node, owner, grp, mode, user);
}

void describe_open_failure(int err, const char* node, bool denied_anyway, char* text, size_t size)
{
    char why[512] = "";
    struct stat st;
    bool denied = err == EACCES || err == EPERM || denied_anyway;
    if (node && denied && stat(node, &st) == 0)
        describe_permissions(node, st, why, sizeof why);
    else if (err == EBUSY)
        snprintf(why, sizeof why, "another program or instance holds it");
    if (why[0])
        snprintf(text, size, "%s: %s", strerror(err), why);
    else
        snprintf(text, size, "%s", strerror(err));
}
