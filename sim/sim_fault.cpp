/*
 * Keeps one fault per member name with the number of calls left, copied out on each take.
 */
#include "sim_fault.h"

#include <map>

namespace
{

struct pending_fault {
    unsigned count;
    sim_fault fault;
};

std::map<std::string, pending_fault> pending;

} // namespace

void sim_fault_set(const std::string &member, unsigned count, const sim_fault &fault)
{
    if (count == 0) {
        pending.erase(member);
        return;
    }
    pending[member] = pending_fault{count, fault};
}

void sim_fault_clear(void)
{
    pending.clear();
}

bool sim_fault_take(const char *member, sim_fault *out)
{
    auto it = pending.find(member);
    if (it == pending.end())
        return false;
    *out = it->second.fault;
    // A stored count is at least 1, so this cannot wrap; the last use drops the entry.
    if (--it->second.count == 0)
        pending.erase(it);
    return true;
}
