// Preset strings from the PTZ library and how they fill the 64 tag slots.
#include "state/config.h"
#include "ptz/ptz.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace
{

// One row drives one ParsePresetString test. When name is null, pan is not compared, so those rows
// just carry 0.
struct parse_case {
    const char *label;
    const char *preset;
    const char *name; // null: the string cannot be parsed
    double pan;
};

// Fields are split at colons, and a name runs from the first equals sign to the next one or to the
// end of its field: "presetposno2=a=b" gives "a". The UTF-8 literals are broken before "d" because
// a hex escape takes every hex digit that follows, so "\xbcd" would be read as one escape.
const parse_case PARSE_CASES[] = {
    {"name_then_pan", "presetposno3=Gate:pan=-12.5", "Gate", -12.5},
    {"any_field_order", "pan=10:tilt=3:presetposno1=A", "A", 10.0},
    {"name_ends_at_equals", "presetposno2=a=b:pan=1", "a", 1.0},
    {"last_field_wins", "presetposno1=A:pan=1:presetposno2=B:pan=2", "B", 2.0},
    {"unknown_fields_ignored",
     "zoom=3:presetposno9=Tor S\xc3\xbc"
     "d:fov=40:pan=359.5",
     "Tor S\xc3\xbc"
     "d",
     359.5},
    {"bad_pan_field_ignored", "presetposno1=A:pan=east:pan=7", "A", 7.0},
    {"no_pan", "presetposno1=Gate:tilt=3", nullptr, 0},
    {"pan_not_a_number", "presetposno1=Gate:pan=east", nullptr, 0},
    {"no_name", "pan=5:tilt=3", nullptr, 0},
    {"name_starting_with_equals", "presetposno1==x:pan=1", nullptr, 0},
    {"empty_name", "presetposno1=:pan=1", nullptr, 0},
    {"no_number", "presetposno=A:pan=1", nullptr, 0},
    {"empty_string", "", nullptr, 0},
};

class ParsePresetString : public testing::TestWithParam<parse_case>
{
};

TEST_P(ParsePresetString, ReadsNameAndPan)
{
    const parse_case &c = GetParam();
    char *name = nullptr;
    // No row expects -999, so finding it unchanged after a failed parse proves that the output was
    // left alone.
    double pan = -999.0;
    testing::internal::CaptureStderr();
    bool ok = parse_preset_string(c.preset, &name, &pan);
    std::string err = testing::internal::GetCapturedStderr();
    if (c.name) {
        ASSERT_TRUE(ok);
        EXPECT_STREQ(name, c.name);
        EXPECT_DOUBLE_EQ(pan, c.pan);
        EXPECT_EQ(err, "");
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(name, nullptr);
        EXPECT_EQ(pan, -999.0);
        // The whole output is compared, so a failure must print exactly one line. For the empty
        // string that line ends right after the colon and space.
        EXPECT_EQ(err, std::string("parse_preset_string: Choked on PTZ preset string: ") +
                           c.preset + "\n");
    }
    // On success the caller owns the name. After a failed parse it is still null, which free
    // accepts.
    free(name);
}

// The label becomes part of the test name, so it must be unique within the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ParsePresetString, testing::ValuesIn(PARSE_CASES),
                         [](const testing::TestParamInfo<parse_case> &info) {
                             return std::string(info.param.label);
                         });

// std::to_string writes a double with six decimals: preset(2, "A", 5) gives
// "presetposno2=A:pan=5.000000:tilt=0".
std::string preset(int number, const std::string &name, double pan)
{
    return "presetposno" + std::to_string(number) + "=" + name + ":pan=" + std::to_string(pan) +
           ":tilt=0";
}

// An empty first adds no leading entry. numbered("Home", 64) returns 65 strings: Home as number 0,
// then P0 to P63 as numbers 1 to 64.
std::vector<std::string> numbered(const std::string &first, int count)
{
    std::vector<std::string> list;
    if (!first.empty())
        list.push_back(preset(0, first, 0));
    for (int i = 0; i < count; ++i)
        list.push_back(preset(i + 1, "P" + std::to_string(i), i));
    return list;
}

// The upper bound is excluded, so names(0, 64) ends at P63.
std::vector<std::string> names(int from, int to)
{
    std::vector<std::string> out;
    for (int i = from; i < to; ++i)
        out.push_back("P" + std::to_string(i));
    return out;
}

struct fill_case {
    const char *label;
    std::vector<std::string> presets;
    std::vector<std::string> tags; // expected in-use slots, in order
};

// Home is dropped only at the head of the list and uses up no slot, so 64 presets after it still
// fit. With seventy presets, P64 to P69 are left out. A string that cannot be parsed leaves no
// gap: B lands in slot 1.
const fill_case FILL_CASES[] = {
    {"empty_list", {}, {}},
    {"home_first_is_no_tag", {preset(1, "Home", 0), preset(2, "A", 5)}, {"A"}},
    {"home_second_is_a_tag", {preset(1, "A", 5), preset(2, "Home", 0)}, {"A", "Home"}},
    {"home_only", {preset(1, "Home", 0)}, {}},
    {"seventy_fill_64", numbered("", 70), names(0, 64)},
    {"home_then_64", numbered("Home", 64), names(0, 64)},
    {"unparseable_skipped",
     {preset(1, "A", 1), "presetposno2==x:pan=2", preset(3, "B", 3)},
     {"A", "B"}},
    {"duplicate_names", {preset(1, "A", 1), preset(2, "A", 2)}, {"A", "A"}},
};

class FillPresetTable : public testing::TestWithParam<fill_case>
{
  protected:
    void SetUp() override
    {
        config_init();
        // Every slot starts in use with a stale name, as after an earlier, longer list.
        compass_config *record = config_transaction_begin();
        for (size_t i = 0; i < COMPASS_MAX_TAGS; ++i) {
            record->tags[i].in_use = true;
            record->tags[i].name = strdup("stale");
            record->tags[i].pan = 99.0;
        }
        // The tags were written straight into the record, so the index has to be brought in line
        // with them before the fill under test runs.
        config_tag_rebuild_index(record);
        config_transaction_release();
    }
    void TearDown() override { config_exit(); }
};

TEST_P(FillPresetTable, FillsSlotsInListOrder)
{
    const fill_case &c = GetParam();
    // These pointers borrow from the strings in the test parameter, which outlives the call.
    std::vector<const char *> list;
    for (const std::string &s : c.presets)
        list.push_back(s.c_str());

    compass_config *record = config_transaction_begin();
    // The unparseable row may print a complaint; it is swallowed here because ParsePresetString
    // checks the wording.
    testing::internal::CaptureStderr();
    size_t used = ptz_fill_preset_table(record, list.data(), list.size());
    testing::internal::GetCapturedStderr();

    ASSERT_EQ(used, c.tags.size());
    for (size_t i = 0; i < COMPASS_MAX_TAGS; ++i) {
        const compass_tag &slot = record->tags[i];
        // Slots past the expected tags must have lost their stale entry; for home_only that means
        // all of them.
        if (i >= c.tags.size()) {
            EXPECT_FALSE(slot.in_use) << "slot " << i;
            continue;
        }
        ASSERT_TRUE(slot.in_use) << "slot " << i;
        EXPECT_STREQ(slot.name, c.tags[i].c_str()) << "slot " << i;
        // The index finds every tag by its id (the later slot for a repeated name).
        EXPECT_NE(config_tag_lookup(record, slot.id), nullptr) << "slot " << i;
    }
    // Ids come from hashing the name, so this lookup would still succeed if the fill had left old
    // entries in the index.
    char stale_id[COMPASS_TAG_ID_SIZE];
    hash_string("stale", stale_id);
    EXPECT_EQ(config_tag_lookup(record, stale_id), nullptr);
    config_transaction_release();
}

INSTANTIATE_TEST_SUITE_P(Cases, FillPresetTable, testing::ValuesIn(FILL_CASES),
                         [](const testing::TestParamInfo<fill_case> &info) {
                             return std::string(info.param.label);
                         });

TEST(FillPresetTablePans, SlotsTakeThePresetPans)
{
    config_init();
    // Home takes no slot, so Gate moves to slot 0 and Mast to slot 1, which makes two used out of
    // three strings. Mast also has its pan ahead of its name.
    const char *list[] = {"presetposno1=Home:pan=0", "presetposno2=Gate:pan=-12.5",
                          "pan=170:presetposno3=Mast"};
    compass_config *record = config_transaction_begin();
    ASSERT_EQ(ptz_fill_preset_table(record, list, 3), 2u);
    EXPECT_DOUBLE_EQ(record->tags[0].pan, -12.5);
    EXPECT_DOUBLE_EQ(record->tags[1].pan, 170.0);
    config_transaction_release();
    config_exit();
}

} // namespace
