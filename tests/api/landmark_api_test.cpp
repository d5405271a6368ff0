// Landmarks through the real HTTP server: every method with its errors, the location moving
// them, and what the settings file keeps of them.
#include "http_client.h"

#include "geo/geodesy.h"

#include "autoptr-jansson.h"

#include <string>

namespace vbapi
{
namespace
{

// Drives the landmark methods of the running service over HTTP and checks what comes back. Each
// test posts bodies built by request() or add(), then either compares the whole answer text with
// data() or error(), or parses the list to look at single fields. Ids are numbered in the order of
// successful adds, so the steps of a test build on each other and cannot be reordered. The
// persistence tests write the settings file, restart the service so that it reads the file, and
// compare the listing or the file afterwards.
std::string add(const std::string &params)
{
    return request("addLandmark", params);
}

// The helpers that return json_t * hand over a reference the caller must release, which the tests
// do with g_autoptr.
class Landmarks : public HttpApi
{
  protected:
    // The data of the answer to `method`, parsed; null (and a failure) for an error answer.
    json_t *answer_data(const std::string &body)
    {
        // The body is posted once and its answer kept, since posting an add again for the failure
        // message would create a second landmark.
        const std::string text = post(body);
        json_t *answer = json_loads(text.c_str(), 0, nullptr);
        EXPECT_NE(answer, nullptr) << text;
        // json_object_get only lends its result, so the extra reference keeps the data alive when
        // the whole answer is released below.
        json_t *data = answer ? json_incref(json_object_get(answer, "data")) : nullptr;
        // ASSERT macros need a function returning void, so a bad answer is recorded here and the
        // caller gets null, which the jansson getters accept.
        EXPECT_NE(data, nullptr) << text;
        json_decref(answer);
        return data;
    }
    std::string added_id(const std::string &params)
    {
        g_autoptr(json_t) data = answer_data(add(params));
        // The id belongs to data; it is copied into the returned string before data is released. A
        // failed add gives an empty string.
        const char *id = json_string_value(json_object_get(data, "id"));
        return id ? id : "";
    }
    json_t *list() { return answer_data(request("listLandmarks")); }
};

TEST_F(Landmarks, AddListHideAndRemove)
{
    EXPECT_EQ(post(request("listLandmarks")), data("listLandmarks", "[]"));
    EXPECT_EQ(post(add(R"({"text": "Gate", "bearing": 84.5})")),
              data("addLandmark", R"({"id": "mark1"})"));
    EXPECT_EQ(post(add(R"({"text": "Fire tower", "bearing": 0})")),
              data("addLandmark", R"({"id": "mark2"})"));
    // The text comparison also fixes the order of the fields and the defaults: a landmark given by
    // bearing has null position and distance, starts displayed, and a bearing sent as 0 is listed
    // as 0.0.
    EXPECT_EQ(post(request("listLandmarks")),
              data("listLandmarks",
                   R"([{"id": "mark1", "text": "Gate", "bearing": 84.5, "lat": null, )"
                   R"("lon": null, "distance": null, "display": true}, )"
                   R"({"id": "mark2", "text": "Fire tower", "bearing": 0.0, "lat": null, )"
                   R"("lon": null, "distance": null, "display": true}])"));

    // Only mark2 is named, so mark1 must keep its state.
    EXPECT_EQ(post(request("setLandmarkState",
                           R"({"landmarkList": [{"id": "mark2", "display": false}]})")),
              data("setLandmarkState", "{}"));
    {
        g_autoptr(json_t) landmarks = list();
        EXPECT_TRUE(json_is_true(json_object_get(json_array_get(landmarks, 0), "display")));
        EXPECT_TRUE(json_is_false(json_object_get(json_array_get(landmarks, 1), "display")));
    }

    EXPECT_EQ(post(request("removeLandmark", R"({"id": "mark1"})")), data("removeLandmark", "{}"));
    // Ids are not handed out twice while the service runs.
    EXPECT_EQ(post(add(R"({"text": "Gate", "bearing": 84.5})")),
              data("addLandmark", R"({"id": "mark3"})"));
    // With mark1 gone the others move up, and the new landmark goes to the end: mark2 is at index
    // 0 and mark3 at index 1.
    g_autoptr(json_t) landmarks = list();
    ASSERT_EQ(json_array_size(landmarks), 2u);
    EXPECT_STREQ(json_string_value(json_object_get(json_array_get(landmarks, 0), "id")), "mark2");
    EXPECT_STREQ(json_string_value(json_object_get(json_array_get(landmarks, 1), "id")), "mark3");
}

TEST_F(Landmarks, ErrorsChangeNothing)
{
    // Two landmarks exist beforehand so that a wrongly applied request would show in the list, and
    // so that the setLandmarkState rows can name valid ids beside bad ones.
    post(add(R"({"text": "Gate", "bearing": 10})"));
    post(add(R"({"text": "Dock", "bearing": 20})"));
    const std::string before = post(request("listLandmarks"));
    // In these rows E4001 answers a missing parameter, E4002 a wrong JSON type and E1000 a value
    // that is not allowed. The bounds are tried just outside: the digit text has 33 characters,
    // one too many, and bearing 360 is refused while 0 is accepted elsewhere.
    struct {
        std::string body, answer;
    } cases[] = {
        {add(""), error("addLandmark", E4001)},
        {add(R"({"bearing": 10})"), error("addLandmark", E4001)},
        {add(R"({"text": "Gate"})"), error("addLandmark", E4001)},
        {add(R"({"text": "Gate", "lat": 47})"), error("addLandmark", E4001)},
        {add(R"({"text": 7, "bearing": 10})"), error("addLandmark", E4002)},
        {add(R"({"text": "Gate", "bearing": "10"})"), error("addLandmark", E4002)},
        {add(R"({"text": "", "bearing": 10})"), error("addLandmark", E1000)},
        {add(R"({"text": "123456789012345678901234567890123", "bearing": 10})"),
         error("addLandmark", E1000)},
        {add(R"({"text": "Ga\tte", "bearing": 10})"), error("addLandmark", E1000)},
        {add(R"({"text": "Gate", "bearing": 360})"), error("addLandmark", E1000)},
        {add(R"({"text": "Gate", "bearing": -0.5})"), error("addLandmark", E1000)},
        {add(R"({"text": "Gate", "bearing": 10, "lat": 1, "lon": 2})"),
         error("addLandmark", E1000)},
        // Without a location a position has no bearing.
        {add(R"({"text": "Gate", "lat": 47, "lon": 8})"), error("addLandmark", E2100)},
        {request("removeLandmark"), error("removeLandmark", E4001)},
        {request("removeLandmark", R"({"id": 1})"), error("removeLandmark", E4002)},
        {request("removeLandmark", R"({"id": "mark9"})"), error("removeLandmark", E1000)},
        {request("setLandmarkState"), error("setLandmarkState", E4001)},
        {request("setLandmarkState", R"({"landmarkList": {}})"), error("setLandmarkState", E4002)},
        {request("setLandmarkState", R"({"landmarkList": []})"), error("setLandmarkState", E1000)},
        // All or nothing: the good first item is not applied either.
        {request("setLandmarkState", R"({"landmarkList": [{"id": "mark1", "display": false}, )"
                                     R"({"id": "mark9", "display": false}]})"),
         error("setLandmarkState", E1000)},
        {request("setLandmarkState", R"({"landmarkList": [{"id": "mark1", "display": false}, )"
                                     R"({"id": "mark2", "display": 0}]})"),
         error("setLandmarkState", E4002)},
        {request("setLandmarkState", R"({"landmarkList": [{"id": "mark1", "display": false}, )"
                                     R"({"id": "mark2"}]})"),
         error("setLandmarkState", E4001)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(post(c.body), c.answer);
        // Comparing after each case, not once at the end, ties a change to the request that made
        // it.
        EXPECT_EQ(post(request("listLandmarks")), before);
    }

    // A text of 32 characters of several bytes each is taken; the 33rd landmark is not.
    EXPECT_EQ(post(add(R"({"text": "ÄÖÜäöüßÄÖÜäöüßÄÖÜäöüßÄÖÜäöüßÄÖÜä", "bearing": 0})")),
              data("addLandmark", R"({"id": "mark3"})"));
    // The two first landmarks and mark3 make three; the numbers 4 to 32 add 29 more and fill the
    // list to 32. That the long text got mark3 also shows that the refused adds used up no ids.
    for (int i = 4; i <= 32; ++i)
        post(add(R"({"text": "More", "bearing": 1})"));
    EXPECT_EQ(post(add(R"({"text": "One too many", "bearing": 1})")), error("addLandmark", E2103));
    g_autoptr(json_t) landmarks = list();
    EXPECT_EQ(json_array_size(landmarks), 32u);
}

TEST_F(Landmarks, PositionsFollowTheLocation)
{
    // The location has to be set first, because an add by position is refused without one.
    post(request("setLocation", R"({"lat": 47.0, "lon": 8.0})"));
    // Closer than a metre: no bearing to speak of.
    EXPECT_EQ(post(add(R"({"text": "Here", "lat": 47.000001, "lon": 8.0})")),
              error("addLandmark", E1000));
    // The refused add above took no number, so this one is still mark1.
    EXPECT_EQ(added_id(R"({"text": "Tower", "lat": 47.01, "lon": 8.0})"), "mark1");
    EXPECT_EQ(added_id(R"({"text": "Gate", "bearing": 200})"), "mark2");

    // The expected values come from the geodesy functions for the given camera, so this checks
    // that the listing is worked out from the current location, not the formulas themselves.
    auto expect_tower = [&](geo_point camera) {
        g_autoptr(json_t) landmarks = list();
        json_t *tower = json_array_get(landmarks, 0);
        const geo_point at = {47.01, 8.0};
        EXPECT_DOUBLE_EQ(json_real_value(json_object_get(tower, "bearing")),
                         geo_initial_bearing(camera, at));
        EXPECT_DOUBLE_EQ(json_real_value(json_object_get(tower, "distance")),
                         geo_distance(camera, at));
        EXPECT_EQ(json_real_value(json_object_get(tower, "lat")), 47.01);
        // The landmark given by bearing stays where it was.
        EXPECT_EQ(json_real_value(json_object_get(json_array_get(landmarks, 1), "bearing")), 200.0);
    };
    // From here the tower is due north, bearing 0; from 0.02° further east it lies to the
    // north-west, so both bearing and distance must change.
    expect_tower({47.0, 8.0});
    post(request("setLocation", R"({"lat": 47.0, "lon": 8.02})"));
    expect_tower({47.0, 8.02});

    // Without a location it keeps its position but has no bearing or distance.
    post(request("setLocation", R"({"lat": null, "lon": null})"));
    g_autoptr(json_t) landmarks = list();
    json_t *tower = json_array_get(landmarks, 0);
    EXPECT_TRUE(json_is_null(json_object_get(tower, "bearing")));
    EXPECT_TRUE(json_is_null(json_object_get(tower, "distance")));
    EXPECT_EQ(json_real_value(json_object_get(tower, "lon")), 8.0);
}

// Every great circle from the camera reaches its antipode: a landmark there has no bearing.
// Added there it is refused; moved there by a new location it loses its bearing.
TEST_F(Landmarks, TheAntipodeHasNoBearing)
{
    post(request("setLocation", R"({"lat": 47.0, "lon": 8.0})"));
    // The antipode of 47, 8 has the latitude negated and the longitude turned by 180°: -47, 8 -
    // 180 = -172.
    EXPECT_EQ(post(add(R"({"text": "Antipode", "lat": -47.0, "lon": -172.0})")),
              error("addLandmark", E1000));
    EXPECT_EQ(added_id(R"({"text": "Near it", "lat": -47.0, "lon": -171.9})"), "mark1");
    // Moving the camera 0.1° east moves its antipode from -172 to -171.9, right onto mark1.
    post(request("setLocation", R"({"lat": 47.0, "lon": 8.1})"));
    g_autoptr(json_t) landmarks = list();
    json_t *near_it = json_array_get(landmarks, 0);
    EXPECT_TRUE(json_is_null(json_object_get(near_it, "bearing")));
    EXPECT_TRUE(json_is_null(json_object_get(near_it, "distance")));
}

TEST_F(Landmarks, AnyTextSurvivesARestartAndAnOldFileStaysAsItWas)
{
    // This file has no landmarks section, which is the state the end of the test must get back to.
    const std::string before = with_ids("[general]\ncompass_state=true\nnorth=12.5\n"
                                        "north_valid=true\n\n[hidden_presets]\n"
                                        "id_preset_0=$GATE\n");
    vbtest::write_file(settings_path(), before);
    restart();
    post(request("setLocation", R"({"lat": 47.0, "lon": 8.0})"));
    // These texts hold characters with a meaning in the settings file, such as the semicolon
    // between fields, as well as outer spaces, non-ASCII letters and a text that already looks
    // escaped.
    const char *texts[] = {"back\\slash", "semi;colon", "a=b",       "#hash",
                           "Tür 北",      " leading",   "trailing ", "\\s\\n;\\;"};
    g_autoptr(json_t) params = json_object();
    for (const char *text : texts) {
        json_object_set_new(params, "text", json_string(text));
        // The many digits show whether a bearing loses precision on its way through the file.
        json_object_set_new(params, "bearing", json_real(123.456789012345));
        g_autofree char *dumped = json_dumps(params, 0);
        added_id(dumped);
    }
    added_id(R"({"text": "Tower", "lat": 47.123456789, "lon": 8.5})");
    // One hidden landmark makes sure that display is stored and not just reset to true.
    post(request("setLandmarkState", R"({"landmarkList": [{"id": "mark2", "display": false}]})"));
    const std::string listed = post(request("listLandmarks"));

    restart();
    // Equal text covers ids, order, numbers and display. The tower's bearing and distance are in
    // it too, so the location must also have survived.
    EXPECT_EQ(post(request("listLandmarks")), listed);
    g_autoptr(json_t) landmarks = list();
    // Compared with the source texts as well, since a text altered on adding would be listed the
    // same both times.
    for (size_t i = 0; i < G_N_ELEMENTS(texts); ++i)
        EXPECT_STREQ(json_string_value(json_object_get(json_array_get(landmarks, i), "text")),
                     texts[i]);
    // Eight texts and the tower used mark1 to mark9, and numbering goes on from there after the
    // restart.
    EXPECT_EQ(added_id(R"({"text": "Next", "bearing": 1})"), "mark10");

    for (int i = 1; i <= 10; ++i)
        post(request("removeLandmark", R"({"id": "mark)" + std::to_string(i) + "\"}"));
    post(request("setLocation", R"({"lat": null, "lon": null})"));
    // With landmarks and location gone, the file must match the old one byte for byte, with no
    // empty section left behind.
    EXPECT_EQ(vbtest::read_file(settings_path()), before);
}

// Past the largest number an id can carry, ids go round to the lowest free one, so that
// every id handed out is read back after a restart.
TEST_F(Landmarks, IdsStayReadableAfterTheLargestNumber)
{
    vbtest::write_file(settings_path(),
                       "[general]\ncompass_state=true\nnorth=0\nnorth_valid=false\n\n"
                       "[landmarks]\n"
                       "mark1=Gate;true;84.5;;;\n"
                       "mark999999999=Last;true;10;;;\n");
    restart();
    // mark999999999 leaves no higher number, so the search starts from the bottom: mark1 is taken,
    // which gives mark2 and then mark3.
    EXPECT_EQ(added_id(R"({"text": "Next", "bearing": 1})"), "mark2");
    EXPECT_EQ(added_id(R"({"text": "After", "bearing": 2})"), "mark3");
    const std::string listed = post(request("listLandmarks"));
    restart();
    EXPECT_EQ(post(request("listLandmarks")), listed);
    g_autoptr(json_t) landmarks = list();
    EXPECT_EQ(json_array_size(landmarks), 4u);
}

TEST_F(Landmarks, DamagedEntriesAreSkippedAndTheRestLoaded)
{
    // The fields are text, display, bearing, lat and lon. Only mark1 and mark4 are well formed;
    // the others have a bearing of 360, both bearing and position, too few fields, an empty text,
    // an unknown display value, a key that is no proper id, or a lat without lon.
    vbtest::write_file(settings_path(),
                       "[general]\ncompass_state=true\nnorth=0\nnorth_valid=false\n\n"
                       "[landmarks]\n"
                       "mark1=Gate;true;84.5;;;\n"
                       "mark2=Bad bearing;true;360;;;\n"
                       "mark3=Both;true;10;47;8;\n"
                       "mark4=Tower;false;;47.5;8.5;\n"
                       "mark5=Few;true;\n"
                       "mark6=;true;10;;;\n"
                       "mark7=Display;maybe;10;;;\n"
                       "mark07=Leading zero;true;10;;;\n"
                       "other=Not an id;true;10;;;\n"
                       "mark8=Half;true;;47;;\n");
    restart();
    g_autoptr(json_t) landmarks = list();
    ASSERT_EQ(json_array_size(landmarks), 2u);
    EXPECT_STREQ(json_string_value(json_object_get(json_array_get(landmarks, 0), "id")), "mark1");
    json_t *tower = json_array_get(landmarks, 1);
    EXPECT_STREQ(json_string_value(json_object_get(tower, "id")), "mark4");
    EXPECT_TRUE(json_is_false(json_object_get(tower, "display")));
    // The file sets no location, so the tower loads with its position but without a bearing.
    EXPECT_TRUE(json_is_null(json_object_get(tower, "bearing")));
    // The damaged lines stay until the next write, which keeps what loaded.
    EXPECT_EQ(setting("mark2", "landmarks"), "Bad bearing;true;360;;;");
    // The next number follows the highest id that loaded, mark4; the skipped mark7 and mark8 do
    // not count.
    EXPECT_EQ(added_id(R"({"text": "Next", "bearing": 1})"), "mark5");
    EXPECT_EQ(setting("mark2", "landmarks"), "(none)");
    // An entry that loaded is written back in the same form, with its hidden state and empty
    // bearing.
    EXPECT_EQ(setting("mark4", "landmarks"), "Tower;false;;47.5;8.5;");
}

} // namespace
} // namespace vbapi
