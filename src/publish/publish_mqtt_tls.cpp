// The OpenSSL context handed to libmosquitto. Ours rather than libmosquitto's: it checks the
// broker's certificate against the broker's name, where libmosquitto would compare it with
// the address it connects to, and it never lets OpenSSL open the CA file by its path.
#include "publish/publish_mqtt.h"

#include "autoptr-fd.h"

#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// A CA file is a few certificates; a bigger one is not read.
constexpr gsize MAX_CA_FILE_BYTES = 1024 * 1024;
// Debian's store of the system's trusted certificates.
constexpr const char SYSTEM_CA_PATH[] = "/etc/ssl/certs";

using x509_info_stack = STACK_OF(X509_INFO);

void x509_infos_free(x509_info_stack *infos)
{
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
}

} // namespace

G_DEFINE_AUTOPTR_CLEANUP_FUNC(BIO, BIO_free_all)
G_DEFINE_AUTOPTR_CLEANUP_FUNC(x509_info_stack, x509_infos_free)

namespace
{

char *ca_file_problem(const char *path, const char *what)
{
    return g_strdup_printf("the CA file %s %s", path, what);
}

// A path that has become a FIFO or a device would block the main loop in open() or read():
// the file is opened without blocking and checked on that same descriptor, so nothing can be
// swapped in between. Null when it cannot be used; `reason` then says why.
char *read_ca_file(const char *path, gsize *length, char **reason)
{
    g_auto(VbFd) fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
        *reason = g_strdup_printf("the CA file %s cannot be read: %s", path, g_strerror(errno));
        return nullptr;
    }
    if (!S_ISREG(info.st_mode)) {
        *reason = ca_file_problem(path, "is not a regular file");
        return nullptr;
    }
    // One byte more than allowed shows a file that is too big, or grew since fstat.
    const bool too_big = info.st_size > static_cast<off_t>(MAX_CA_FILE_BYTES);
    g_autofree char *data = static_cast<char *>(g_malloc(MAX_CA_FILE_BYTES + 1));
    gsize got = 0;
    while (!too_big && got <= MAX_CA_FILE_BYTES) {
        const ssize_t n = read(fd, data + got, MAX_CA_FILE_BYTES + 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *reason = g_strdup_printf("the CA file %s cannot be read: %s", path, g_strerror(errno));
            return nullptr;
        }
        if (n == 0)
            break;
        got += static_cast<gsize>(n);
    }
    if (too_big || got > MAX_CA_FILE_BYTES) {
        *reason = ca_file_problem(path, "is larger than 1 MiB");
        return nullptr;
    }
    *length = got;
    return static_cast<char *>(g_steal_pointer(&data));
}

// Every certificate and revocation list of the CA file, as OpenSSL's own loading takes them.
bool load_ca_file(SSL_CTX *ctx, const char *path, char **reason)
{
    gsize length = 0;
    g_autofree char *pem = read_ca_file(path, &length, reason);
    if (!pem)
        return false;
    g_autoptr(BIO) bio = BIO_new_mem_buf(pem, static_cast<int>(length));
    g_autoptr(x509_info_stack) infos =
        bio ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    int certificates = 0;
    for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO *info = sk_X509_INFO_value(infos, i);
        if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1)
            ++certificates;
        if (info->crl)
            X509_STORE_add_crl(store, info->crl);
    }
    if (certificates == 0) {
        *reason = ca_file_problem(path, "holds no certificate");
        return false;
    }
    return true;
}

} // namespace

SSL_CTX *publish_mqtt_tls_context(const char *host, const char *ca_file, char **reason)
{
    g_autoptr(SSL_CTX) ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx || !SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION)) {
        *reason = g_strdup("the TLS context could not be made");
        return nullptr;
    }
    if (ca_file) {
        if (!load_ca_file(ctx, ca_file, reason))
            return nullptr;
    } else if (SSL_CTX_load_verify_locations(ctx, nullptr, SYSTEM_CA_PATH) != 1) {
        *reason = g_strdup_printf("the system's CA store %s cannot be used", SYSTEM_CA_PATH);
        return nullptr;
    }
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int named = g_hostname_is_ip_address(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host)
                                                     : X509_VERIFY_PARAM_set1_host(param, host, 0);
    if (named != 1) {
        *reason = g_strdup("the broker's name cannot be checked");
        return nullptr;
    }
    return static_cast<SSL_CTX *>(g_steal_pointer(&ctx));
}

namespace
{

int budget_create(BIO *bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

int budget_read(BIO *bio, char *buffer, size_t length, size_t *got)
{
    auto *budget = static_cast<publish_read_budget *>(BIO_get_data(bio));
    BIO *next = BIO_next(bio);
    BIO_clear_retry_flags(bio);
    *got = 0;
    if (!next || !budget)
        return 0;
    if (budget->limited) {
        if (budget->left == 0) {
            budget->spent = true;
            return 0;
        }
        length = static_cast<size_t>(MIN(static_cast<guint64>(length), budget->left));
    }
    const int ok = BIO_read_ex(next, buffer, length, got);
    BIO_copy_next_retry(bio);
    if (ok && budget->limited)
        budget->left -= *got;
    return ok;
}

int budget_write(BIO *bio, const char *data, size_t length, size_t *written)
{
    BIO *next = BIO_next(bio);
    BIO_clear_retry_flags(bio);
    const int ok = next ? BIO_write_ex(next, data, length, written) : 0;
    BIO_copy_next_retry(bio);
    return ok;
}

long budget_ctrl(BIO *bio, int command, long number, void *pointer)
{
    BIO *next = BIO_next(bio);
    return next ? BIO_ctrl(next, command, number, pointer) : 0;
}

// Made once and kept for the process's life, as OpenSSL's own methods are.
const BIO_METHOD *budget_method()
{
    static BIO_METHOD *method = [] {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_FILTER, "read budget");
        if (m && (!BIO_meth_set_create(m, budget_create) || !BIO_meth_set_read_ex(m, budget_read) ||
                  !BIO_meth_set_write_ex(m, budget_write) || !BIO_meth_set_ctrl(m, budget_ctrl))) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

} // namespace

bool publish_mqtt_tls_limit_reads(SSL *ssl, publish_read_budget *budget)
{
    BIO *socket = ssl ? SSL_get_rbio(ssl) : nullptr;
    const BIO_METHOD *method = budget_method();
    if (!socket || !method || BIO_method_type(socket) != BIO_TYPE_SOCKET)
        return false;
    BIO *filter = BIO_new(method);
    if (!filter)
        return false;
    BIO_set_data(filter, budget);
    // The socket stays the write side too: the filter's chain holds a reference of its own,
    // and SSL_set0_rbio lets go of the one the read side had.
    BIO_up_ref(socket);
    BIO_push(filter, socket);
    SSL_set0_rbio(ssl, filter);
    return true;
}
