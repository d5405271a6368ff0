/* Counts the guest instructions a program executes under qemu's user-mode emulation: a TCG
 * plugin, built for the host and loaded with
 *
 *   qemu-arm -plugin ./insn_count.so,out=FILE PROGRAM ARGS...
 *
 * Every translated block adds its instruction count each time it runs, from every thread of
 * the program, atomically (GLib's bus worker runs beside the main thread). FILE gets one line
 * with the total when the program exits.
 *
 * With symbols=FILE2 as a second argument, FILE2 also gets "COUNT NAME" lines, most first:
 * the instructions per function of the program itself, and per shared library, named in
 * brackets by its file, for code without a symbol of the program.
 *
 * Only the few entry points of qemu's plugin interface this needs are declared here, as qemu
 * 7.2 (Debian 12) exports them; the loader checks qemu_plugin_version against its own. */
#include <inttypes.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
typedef struct qemu_info_t qemu_info_t;

enum qemu_plugin_cb_flags {
    QEMU_PLUGIN_CB_NO_REGS,
    QEMU_PLUGIN_CB_R_REGS,
    QEMU_PLUGIN_CB_RW_REGS,
};

typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void *userdata);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb *tb, qemu_plugin_vcpu_udata_cb_t cb,
                                          enum qemu_plugin_cb_flags flags, void *userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
struct qemu_plugin_insn;
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
const char *qemu_plugin_insn_symbol(const struct qemu_plugin_insn *insn);
void *qemu_plugin_insn_haddr(const struct qemu_plugin_insn *insn);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb,
                                    void *userdata);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

static uint64_t executed;
static char out_path[4096];
static char symbols_path[4096];

/* Per function: its name, as qemu keeps it for the program's lifetime, and its count. */
struct function_count {
    const char *name;
    uint64_t executed;
};
#define MAX_FUNCTIONS 16384
static struct function_count functions[MAX_FUNCTIONS];
static size_t function_total;

static struct function_count *function_for(const char *name)
{
    if (!name)
        name = "?";
    for (size_t i = 0; i < function_total; i++)
        if (functions[i].name == name || strcmp(functions[i].name, name) == 0)
            return &functions[i];
    if (function_total == MAX_FUNCTIONS)
        return &functions[0];
    functions[function_total].name = name;
    return &functions[function_total++];
}

struct block_cost {
    uint64_t insns;
    struct function_count *function;
    uintptr_t host_address; /* of a block without a symbol, else 0 */
    uint64_t executed_here;
    struct block_cost *next_unnamed;
};
static struct block_cost *unnamed;

static void block_ran_by_function(unsigned int vcpu_index, void *userdata)
{
    (void)vcpu_index;
    struct block_cost *cost = userdata;
    __atomic_fetch_add(&executed, cost->insns, __ATOMIC_RELAXED);
    __atomic_fetch_add(&cost->function->executed, cost->insns, __ATOMIC_RELAXED);
    if (cost->host_address)
        __atomic_fetch_add(&cost->executed_here, cost->insns, __ATOMIC_RELAXED);
}

static int most_first(const void *a, const void *b)
{
    const struct function_count *x = a, *y = b;
    return x->executed < y->executed ? 1 : x->executed > y->executed ? -1 : 0;
}

static void block_ran(unsigned int vcpu_index, void *userdata)
{
    (void)vcpu_index;
    __atomic_fetch_add(&executed, (uint64_t)(uintptr_t)userdata, __ATOMIC_RELAXED);
}

static void block_translated(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
    (void)id;
    if (symbols_path[0]) {
        /* Translation runs on one thread at a time; the few bytes a block keeps are never
         * freed, as qemu keeps the block. */
        struct block_cost *cost = malloc(sizeof *cost);
        if (!cost)
            abort();
        const struct qemu_plugin_insn *first = qemu_plugin_tb_get_insn(tb, 0);
        const char *name = qemu_plugin_insn_symbol(first);
        cost->insns = qemu_plugin_tb_n_insns(tb);
        cost->function = function_for(name);
        cost->host_address = name ? 0 : (uintptr_t)qemu_plugin_insn_haddr(first);
        cost->next_unnamed = NULL;
        cost->executed_here = 0;
        if (!name) {
            cost->next_unnamed = unnamed;
            unnamed = cost;
        }
        qemu_plugin_register_vcpu_tb_exec_cb(tb, block_ran_by_function, QEMU_PLUGIN_CB_NO_REGS,
                                             cost);
        return;
    }
    qemu_plugin_register_vcpu_tb_exec_cb(tb, block_ran, QEMU_PLUGIN_CB_NO_REGS,
                                         (void *)(uintptr_t)qemu_plugin_tb_n_insns(tb));
}

static void program_exited(qemu_plugin_id_t id, void *userdata)
{
    (void)id;
    (void)userdata;
    FILE *out = out_path[0] ? fopen(out_path, "w") : stderr;
    if (!out)
        return;
    fprintf(out, "%" PRIu64 "\n", __atomic_load_n(&executed, __ATOMIC_RELAXED));
    if (out != stderr)
        fclose(out);
    if (!symbols_path[0])
        return;
    FILE *by_function = fopen(symbols_path, "w");
    if (!by_function)
        return;
    /* Code without a symbol is in a shared library: named by the file the emulator mapped
     * at that host address. */
    FILE *maps = fopen("/proc/self/maps", "r");
    char line[4608];
    while (maps && fgets(line, sizeof line, maps)) {
        unsigned long from, to;
        char path[4096] = "";
        if (sscanf(line, "%lx-%lx %*s %*s %*s %*s %4095s", &from, &to, path) < 2 || !path[0])
            continue;
        struct function_count *library = NULL;
        for (struct block_cost *b = unnamed; b; b = b->next_unnamed) {
            if (b->host_address < from || b->host_address >= to || !b->executed_here)
                continue;
            if (!library) {
                const char *base = strrchr(path, '/');
                char *name = malloc(strlen(path) + 3);
                if (!name)
                    break;
                sprintf(name, "[%s]", base ? base + 1 : path);
                library = function_for(name);
            }
            library->executed += b->executed_here;
            b->function->executed -= b->executed_here;
        }
    }
    if (maps)
        fclose(maps);
    qsort(functions, function_total, sizeof functions[0], most_first);
    for (size_t i = 0; i < function_total; i++)
        fprintf(by_function, "%" PRIu64 " %s\n", functions[i].executed, functions[i].name);
    fclose(by_function);
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id,
                                                               const qemu_info_t *info, int argc,
                                                               char **argv)
{
    (void)info;
    for (int i = 0; i < argc; i++) {
        if (strncmp(argv[i], "out=", 4) == 0 && strlen(argv[i] + 4) < sizeof out_path)
            strcpy(out_path, argv[i] + 4);
        else if (strncmp(argv[i], "symbols=", 8) == 0 && strlen(argv[i] + 8) < sizeof symbols_path)
            strcpy(symbols_path, argv[i] + 8);
        else
            return -1;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, block_translated);
    qemu_plugin_register_atexit_cb(id, program_exited, NULL);
    return 0;
}
