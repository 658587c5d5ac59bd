// The scene stack: enter, exit and events of the scene on top, search-and-switch and the
// scenes' private data.
#include <gtest/gtest.h>

#include <string>

#include "scene_manager.h"
#include "tavo_fixture.hpp"

namespace {

// Shared log of the handler calls, also passed to the manager as its context. Each call appends
// one token: "e3 " for entering scene 3, "x5 " for leaving scene 5, and "v0:0/7 " for scene 0
// getting event 7 of type 0. Tests clear it between steps so that each comparison covers one step.
std::string trace;
// What the handlers answer to events that are not custom. It is global, so a test that sets it
// must put it back.
bool handles_back = false;

// Checks on each entry that the manager hands over the very pointer it was allocated with.
template <int N>
void enter(void* context) {
    EXPECT_EQ(context, &trace);
    trace += "e" + std::to_string(N) + " ";
}

template <int N>
void leave(void*) {
    trace += "x" + std::to_string(N) + " ";
}

// Logs first, then answers: of the custom events only number 7 counts as handled, while other
// types get the answer in handles_back.
template <int N>
bool event(const SceneManagerEvent* e, void*) {
    trace += "v" + std::to_string(N) + ":" + std::to_string(int(e->type)) + "/" + std::to_string(e->event) + " ";
    return e->type == SceneManagerEventTypeCustom ? e->event == 7 : handles_back;
}

// The handlers are plain function pointers and cannot carry a scene number, so the number is a
// template argument and each scene gets functions of its own.
template <int N>
constexpr Scene scene(size_t data_size) {
    return Scene{enter<N>, leave<N>, event<N>, data_size};
}

const Scene scene0 = scene<0>(16), scene1 = scene<1>(0), scene2 = scene<2>(4), scene3 = scene<3>(0),
            scene4 = scene<4>(0), scene5 = scene<5>(0), scene6 = scene<6>(0);
// The position in this table is the scene id, so the valid ids are 0 to 6.
const Scene* const scenes[] = {&scene0, &scene1, &scene2, &scene3, &scene4, &scene5, &scene6};

// Enters the ids in order, leaving the last one on top, then clears the trace so that the setup's
// own enters and exits do not appear in a test's expectations. An empty list gives an empty stack.
SceneManager* manager_with(std::initializer_list<uint32_t> stack) {
    SceneManager* m = scene_manager_alloc(scenes, 7, &trace);
    for(uint32_t id : stack) scene_manager_next_scene(m, id);
    trace.clear();
    return m;
}

TEST(SceneManagerTest, SearchAndSwitchRunsOnlyTheCurrentExitAndTheTargetsEnter) {
    tavotest::run([] {
        SceneManager* m = manager_with({0, 3, 5});
        EXPECT_TRUE(scene_manager_search_and_switch_to_previous_scene(m, 3));
        EXPECT_EQ(trace, "x5 e3 ");
        EXPECT_EQ(scene_manager_get_current_scene_id(m), 3u);
        trace.clear();
        // Going back once more lands on 0, which shows that 3 was uncovered in its old place and
        // not pushed a second time.
        EXPECT_TRUE(scene_manager_previous_scene(m));
        EXPECT_EQ(trace, "x3 e0 ");
        scene_manager_free(m);

        // The topmost earlier visit is the one kept.
        m = manager_with({0, 2, 4, 2, 6});
        // Only 6 is dropped and the upper 2 becomes the top. The next step back therefore enters
        // 4; had the lower 2 been chosen, it would enter 0.
        EXPECT_TRUE(scene_manager_search_and_switch_to_previous_scene(m, 2));
        EXPECT_EQ(trace, "x6 e2 ");
        trace.clear();
        EXPECT_TRUE(scene_manager_previous_scene(m));
        EXPECT_EQ(trace, "x2 e4 ");
        scene_manager_free(m);

        m = manager_with({});
        // With an empty stack the search returns false, whereas a search that fails on a filled
        // stack stops the program, as the death test shows.
        EXPECT_FALSE(scene_manager_search_and_switch_to_previous_scene(m, 2));
        scene_manager_free(m);
    });
}

TEST(SceneManagerTest, StackBackAndCustomEvents) {
    tavotest::run([] {
        SceneManager* m = manager_with({0});
        scene_manager_next_scene(m, 0);  // the same id again: exit and re-enter
        EXPECT_EQ(trace, "x0 e0 ");
        trace.clear();
        EXPECT_TRUE(scene_manager_handle_custom_event(m, 7));
        EXPECT_FALSE(scene_manager_handle_custom_event(m, 8));
        EXPECT_EQ(trace, "v0:0/7 v0:0/8 ");
        trace.clear();
        handles_back = true;
        // A back event that the scene handles goes no further: the trace has the event but no
        // exit.
        EXPECT_TRUE(scene_manager_handle_back_event(m));
        EXPECT_EQ(trace, "v0:1/0 ");
        trace.clear();
        handles_back = false;
        // Unhandled, the event falls back to the previous scene. The stack held 0 twice, so the
        // upper one exits and the lower one is entered again.
        EXPECT_TRUE(scene_manager_handle_back_event(m));
        EXPECT_EQ(trace, "v0:1/0 x0 e0 ");
        trace.clear();
        // Back on the only scene that does not handle it empties the stack.
        EXPECT_FALSE(scene_manager_handle_back_event(m));
        EXPECT_EQ(trace, "v0:1/0 x0 ");
        EXPECT_EQ(scene_manager_get_current_scene(m), nullptr);
        EXPECT_FALSE(scene_manager_previous_scene(m));
        EXPECT_FALSE(scene_manager_handle_custom_event(m, 7));
        EXPECT_FALSE(scene_manager_handle_back_event(m));
        trace.clear();
        scene_manager_free(m);  // an empty stack calls no handler
        EXPECT_EQ(trace, "");

        // Freeing a filled stack exits only the scene on top; scene 1 beneath it gets no second
        // exit.
        m = manager_with({1, 4});
        scene_manager_free(m);
        EXPECT_EQ(trace, "x4 ");
    });
}

TEST(SceneManagerTest, SceneDataIsZeroFilledAndKeptAcrossVisits) {
    tavotest::run([] {
        SceneManager* m = manager_with({0});
        auto* data = static_cast<uint8_t*>(scene_manager_get_current_scene_data(m));
        ASSERT_NE(data, nullptr);
        for(int i = 0; i < 16; i++) EXPECT_EQ(data[i], 0);
        data[3] = 42;
        scene_manager_next_scene(m, 1);
        // Scene 1 was declared with a data size of 0, so it has no block and the getter returns
        // null.
        EXPECT_EQ(scene_manager_get_current_scene_data(m), nullptr);
        EXPECT_EQ(scene_manager_get_current_scene(m), &scene1);
        scene_manager_previous_scene(m);
        // The same address and content come back, so the block stays allocated while another scene
        // is on top.
        EXPECT_EQ(scene_manager_get_current_scene_data(m), data);
        EXPECT_EQ(data[3], 42);
        scene_manager_free(m);
    });
}

TEST(SceneManagerDeathTest, SwitchingToASceneNotBelowTheTopStops) {
    EXPECT_EXIT(tavotest::run([] {
                    SceneManager* m = manager_with({0, 3});
                    // Id 5 exists in the table but was never entered, so there is nothing to
                    // switch back to.
                    scene_manager_search_and_switch_to_previous_scene(m, 5);
                }),
                ::testing::ExitedWithCode(3), "tavo_check failed");
    EXPECT_EXIT(tavotest::run([] {
                    SceneManager* m = manager_with({0});
                    // Id 7 is one past the last entry of the seven-scene table.
                    scene_manager_next_scene(m, 7);
                }),
                ::testing::ExitedWithCode(3), "tavo_check failed");
}

}  // namespace
