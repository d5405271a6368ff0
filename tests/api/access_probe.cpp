// Runs requests as whatever user the process is, so a test can start it under a made-up user
// database. "levels" prints the highest access level that may call a method (0 when none);
// "app BODY" prints the service's own answer to BODY.
#include "api/api_tables.h"
#include "api/cgijson.h"
#include "state/config.h"

#include <stdio.h>
#include <string.h>

#include "autoptr-jansson.h"

namespace
{

// Leaves the output slot untouched and just reports success: print_level() looks for the presence
// of a "data" member, not for its content.
gboolean succeed(json_t *, json_t **)
{
    return TRUE;
}

// The method table takes a plain function pointer, which cannot carry a level, so the level is a
// template argument. Each instantiation has its own static conf, so the returned pointer stays
// valid after the call.
template <uint32_t Level>
const qvcgi_method_conf *conf_for(uint32_t)
{
    static const qvcgi_method_conf conf = {Level, succeed};
    return &conf;
}

const qvcgi_vers_descr V1 = {1, 0};
const qvcgi_vers_descr *const VERSIONS[] = {&V1, nullptr};
const qvcgi_method_descr LEVEL1 = {"level1", conf_for<1>};
const qvcgi_method_descr LEVEL2 = {"level2", conf_for<2>};
const qvcgi_method_descr LEVEL3 = {"level3", conf_for<3>};
const qvcgi_method_descr LEVEL4 = {"level4", conf_for<4>};
// Order matters: print_level() turns an index in the answers into a level, so the method at index
// i must require level i + 1.
const qvcgi_method_descr *const METHODS[] = {&LEVEL1, &LEVEL2, &LEVEL3, &LEVEL4, nullptr};

int print_level()
{
    g_autofree char *answer = nullptr;
    qvcgi_handle_request(VERSIONS, METHODS, nullptr, "POST",
                         "[{\"apiVersion\":\"1.0\",\"method\":\"level1\"},"
                         "{\"apiVersion\":\"1.0\",\"method\":\"level2\"},"
                         "{\"apiVersion\":\"1.0\",\"method\":\"level3\"},"
                         "{\"apiVersion\":\"1.0\",\"method\":\"level4\"}]",
                         &answer);
    const char *json = answer ? strstr(answer, "\r\n\r\n") : nullptr;
    g_autoptr(json_t) results = json ? json_loads(json + 4, 0, nullptr) : nullptr;
    // A null pointer is no array either, so a missing answer, a missing blank line and unparsable
    // JSON all end here with exit status 1.
    if (!json_is_array(results))
        return 1;
    int level = 0;
    for (size_t i = 0; i < json_array_size(results); ++i) {
        // The last answer with data wins: data at indexes 0 to 2 and an error at 3 give level 3.
        if (json_object_get(json_array_get(results, i), "data"))
            level = static_cast<int>(i) + 1;
    }
    printf("%d\n", level);
    return 0;
}

int print_app_answer(const char *body)
{
    config_init();
    g_autofree char *answer = nullptr;
    qvcgi_handle_request(VERS_DESCR_LIST, METHOD_DESCR_LIST, nullptr, "POST", body, &answer);
    config_exit();
    fputs(answer ? answer : "(none)", stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "levels") == 0)
        return print_level();
    if (argc == 3 && strcmp(argv[1], "app") == 0)
        return print_app_answer(argv[2]);
    fprintf(stderr, "usage: %s levels | app BODY\n", argv[0]);
    return 2;
}
