/*
 * Checks the shared configuration: the ids made from preset names, the index and the display
 * overrides keyed by those ids, and the transactions that guard it all. Presets are put into
 * slots, config_tag_rebuild_index then computes their ids and indexes them, and only after that do
 * lookups see the change. The index and the override table exist between config_init and
 * config_exit, and using them outside that span ends the process.
 */
#include "state/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace
{

struct HashCase {
    const char *name;
    const char *id;
};

TEST(HashString, KnownValues)
{
    // The hash starts at 5381 (hex 1505) and for each byte is multiplied by 33 before the byte is
    // added. For "abc" it goes 177670, 5863208, 193485963, which is hex b885c8b, padded to 16
    // digits.
    const HashCase cases[] = {
        {"abc", "tag000000000b885c8b"},
        {"", "tag0000000000001505"},
        // Bytes of 128 and above count as 128..255: 5381 * 33 + 0xff, then * 33 + 0x80.
        {"\xff\x80", "tag0000000000598ba4"},
    };
    for (const HashCase &c : cases) {
        char out[COMPASS_TAG_ID_SIZE];
        hash_string(c.name, out);
        EXPECT_STREQ(out, c.id) << "name: " << c.name;
    }
}

TEST(HashString, WrapsModulo64Bits)
{
    // A long name overflows 64 bits many times; the id keeps its fixed width.
    std::string name(200, 'z');
    char out[COMPASS_TAG_ID_SIZE];
    hash_string(name.c_str(), out);
    // The length is 3 letters and 16 hex digits, whatever the length of the name.
    EXPECT_EQ(strlen(out), 19u);
    EXPECT_EQ(std::string(out, 3), "tag");
}

// The transaction is held for the whole test, so the bodies use cfg without locking.
class ConfigTags : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        config_init();
        cfg = config_transaction_begin();
    }
    void TearDown() override
    {
        config_transaction_release();
        config_exit();
    }
    void set_tag(int slot, const char *name, double pan)
    {
        // A slot owns its name, so the old one is freed before it is replaced. The id is left
        // alone here; rebuilding the index fills it in.
        free(cfg->tags[slot].name);
        cfg->tags[slot].name = strdup(name);
        cfg->tags[slot].pan = pan;
        cfg->tags[slot].in_use = true;
    }
    static std::string id_of(const char *name)
    {
        char out[COMPASS_TAG_ID_SIZE];
        hash_string(name, out);
        return out;
    }
    compass_config *cfg = nullptr;
};

TEST_F(ConfigTags, RebuildIndexesInUseSlotsAndLaterSameNameWins)
{
    set_tag(0, "Gate", 10);
    set_tag(1, "Yard", 20);
    set_tag(2, "Gate", 30);
    set_tag(3, "Unused", 40);
    // The slot keeps its name, so this shows that in_use alone decides whether it is indexed.
    cfg->tags[3].in_use = false;
    config_tag_rebuild_index(cfg);

    EXPECT_EQ(config_tag_lookup(cfg, id_of("Gate").c_str()), &cfg->tags[2]);
    EXPECT_EQ(config_tag_lookup(cfg, id_of("Yard").c_str()), &cfg->tags[1]);
    EXPECT_EQ(config_tag_lookup(cfg, id_of("Unused").c_str()), nullptr);
    // Slot 0 still gets its id although slot 2 took its place in the index, so the count below is
    // 2: Gate and Yard.
    EXPECT_STREQ(cfg->tags[0].id, cfg->tags[2].id);
    EXPECT_EQ(g_hash_table_size(cfg->tag_index), 2u);

    // One override hides both same-name presets.
    EXPECT_EQ(config_tag_display_override(cfg, cfg->tags[0].id, 1, false), 1);
    EXPECT_EQ(config_tag_should_display(cfg, cfg->tags[0].id), 0);
    EXPECT_EQ(config_tag_should_display(cfg, cfg->tags[2].id), 0);
}

TEST_F(ConfigTags, OverrideRules)
{
    set_tag(0, "Gate", 10);
    config_tag_rebuild_index(cfg);
    std::string gate = id_of("Gate");
    std::string gone = id_of("Gone");

    // Unknown id without force: nothing stored.
    EXPECT_EQ(config_tag_display_override(cfg, gone.c_str(), 1, false), 0);
    EXPECT_EQ(g_hash_table_size(cfg->tag_overrides), 0u);
    EXPECT_EQ(config_tag_should_display(cfg, gone.c_str()), 1);

    // Unknown id with force: stored, still 0.
    EXPECT_EQ(config_tag_display_override(cfg, gone.c_str(), 1, true), 0);
    EXPECT_EQ(config_tag_should_display(cfg, gone.c_str()), 0);

    // Known id: stored and replaced; value 0 displays like no entry.
    EXPECT_EQ(config_tag_display_override(cfg, gate.c_str(), 1, false), 1);
    EXPECT_EQ(config_tag_should_display(cfg, gate.c_str()), 0);
    EXPECT_EQ(config_tag_display_override(cfg, gate.c_str(), 0, false), 1);
    EXPECT_EQ(config_tag_should_display(cfg, gate.c_str()), 1);
    // An override of 0 stays in the table as an entry, so both Gate and Gone count.
    EXPECT_EQ(g_hash_table_size(cfg->tag_overrides), 2u);
}

TEST_F(ConfigTags, OverrideSurvivesPresetLeavingAndComingBack)
{
    set_tag(0, "Gate", 10);
    config_tag_rebuild_index(cfg);
    std::string gate = id_of("Gate");
    config_tag_display_override(cfg, gate.c_str(), 1, false);

    cfg->tags[0].in_use = false;
    config_tag_rebuild_index(cfg);
    EXPECT_EQ(config_tag_lookup(cfg, gate.c_str()), nullptr);
    EXPECT_EQ(config_tag_should_display(cfg, gate.c_str()), 0);

    // The preset returns in another slot. Overrides hang on the id, which comes from the name, so
    // it is still hidden.
    set_tag(5, "Gate", 50);
    config_tag_rebuild_index(cfg);
    EXPECT_EQ(config_tag_lookup(cfg, gate.c_str()), &cfg->tags[5]);
    EXPECT_EQ(config_tag_should_display(cfg, gate.c_str()), 0);
}

TEST(ConfigLifecycle, ExitClearsEveryTagSlot)
{
    config_init();
    compass_config *cfg = config_transaction_begin();
    cfg->tags[7].name = strdup("Seven");
    cfg->tags[7].in_use = true;
    cfg->tags[7].pan = 12.5;
    // Building the index gives the slot an id, so that config_exit has one to clear.
    config_tag_rebuild_index(cfg);
    config_transaction_release();
    config_exit();

    // A transaction can be opened after config_exit: the structure remains, and only its contents
    // are cleared.
    cfg = config_transaction_begin();
    for (const compass_tag &tag : cfg->tags) {
        EXPECT_FALSE(tag.in_use);
        EXPECT_EQ(tag.name, nullptr);
        EXPECT_STREQ(tag.id, "");
        EXPECT_EQ(tag.pan, 0.0);
    }
    EXPECT_EQ(cfg->tag_index, nullptr);
    EXPECT_EQ(cfg->tag_overrides, nullptr);
    config_transaction_release();
}

TEST(ConfigLifecycle, StartValues)
{
    // There is no config_init here, so these values must hold before any set-up.
    compass_config *cfg = config_transaction_begin();
    EXPECT_EQ(cfg->projection, 0);
    EXPECT_EQ(cfg->span, 190.0);
    EXPECT_TRUE(cfg->show_cardinals);
    EXPECT_FALSE(cfg->show_info);
    EXPECT_TRUE(cfg->show_tags);
    const double fill[4] = {1, 1, 1, 1}, outline[4] = {0, 0, 0, 0.8};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(cfg->fill_color[i], fill[i]);
        EXPECT_EQ(cfg->outline_color[i], outline[i]);
    }
    config_transaction_release();
}

int callback_calls = 0;
void count_callback()
{
    // The lock must be free while the callback runs: a redraw opens its own transaction.
    config_transaction_begin();
    // If the lock were still held, the begin above would never return and the test would hang
    // here.
    config_transaction_release();
    ++callback_calls;
}

TEST(ConfigTransactions, CommitCallsCallbackAfterUnlocking)
{
    callback_calls = 0;
    config_transaction_begin();
    // Without a callback a commit just ends the transaction.
    config_transaction_commit();
    EXPECT_EQ(callback_calls, 0);

    config_on_update(count_callback);
    config_transaction_begin();
    config_transaction_commit();
    config_transaction_begin();
    config_transaction_release();
    // The callback is removed so that commits in later tests do not call it. The count of 1 shows
    // that the release did not call it either.
    config_on_update(nullptr);
    EXPECT_EQ(callback_calls, 1);
}

struct FatalCase {
    const char *what;
    void (*call)();
    const char *line;
};

TEST(ConfigFatal, TagOperationsBeforeInit)
{
    // Each call takes the lock and never gives it back, as it must die in its child process. The
    // patterns run from start to end, so the message has to be the only output.
    const FatalCase cases[] = {
        {"lookup",
         [] {
             compass_config *cfg = config_transaction_begin();
             config_tag_lookup(cfg, "tag0000000000001505");
         },
         "^config_tag_lookup: Tag index is not initialised\n$"},
        {"override",
         [] {
             compass_config *cfg = config_transaction_begin();
             config_tag_display_override(cfg, "tag0000000000001505", 1, true);
         },
         "^config_tag_display_override: Tag index is not initialised\n$"},
        {"should_display",
         [] {
             compass_config *cfg = config_transaction_begin();
             config_tag_should_display(cfg, "tag0000000000001505");
         },
         "^config_tag_should_display: Tag override table is not initialised\n$"},
    };
    // In this style each death test runs the program afresh up to its statement, so no index from
    // an earlier test can be around.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const FatalCase &c : cases)
        EXPECT_DEATH(c.call(), c.line) << c.what;
}

} // namespace
