/*
 * Runs the settings store against real files in a temporary directory. Tests prepare or leave out
 * the file, load or save, look at the shared configuration inside a transaction, and read the file
 * back with GLib's own parser. A transaction opened with config_transaction_begin is closed by
 * config_transaction_release or by config_transaction_persist, which also saves. Checks on log
 * output run the load or save in a child process, whose standard error gtest captures.
 */
#include "compass_persistent.h"
#include "config.h"
#include "testsupport.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

namespace
{

class Settings : public ::testing::Test
{
  protected:
    // The variable must name the temporary file before the modules start. The fields are then set
    // to a known state, because a load that finds no usable value for a key has to leave these
    // standing.
    void SetUp() override
    {
        path = dir.file("wayfinder.conf");
        setenv("VISTABAR_SETTINGS", path.c_str(), 1);
        config_init();
        compass_config *cfg = config_transaction_begin();
        cfg->enabled = true;
        cfg->north = 0.0;
        cfg->north_valid = false;
        config_transaction_release();
    }
    // Shuts down persistence before the configuration it works on, with the path still set during
    // both calls.
    void TearDown() override
    {
        compass_persistent_cleanup();
        config_exit();
        unsetenv("VISTABAR_SETTINGS");
    }
    // The caller owns the result. A failed load is recorded without ending the test; the key file
    // is then empty and later lookups find nothing.
    GKeyFile *read_back()
    {
        GKeyFile *file = g_key_file_new();
        EXPECT_TRUE(g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr));
        return file;
    }
    static std::string id_of(const char *name)
    {
        char out[COMPASS_TAG_ID_SIZE];
        hash_string(name, out);
        return out;
    }

    vbtest::TempDir dir;
    std::string path;
};

TEST_F(Settings, FirstStartCreatesFileWithDefaults)
{
    compass_persistent_load();

    g_autoptr(GKeyFile) file = read_back();
    EXPECT_TRUE(g_key_file_get_boolean(file, "general", "compass_state", nullptr));
    EXPECT_EQ(g_key_file_get_double(file, "general", "north", nullptr), 0.0);
    // g_key_file_get_boolean also returns false for an absent key, so presence is checked apart
    // from the value.
    EXPECT_TRUE(g_key_file_has_key(file, "general", "north_valid", nullptr));
    EXPECT_FALSE(g_key_file_get_boolean(file, "general", "north_valid", nullptr));
    EXPECT_FALSE(g_key_file_has_group(file, "hidden_presets"));

    compass_config *cfg = config_transaction_begin();
    EXPECT_TRUE(cfg->enabled);
    EXPECT_FALSE(cfg->north_valid);
    EXPECT_EQ(g_hash_table_size(cfg->tag_overrides), 0u);
    config_transaction_release();
}

TEST_F(Settings, MissingKeysAreRepairedAndPresentOnesKept)
{
    vbtest::write_file(path, "[general]\ncompass_state=false\n");
    compass_persistent_load();

    compass_config *cfg = config_transaction_begin();
    EXPECT_FALSE(cfg->enabled);
    config_transaction_release();
    g_autoptr(GKeyFile) file = read_back();
    EXPECT_FALSE(g_key_file_get_boolean(file, "general", "compass_state", nullptr));
    EXPECT_TRUE(g_key_file_has_key(file, "general", "north", nullptr));
    EXPECT_TRUE(g_key_file_has_key(file, "general", "north_valid", nullptr));
}

TEST_F(Settings, HiddenPresetsAreReadByValueAndRewrittenNumbered)
{
    std::string a = id_of("A"), b = id_of("B");
    // Ids are recognised by the value of an entry, whatever its key, so both x and odd key hide a
    // tag.
    vbtest::write_file(path, "[general]\ncompass_state=true\nnorth=12.5\nnorth_valid=true\n"
                             "[hidden_presets]\nx=" +
                                 a + "\nodd key=" + b + "\n");
    compass_persistent_load();

    compass_config *cfg = config_transaction_begin();
    EXPECT_EQ(cfg->north, 12.5);
    EXPECT_TRUE(cfg->north_valid);
    EXPECT_EQ(config_tag_should_display(cfg, a.c_str()), 0);
    EXPECT_EQ(config_tag_should_display(cfg, b.c_str()), 0);
    config_transaction_persist();

    g_autoptr(GKeyFile) file = read_back();
    gsize count = 0;
    g_auto(GStrv) keys = g_key_file_get_keys(file, "hidden_presets", &count, nullptr);
    ASSERT_EQ(count, 2u);
    std::string values;
    for (gsize i = 0; i < count; ++i) {
        EXPECT_TRUE(g_str_has_prefix(keys[i], "id_preset_")) << keys[i];
        g_autofree char *v = g_key_file_get_string(file, "hidden_presets", keys[i], nullptr);
        values += std::string(v) + ";";
    }
    // The order in which the two ids are written is not fixed, so either one passes.
    EXPECT_TRUE(values == a + ";" + b + ";" || values == b + ";" + a + ";") << values;
}

TEST_F(Settings, WriteKeepsUnknownContentAndDropsShownTags)
{
    std::string a = id_of("A");
    vbtest::write_file(path, "[general]\nextra=1\n[other]\nk=v\n"
                             "[hidden_presets]\nid_preset_0=" +
                                 a + "\n");
    compass_persistent_load();

    compass_config *cfg = config_transaction_begin();
    // Overrides the hidden entry just loaded with 0. The hash table stores the key pointer rather
    // than the text, so it is handed a heap copy. With no hidden tag left, the whole group must
    // vanish from the file.
    g_hash_table_insert(cfg->tag_overrides, strdup(a.c_str()), GINT_TO_POINTER(0));
    cfg->enabled = false;
    config_transaction_persist();

    g_autoptr(GKeyFile) file = read_back();
    EXPECT_EQ(g_key_file_get_integer(file, "general", "extra", nullptr), 1);
    g_autofree char *k = g_key_file_get_string(file, "other", "k", nullptr);
    EXPECT_STREQ(k, "v");
    EXPECT_FALSE(g_key_file_get_boolean(file, "general", "compass_state", nullptr));
    EXPECT_FALSE(g_key_file_has_group(file, "hidden_presets"));
}

// Log lines go to syslog; LOG_PERROR copies them to standard error, where a death test can
// read them.
void log_to_stderr()
{
    openlog("vistabar-test", LOG_PERROR, LOG_USER);
}

TEST_F(Settings, UnreadableValueIsLoggedAndLeftInFile)
{
    vbtest::write_file(path, "[general]\ncompass_state=maybe\nnorth=abc\nnorth_valid=false\n");
    // The parentheses are escaped because gtest matches this as a regular expression. It also
    // fixes the order: compass state is reported before north.
    std::string expected = "Failed to read compass state from file " + path +
                           ", error\\(5\\): .*\n.*Failed to read north from file " + path +
                           ", error\\(5\\)";
    EXPECT_EXIT(
        {
            log_to_stderr();
            compass_persistent_load();
            compass_config *cfg = config_transaction_begin();
            bool ok = cfg->enabled && cfg->north == 0.0;
            config_transaction_release();
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), expected);
    // The child's memory is gone, so the load is repeated here. The file must still hold abc, not
    // a repaired number.
    compass_persistent_load();
    EXPECT_NE(vbtest::read_file(path).find("north=abc"), std::string::npos);
}

TEST_F(Settings, MissingDirectoryFallsBackToDefaults)
{
    // The variable changes after config_init has run, so this test relies on the path being looked
    // up later than that.
    std::string missing = dir.file("no/such/dir/wayfinder.conf");
    setenv("VISTABAR_SETTINGS", missing.c_str(), 1);
    EXPECT_EXIT(
        {
            log_to_stderr();
            compass_persistent_load();
            compass_config *cfg = config_transaction_begin();
            bool ok = cfg->enabled && !cfg->north_valid;
            config_transaction_persist(); // must not crash without a file
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "Failed to write configuration to file, path: " + missing + ", error: ");
}

TEST_F(Settings, FailedSaveIsReportedAndOldFileStaysIntact)
{
    if (geteuid() != 0)
        chmod(dir.path().c_str(), 0555);
    const std::string before = "[general]\ncompass_state=true\nnorth=5\nnorth_valid=true\n";
    vbtest::write_file(path, before);
    chmod(dir.path().c_str(), 0555);
    // The group is given up before the user, since a process that has dropped root can no longer
    // switch to that group. Exit code 3 fails the test if either step does.
    EXPECT_EXIT(
        {
            log_to_stderr();
            // Root could write anyway; drop to an unprivileged user first.
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
                exit(3);
            compass_config *cfg = config_transaction_begin();
            cfg->north = 99;
            config_transaction_persist();
            exit(0);
        },
        ::testing::ExitedWithCode(0), "error: .*");
    // Entries of a directory without write permission cannot be removed, so it is restored before
    // the fixture ends.
    chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(vbtest::read_file(path), before);
}

} // namespace
