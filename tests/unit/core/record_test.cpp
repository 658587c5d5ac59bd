/*
 * Tests a registry that maps names to objects and counts how many opens are outstanding. Opening
 * an unknown name waits until another thread creates it, either without limit or up to a timeout.
 * Each successful open needs a close before destroy will succeed; unbalanced calls crash on a
 * check.
 */
#include <cstring>

#include "core_fixture.hpp"
#include "tavo_kernel.h"
#include "tavo_record.h"

namespace {

TEST(Record, OpenBeforeCreateBlocksAndWakesWithTheObject) {
    tavotest::run([] {
        int object = 42;
        void* opened = nullptr;
        bool returned = false;
        TavoThread* opener = tavotest::spawn("opener", TavoThreadPriorityHigh, [&] {
            opened = tavo_record_open("x");
            returned = true;
        });
        // The opener has the higher priority, so it is already blocked in open by now. Its wait
        // alone makes the name exist, before any object does.
        EXPECT_FALSE(returned);
        EXPECT_TRUE(tavo_record_exists("x"));
        // The opener outranks this thread, so it has returned by the time create does.
        tavo_record_create("x", &object);
        EXPECT_TRUE(returned);
        EXPECT_EQ(opened, &object);
        EXPECT_EQ(tavo_record_open("x"), &object);
        tavo_thread_join(opener);
        tavo_thread_free(opener);
        // Two closes match the two opens, one by the opener and one by this thread.
        tavo_record_close("x");
        tavo_record_close("x");
        EXPECT_TRUE(tavo_record_destroy("x"));
    });
}

TEST(Record, DestroyRefusesWhileHeldAndNamesAreCopied) {
    tavotest::run([] {
        char name[8];
        strcpy(name, "held");
        int object = 1;
        tavo_record_create(name, &object);
        // Overwriting the caller's buffer must not rename the record, which shows that the name
        // was copied.
        strcpy(name, "other");
        EXPECT_TRUE(tavo_record_exists("held"));
        EXPECT_FALSE(tavo_record_exists("other"));
        EXPECT_EQ(tavo_record_open("held"), &object);
        // A refused destroy leaves the record usable: the next open works, and two closes are then
        // needed.
        EXPECT_FALSE(tavo_record_destroy("held"));
        EXPECT_EQ(tavo_record_open("held"), &object);
        tavo_record_close("held");
        tavo_record_close("held");
        EXPECT_TRUE(tavo_record_destroy("held"));
        EXPECT_FALSE(tavo_record_exists("held"));
    });
}

TEST(Record, TheBoundedOpenGivesNullOnceTheTimeIsUpOrTheObjectWhenCreatedMeanwhile) {
    tavotest::run([] {
        const uint32_t before = tavo_get_tick();
        EXPECT_EQ(tavo_record_open_timeout("late", 300), nullptr);
        // The unsigned difference stays correct even if the tick counter wraps.
        EXPECT_GE(tavo_get_tick() - before, tavo_ms_to_ticks(300));
        // The given-up wait holds nothing and leaves no name behind.
        EXPECT_FALSE(tavo_record_exists("late"));
        int object = 7;
        void* opened = nullptr;
        TavoThread* opener = tavotest::spawn("opener", TavoThreadPriorityHigh,
                                             [&] { opened = tavo_record_open_timeout("late", 1000); });
        // Leaves the opener waiting well inside its 1000 ms, so the create arrives during the
        // wait.
        tavo_delay_ms(100);
        tavo_record_create("late", &object);
        tavo_thread_join(opener);
        tavo_thread_free(opener);
        EXPECT_EQ(opened, &object);
        // The opener's hold outlives its thread; this thread closes it on the opener's behalf
        // before destroy succeeds.
        EXPECT_FALSE(tavo_record_destroy("late"));
        tavo_record_close("late");
        EXPECT_TRUE(tavo_record_destroy("late"));
    });
}

TEST(RecordDeathTest, MisuseCrashes) {
    struct Case {
        const char* name;
        void (*misuse)();
    };
    const Case cases[] = {
        {"created twice, never opened",
         [] {
             tavo_record_create("twice", nullptr);
             tavo_record_create("twice", nullptr);
         }},
        {"close of an unknown name", [] { tavo_record_close("unknown"); }},
        {"destroy of an unknown name", [] { tavo_record_destroy("unknown"); }},
        {"more closes than opens",
         [] {
             // Creating a record does not count as an open, so this single close is already one
             // too many.
             tavo_record_create("once", nullptr);
             tavo_record_close("once");
         }},
        {"NULL name", [] { tavo_record_exists(nullptr); }},
    };
    for(const Case& c : cases) {
        EXPECT_EXIT(tavotest::run(c.misuse), ::testing::ExitedWithCode(3), "tavo_check failed") << c.name;
    }
}

}  // namespace
