// A made-up user and group database for the process, through nss_wrapper: the API's access
// levels come from the effective user's name and the groups' member lists.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vbapi
{

struct user_db {
    // Name of the effective user; empty gives the effective uid no entry at all.
    std::string user;
    // Group name -> member names.
    std::map<std::string, std::vector<std::string>> groups;
};

// Writes `dir`/passwd and `dir`/group (each replaced atomically).
void write_user_db(const std::string &dir, const user_db &db);

// Environment that makes a child process see the database in `dir`: LD_PRELOAD (with the
// sanitizer runtime first when this process carries one) and the nss_wrapper variables.
std::map<std::string, std::string> user_db_env(const std::string &dir);

// Makes the calling program run under the database: when it is not yet under nss_wrapper it
// writes `db` into `dir` and executes itself again with the preload in place. Returns only
// when the database is in effect.
void run_under_user_db(char **argv, const std::string &dir, const user_db &db);

} // namespace vbapi
