/*
 * Writes passwd and group files for a made-up user database and runs the program again so that
 * nss_wrapper answers its lookups from them. The first run writes the files, sets the environment
 * and replaces itself through execv. The second run finds the preload and NSS_WRAPPER_PASSWD in
 * its environment, which is the only sign that the restart has happened, checks the user's name
 * and returns to its caller.
 */
#include "user_db.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <link.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <stdexcept>

namespace vbapi
{

namespace
{

constexpr const char *NSS_WRAPPER = "libnss_wrapper.so";

void write_atomically(const std::string &path, const std::string &content)
{
    g_autoptr(GError) error = nullptr;
    if (!g_file_set_contents(path.c_str(), content.c_str(), static_cast<gssize>(content.size()),
                             &error))
        throw std::runtime_error(error->message);
}

// A sanitizer runtime loaded as a shared library must come first in the preload list.
std::string loaded_asan_runtime()
{
    std::string found;
    dl_iterate_phdr(
        [](struct dl_phdr_info *info, size_t, void *data) {
            if (info->dlpi_name && strstr(info->dlpi_name, "/libasan.so")) {
                *static_cast<std::string *>(data) = info->dlpi_name;
                // A value other than zero ends the walk, so the first match is the one kept.
                return 1;
            }
            return 0;
        },
        &found);
    return found;
}

} // namespace

void write_user_db(const std::string &dir, const user_db &db)
{
    g_mkdir_with_parents(dir.c_str(), 0755);
    std::string passwd;
    if (!db.user.empty()) {
        // The entry takes the process's real effective ids, so looking up geteuid() finds the
        // made-up name.
        passwd = db.user + ":x:" + std::to_string(geteuid()) + ":" + std::to_string(getegid()) +
                 ":made-up user:/nonexistent:/bin/false\n";
    }
    std::string group;
    // Ids are handed out in the map's order, by name: admin and operator would get 40000 and
    // 40001.
    unsigned gid = 40000;
    for (const auto &[name, members] : db.groups) {
        group += name + ":x:" + std::to_string(gid++) + ":";
        for (size_t i = 0; i < members.size(); ++i)
            group += (i ? "," : "") + members[i];
        group += "\n";
    }
    write_atomically(dir + "/passwd", passwd);
    write_atomically(dir + "/group", group);
}

std::map<std::string, std::string> user_db_env(const std::string &dir)
{
    std::string preload = NSS_WRAPPER;
    const std::string asan = loaded_asan_runtime();
    if (!asan.empty())
        preload = asan + ":" + preload;
    return {
        {"LD_PRELOAD", preload},
        {"NSS_WRAPPER_PASSWD", dir + "/passwd"},
        {"NSS_WRAPPER_GROUP", dir + "/group"},
    };
}

void run_under_user_db(char **argv, const std::string &dir, const user_db &db)
{
    const char *preload = g_getenv("LD_PRELOAD");
    if (preload && strstr(preload, NSS_WRAPPER) && g_getenv("NSS_WRAPPER_PASSWD")) {
        // Said once here rather than as a puzzling access error in every test.
        const struct passwd *user = getpwuid(geteuid());
        // An empty user has no name to compare, so that case passes unchecked.
        if (!db.user.empty() && (!user || db.user != user->pw_name)) {
            fprintf(stderr, "%s is not in effect (is libnss-wrapper installed?)\n", NSS_WRAPPER);
            exit(1);
        }
        return;
    }
    write_user_db(dir, db);
    for (const auto &[key, value] : user_db_env(dir))
        g_setenv(key.c_str(), value.c_str(), TRUE);
    // This link names the running binary whatever argv[0] or the working directory is. execv
    // returns only on failure.
    execv("/proc/self/exe", argv);
    fprintf(stderr, "cannot run again under nss_wrapper: %s\n", g_strerror(errno));
    exit(1);
}

} // namespace vbapi
