/*
 * Checks how the settings file is loaded into the shared configuration and saved from it. A load
 * reads what it can, falls back to defaults for the rest and writes the file anew when keys are
 * missing; config_transaction_persist saves the changes and ends the transaction. The tests write
 * a file by hand, load it, then look at the configuration under a transaction and at the file on
 * disk. Cases that need log output or a user without root's rights run in a child process, whose
 * changes in memory are lost but whose changes on disk remain for the parent to check.
 */
#include "state/compass_persistent.h"
#include "state/config.h"
#include "testsupport.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

// Every test gets its own folder, and the environment variable points the code at a file in it
// that does not exist yet.
class Settings : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        path = dir.file("wayfinder.conf");
        setenv("VISTABAR_SETTINGS", path.c_str(), 1);
        config_init();
        // The configuration is shared by the whole process, so the fields that loading leaves
        // alone on failure are put to known values first.
        compass_config *cfg = config_transaction_begin();
        cfg->enabled = true;
        cfg->north = 0.0;
        cfg->north_valid = false;
        config_transaction_release();
    }
    void TearDown() override
    {
        compass_persistent_cleanup();
        config_exit();
        unsetenv("VISTABAR_SETTINGS");
    }
    GKeyFile *read_back()
    {
        // Parsing the file anew, without the code under test, shows what is really on disk. The
        // caller owns the result.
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

    bool exists(const std::string &name) const
    {
        return g_file_test(dir.file(name).c_str(), G_FILE_TEST_EXISTS);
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
    // Reading a missing boolean also gives false, so only the check for the key tells a written
    // false from one that was never written.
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
    // Only one of the three general keys is there, and it is set against the default of true, so a
    // load that wrote defaults over it would be noticed.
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
    // The keys "x" and "odd key" follow no pattern: on reading, only the values count. The save
    // then gives them id_preset_ names.
    std::string a = id_of("A"), b = id_of("B");
    vbtest::write_file(path, "[general]\ncompass_state=true\nnorth=12.5\nnorth_valid=true\n"
                             "[hidden_presets]\nx=" +
                                 a + "\nodd key=" + b + "\n");
    compass_persistent_load();

    compass_config *cfg = config_transaction_begin();
    EXPECT_EQ(cfg->north, 12.5);
    EXPECT_TRUE(cfg->north_valid);
    EXPECT_EQ(config_tag_should_display(cfg, a.c_str()), 0);
    EXPECT_EQ(config_tag_should_display(cfg, b.c_str()), 0);
    // Persisting also ends the transaction, so no release follows it, here or in the other tests.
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
    // The ids come out of a hash table, which keeps no order, so both orders are right.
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
    // This replaces the value read from the file with 0, which means shown. It was the only entry,
    // so the save drops the whole group, while the key and the group it does not know stay.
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
    // Error 5 is GLib's code for an invalid value. Both lines are expected, compass state first,
    // so one bad value must not stop the reading of the next.
    std::string expected = "Failed to read compass state from file " + path +
                           ", error\\(5\\): .*\n.*Failed to read north from file " + path +
                           ", error\\(5\\)";
    // The child checks that both fields keep their defaults, true and 0, and reports this through
    // its exit code, as its memory is lost to the parent.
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
    // All three keys are present, though two are unreadable, so loading finds nothing to add and
    // must not replace the user's text.
    compass_persistent_load();
    EXPECT_NE(vbtest::read_file(path).find("north=abc"), std::string::npos);
}

TEST_F(Settings, MissingDirectoryFallsBackToDefaults)
{
    std::string missing = dir.file("no/such/dir/wayfinder.conf");
    // This overrides the path from SetUp with one whose folders do not exist, so neither reading
    // nor writing can succeed.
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
    // The child exits with 0 after the save has failed, so the failure must be logged without
    // ending the process. Code 3 means that it could not give up root's rights.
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
    // The folder gets its write permission back before the old content is compared.
    chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(vbtest::read_file(path), before);
}

// Runs `body` in a child as an unprivileged user (root reads and writes anything), with its
// log lines on standard error; a death test checks them.
template <typename F>
void as_nobody(F body)
{
    log_to_stderr();
    // The group has to be changed first, since after setuid the process no longer has the right to
    // do it. Code 3 keeps a failure here apart from a result of the body.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
        exit(3);
    // The function does not return: the exit with 0 tells the death test that the body ran to its
    // end.
    body();
    exit(0);
}

TEST_F(Settings, SyntaxErrorKeepsTheWholeFileBesideTheRepairedOne)
{
    // The broken line stands between compass_state and north, so the settings after it are at risk
    // when the file is repaired. They must survive in the .bad copy, which has to equal the old
    // file byte for byte.
    std::string a = id_of("A");
    const std::string before = "[general]\ncompass_state=false\nthis line is no key\nnorth=42.5\n"
                               "north_valid=true\n[hidden_presets]\nid_preset_0=" +
                               a + "\n";
    vbtest::write_file(path, before);
    EXPECT_EXIT(
        {
            log_to_stderr();
            compass_persistent_load();
            exit(0);
        },
        ::testing::ExitedWithCode(0),
        "Kept the unreadable settings file " + path + " as " + path +
            ".bad: .*this line is no key");
    EXPECT_EQ(vbtest::read_file(path + ".bad"), before);
    // What loaded is used and repaired; the rest is still on disk for whoever looks.
    g_autoptr(GKeyFile) file = read_back();
    // The value from before the broken line is still in force, and not the default of true.
    EXPECT_FALSE(g_key_file_get_boolean(file, "general", "compass_state", nullptr));

    // Once the file reads again, nothing more is kept aside.
    g_unlink((path + ".bad").c_str());
    // With the first copy deleted, a .bad file found at the end could only come from this save or
    // load of a file that parses.
    compass_config *cfg = config_transaction_begin();
    cfg->north = 7;
    config_transaction_persist();
    compass_persistent_load();
    EXPECT_FALSE(exists("wayfinder.conf.bad"));
}

TEST_F(Settings, SyntaxErrorAfterCompleteContentIsKeptAtTheFirstWrite)
{
    // The broken line "[other" comes after all three general keys, so nothing is missing and
    // loading has no reason to write. The copy is due only when a save is about to replace the
    // text.
    const std::string before =
        "[general]\ncompass_state=true\nnorth=10\nnorth_valid=true\n[other\nk=v\n";
    vbtest::write_file(path, before);
    compass_persistent_load();
    // Nothing to repair: the file stays as it is until a write.
    EXPECT_EQ(vbtest::read_file(path), before);
    EXPECT_FALSE(exists("wayfinder.conf.bad"));
    compass_config *cfg = config_transaction_begin();
    cfg->north = 20;
    config_transaction_persist();
    EXPECT_EQ(vbtest::read_file(path + ".bad"), before);
    g_autoptr(GKeyFile) file = read_back();
    EXPECT_EQ(g_key_file_get_double(file, "general", "north", nullptr), 20.0);
}

TEST_F(Settings, KeyStandingTwiceBeforeASyntaxErrorIsWrittenOnce)
{
    // The later value is the one read; a write keeps the key once, so reading the written file
    // gives the same state.
    vbtest::write_file(path, "[general]\ncompass_state=false\nnorth=10\nnorth_valid=true\n"
                             "north=20\n=no key\n");
    compass_persistent_load();
    // The transaction opened inside this check is the one that the next call saves and ends.
    EXPECT_EQ(config_transaction_begin()->north, 20.0);
    config_transaction_persist();
    const std::string written = vbtest::read_file(path);
    // The search text has the line break and the equals sign so that it does not match
    // north_valid.
    const size_t first = written.find("\nnorth=");
    // Without a first match the next search would start at npos + 1, which wraps to 0, and prove
    // nothing.
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(written.find("\nnorth=", first + 1), std::string::npos) << written;
    compass_persistent_load();
    EXPECT_EQ(config_transaction_begin()->north, 20.0);
    config_transaction_release();
}

TEST_F(Settings, UnreadableFileIsKeptBesideTheNewOne)
{
    const std::string before = "[general]\ncompass_state=false\nnorth=42.5\nnorth_valid=true\n";
    vbtest::write_file(path, before);
    // Mode 0 makes the file unreadable for a user other than root. Moving it aside needs write
    // permission on the folder only, which the next line gives to everyone.
    chmod(path.c_str(), 0);
    chmod(dir.path().c_str(), 0777);
    // The body runs without root's rights, because root would read the file in spite of its mode.
    EXPECT_EXIT(as_nobody([] { compass_persistent_load(); }), ::testing::ExitedWithCode(0),
                "Kept the unreadable settings file " + path + " as " + path + ".bad: ");
    // The kept file still has mode 0, so it must be opened up before its content can be compared.
    chmod((path + ".bad").c_str(), 0644);
    EXPECT_EQ(vbtest::read_file(path + ".bad"), before);
    g_autoptr(GKeyFile) file = read_back();
    // The unreadable file said false; true shows that the new file was made from the defaults.
    EXPECT_TRUE(g_key_file_get_boolean(file, "general", "compass_state", nullptr));
}

TEST_F(Settings, MissingFileStartsFreshWithoutKeepingAnything)
{
    compass_persistent_load();
    EXPECT_TRUE(exists("wayfinder.conf"));
    // A missing file is a first start and not an unreadable one, so there is nothing to keep
    // aside.
    EXPECT_FALSE(exists("wayfinder.conf.bad"));
}

TEST_F(Settings, NorthThatIsNoAngleIsLoggedAndNotUsed)
{
    // The first three are valid numbers to a floating point parser, and the last two are finite
    // but more than a full turn. All must be refused like text that is no number, with error 5.
    for (const char *north : {"nan", "inf", "-infinity", "1000", "-360.5"}) {
        SCOPED_TRACE(north);
        const std::string text =
            std::string("[general]\ncompass_state=true\nnorth=") + north + "\nnorth_valid=true\n";
        vbtest::write_file(path, text);
        EXPECT_EXIT(
            {
                log_to_stderr();
                compass_persistent_load();
                compass_config *cfg = config_transaction_begin();
                bool ok = cfg->north == 0.0;
                config_transaction_release();
                exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0),
            "Failed to read north from file " + path + ", error\\(5\\): .*" + north);
        // All three keys are present, so the refused value stays in the file as it was typed.
        EXPECT_EQ(vbtest::read_file(path), text);
    }
    // Both ends of the range count as angles: 360 and -360 are taken as they are, not folded to 0,
    // while -360.5 above is refused.
    for (double north : {360.0, -360.0, 359.5}) {
        g_autofree char *text = g_strdup_printf("[general]\nnorth=%g\n", north);
        vbtest::write_file(path, text);
        compass_persistent_load();
        compass_config *cfg = config_transaction_begin();
        EXPECT_EQ(cfg->north, north);
        config_transaction_release();
    }
}

TEST_F(Settings, HiddenPresetValuesSurviveRepeatedWritesUnchanged)
{
    // In the file the value has two backslashes, which the key file format reads as one. If saving
    // and loading did not escape and unescape alike, the number of backslashes would change with
    // each round.
    const std::string text = "[general]\ncompass_state=true\nnorth=0\nnorth_valid=false\n"
                             "[hidden_presets]\nid_preset_0=back\\\\slash\n";
    vbtest::write_file(path, text);
    compass_persistent_load();
    compass_config *cfg = config_transaction_begin();
    EXPECT_TRUE(g_hash_table_contains(cfg->tag_overrides, "back\\slash"));
    config_transaction_persist();
    for (int round = 0; round < 3; ++round) {
        // Dropping the configuration in memory makes sure that the entry found next was read from
        // the file.
        config_exit();
        config_init();
        compass_persistent_load();
        cfg = config_transaction_begin();
        EXPECT_EQ(g_hash_table_size(cfg->tag_overrides), 1u);
        EXPECT_TRUE(g_hash_table_contains(cfg->tag_overrides, "back\\slash"));
        cfg->north = round; // a change, so the write saves
        config_transaction_persist();
    }
    EXPECT_NE(vbtest::read_file(path).find("id_preset_0=back\\\\slash\n"), std::string::npos)
        << vbtest::read_file(path);
}

int criticals = 0;

void count_criticals(const gchar *, GLogLevelFlags level, const gchar *, gpointer)
{
    // The level is a set of bits that may carry flags besides the severity, so it is tested with a
    // mask and not compared.
    if (level & G_LOG_LEVEL_CRITICAL)
        ++criticals;
}

TEST_F(Settings, MissingFolderMakesNoAssertions)
{
    setenv("VISTABAR_SETTINGS", dir.file("no/such/dir/wayfinder.conf").c_str(), 1);
    criticals = 0;
    // A GLib call given bad arguments may log a critical message and simply go on, so a failed
    // load or save could pass unnoticed without this handler. The old one is put back before the
    // checks.
    GLogFunc previous = g_log_set_default_handler(count_criticals, nullptr);
    compass_persistent_load();
    compass_config *cfg = config_transaction_begin();
    cfg->north = 3;
    config_transaction_persist();
    g_log_set_default_handler(previous, nullptr);
    EXPECT_EQ(criticals, 0);
    cfg = config_transaction_begin();
    EXPECT_TRUE(cfg->enabled);
    config_transaction_release();
}

TEST_F(Settings, StaleTemporaryFilesAreRemovedAtStartUp)
{
    // Leftovers of a save have the file's name, a dot and six letters or digits with both cases
    // among them. The names kept below each miss one part: the length, the characters, the mixed
    // case, the dot or the file's name.
    const std::vector<std::string> stale = {"wayfinder.conf.AbC123", "wayfinder.conf.x0Y9zz"};
    // Copies people make by hand share the pattern but not the mixed case.
    const std::vector<std::string> kept = {
        "wayfinder.conf.bad",    "wayfinder.conf.AbC1234", "wayfinder.conf.AbC12",
        "wayfinder.conf.AbC-12", "other.conf.AbC123",      "wayfinder.confXAbC123",
        "wayfinder.conf.backup", "wayfinder.conf.202412",  "wayfinder.conf.OLD001"};
    for (const std::string &name : stale)
        vbtest::write_file(dir.file(name), "[general]\n");
    for (const std::string &name : kept)
        vbtest::write_file(dir.file(name), "x");
    // Only files are to be cleared away, so a folder with such an ending must stay.
    g_mkdir(dir.file("wayfinder.conf.DIR123").c_str(), 0755);

    compass_persistent_load();
    for (const std::string &name : stale)
        EXPECT_FALSE(exists(name)) << name;
    for (const std::string &name : kept)
        EXPECT_TRUE(exists(name)) << name;
    EXPECT_TRUE(exists("wayfinder.conf.DIR123"));
}

TEST_F(Settings, LinkedFileIsWrittenThroughToItsTarget)
{
    struct Case {
        const char *name;
        bool relative;
        bool target_exists;
    };
    // In the dangling case the target does not exist: loading uses the defaults, so enabled is
    // true, and the file is created where the link points, without the group "mine".
    for (const Case &c : {Case{"absolute", false, true}, Case{"relative", true, true},
                          Case{"dangling", false, false}}) {
        SCOPED_TRACE(c.name);
        vbtest::TempDir storage;
        const std::string target = storage.file("real.conf");
        if (c.target_exists)
            vbtest::write_file(target, "[general]\ncompass_state=false\n[mine]\nk=v\n");
        // This removes the link of the round before, since symlink fails when the name is taken.
        g_unlink(path.c_str());
        std::string link_text = target;
        if (c.relative) {
            // Both folders lie in the same temporary folder.
            g_autofree char *base = g_path_get_basename(storage.path().c_str());
            // A relative link counts from the folder that holds the link and not from the working
            // directory, so saving must resolve it that way.
            link_text = std::string("../") + base + "/real.conf";
        }
        ASSERT_EQ(symlink(link_text.c_str(), path.c_str()), 0);

        compass_persistent_load();
        compass_config *cfg = config_transaction_begin();
        EXPECT_EQ(cfg->enabled, !c.target_exists);
        cfg->north = 33;
        config_transaction_persist();

        GStatBuf info;
        // Here lstat looks at the link itself. A save that renamed a new file over the path would
        // leave a plain file in its place.
        ASSERT_EQ(g_lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode));
        g_autoptr(GKeyFile) file = g_key_file_new();
        ASSERT_TRUE(g_key_file_load_from_file(file, target.c_str(), G_KEY_FILE_NONE, nullptr));
        EXPECT_EQ(g_key_file_get_double(file, "general", "north", nullptr), 33.0);
        EXPECT_EQ(g_key_file_has_group(file, "mine"), c.target_exists);
        // Each round ends with a cleanup so that the next load starts anew. TearDown calls it once
        // more, so it must bear being called twice.
        compass_persistent_cleanup();
    }
}

} // namespace
