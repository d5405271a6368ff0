// Runs the fuzz entry point once per file given (or per file in each folder given), so the
// committed corpus is replayed as an ordinary test without libFuzzer.
#include <glib.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace
{

void collect(const char *path, std::vector<std::string> *files)
{
    if (!g_file_test(path, G_FILE_TEST_IS_DIR)) {
        files->push_back(path);
        return;
    }
    g_autoptr(GDir) dir = g_dir_open(path, 0, nullptr);
    while (const char *name = dir ? g_dir_read_name(dir) : nullptr) {
        g_autofree char *child = g_build_filename(path, name, nullptr);
        files->push_back(child);
    }
}

} // namespace

int main(int argc, char **argv)
{
    LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
        collect(argv[i], &files);
    for (const std::string &file : files) {
        g_autofree char *data = nullptr;
        gsize size = 0;
        g_autoptr(GError) error = nullptr;
        if (!g_file_get_contents(file.c_str(), &data, &size, &error)) {
            fprintf(stderr, "%s\n", error->message);
            return 1;
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data), size);
    }
    printf("replayed %zu inputs\n", files.size());
    return files.empty() ? 1 : 0;
}
