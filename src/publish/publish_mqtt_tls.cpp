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
