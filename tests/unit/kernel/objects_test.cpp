// Notifications, event groups, stream buffers, queues and timers: return values and pending state.
#include "kernel_fixture.hpp"

#include "event_groups.h"
#include "queue.h"
#include "semphr.h"
#include "stream_buffer.h"
#include "timers.h"

#include <string>
#include <vector>

using ktest::ModeTest;
using ktest::spawn;

namespace {

class Objects : public ModeTest {};

TEST_P(Objects, NotificationPendingStateIsSeparateFromValue) {
    boot([&] {
        TaskHandle_t me = xTaskGetCurrentTaskHandle();
        uint32_t v = 0;
        // Received before the wait: returns at once, clear-on-exit applies to the bits it names.
        xTaskNotifyIndexed(me, 1, 0x5, eSetBits);
        EXPECT_EQ(xTaskNotifyWaitIndexed(1, 0, 0x1, &v, 0), pdTRUE);
        EXPECT_EQ(v, 0x5u);
        EXPECT_EQ(ulTaskNotifyValueClearIndexed(nullptr, 1, 0), 0x4u);  // read-back, no pending state
        EXPECT_EQ(xTaskNotifyWaitIndexed(1, 0, 0xffffffff, &v, 0), pdFALSE);
        EXPECT_EQ(v, 0x4u);  // nothing received: clear-on-exit not applied
        // Time-out leaves the value; clear-on-entry applies only when nothing is pending.
        EXPECT_EQ(xTaskNotifyWaitIndexed(1, 0x4, 0, &v, 3), pdFALSE);
        EXPECT_EQ(v, 0u);
        xTaskNotifyIndexed(me, 1, 0x8, eSetBits);
        EXPECT_EQ(xTaskNotifyWaitIndexed(1, 0x8, 0, &v, 0), pdTRUE);  // pending: entry clear skipped
        EXPECT_EQ(v, 0x8u);
        // State clear and value clear.
        xTaskNotifyIndexed(me, 2, 0x10, eSetBits);
        EXPECT_EQ(xTaskNotifyStateClearIndexed(nullptr, 2), pdPASS);
        EXPECT_EQ(xTaskNotifyStateClearIndexed(nullptr, 2), pdFAIL);
        EXPECT_EQ(ulTaskNotifyValueClearIndexed(nullptr, 2, 0x10), 0x10u);
        EXPECT_EQ(ulTaskNotifyValueClearIndexed(nullptr, 2, 0), 0u);
        // Indices are independent: a notify on 1 does not end a wait on 2.
        spawn("notifier", 11, [&] {
            vTaskDelay(2);
            xTaskNotifyIndexed(me, 1, 0x1, eSetBits);
            vTaskDelay(2);
            xTaskNotifyIndexed(me, 2, 0x2, eSetBits);
        });
        TickType_t t0 = xTaskGetTickCount();
        EXPECT_EQ(xTaskNotifyWaitIndexed(2, 0, 0x2, &v, portMAX_DELAY), pdTRUE);
        EXPECT_EQ(v, 0x2u);
        if (GetParam() == SIM_CLOCK_VIRTUAL) {
            EXPECT_EQ(xTaskGetTickCount() - t0, 4u);  // real time may batch late ticks before t0 is read
        }
        EXPECT_EQ(xTaskNotifyWaitIndexed(1, 0, 0, &v, 0), pdTRUE);
        EXPECT_EQ(v, 0x9u);  // bits that were not cleared stay
    });
}

TEST_P(Objects, EventGroupReturnValues) {
    boot([&] {
        StaticEventGroup_t gb;  // on the task's stack
        EventGroupHandle_t g = xEventGroupCreateStatic(&gb);
        EventBits_t seen[3] = {};
        struct Waiter {
            EventBits_t bits;
            BaseType_t clear;
            BaseType_t all;
        };
        const Waiter waiters[3] = {{0x3, pdTRUE, pdTRUE}, {0x4, pdTRUE, pdFALSE}, {0x10, pdFALSE, pdFALSE}};
        for (int i = 0; i < 3; ++i)
            spawn("waiter", 11, [&, i] {
                seen[i] = xEventGroupWaitBits(g, waiters[i].bits, waiters[i].clear, waiters[i].all, portMAX_DELAY);
            });
        EXPECT_EQ(xEventGroupSetBits(g, 0x1), 0x1u);  // nobody satisfied
        // Wakes waiters 0 and 1; both see 0x7; their clear-on-exit bits go before the result.
        EXPECT_EQ(xEventGroupSetBits(g, 0x6 | 0x100), 0x100u);
        EXPECT_EQ(seen[0], 0x107u);
        EXPECT_EQ(seen[1], 0x107u);
        EXPECT_EQ(xEventGroupClearBits(g, 0x100), 0x100u);  // previous value
        EXPECT_EQ(xEventGroupSetBits(g, 0x10), 0x10u);     // waiter 2 does not clear
        EXPECT_EQ(seen[2], 0x10u);
        // Wait results: satisfied at once (value before the clear), time-out (current bits).
        EXPECT_EQ(xEventGroupWaitBits(g, 0x10, pdTRUE, pdFALSE, 0), 0x10u);
        EXPECT_EQ(xEventGroupGetBits(g), 0u);
        xEventGroupSetBits(g, 0x1);
        EXPECT_EQ(xEventGroupWaitBits(g, 0x3, pdTRUE, pdTRUE, 5), 0x1u);
        EXPECT_EQ(xEventGroupGetBits(g), 0x1u);  // not cleared on time-out
        vEventGroupDelete(g);
    });
}

// Which receive sees which bytes depends on no tick passing between steps: virtual time only.
TEST(ObjectsVirtual, StreamBufferTriggerAndPartialWrites) {
    ktest::run([&] {
        StaticStreamBuffer_t sbb;
        uint8_t storage[8 + 1];
        StreamBufferHandle_t sb = xStreamBufferCreateStatic(8, 4, storage, &sbb);
        EXPECT_EQ(xStreamBufferSpacesAvailable(sb), 8u);
        std::vector<size_t> got;
        spawn("reader", 12, [&] {
            uint8_t buf[16];
            got.push_back(xStreamBufferReceive(sb, buf, sizeof buf, portMAX_DELAY));
            got.push_back(xStreamBufferReceive(sb, buf, sizeof buf, 5));  // times out with what is there
        });
        EXPECT_EQ(xStreamBufferSend(sb, "ab", 2, 0), 2u);
        EXPECT_TRUE(got.empty());  // below the trigger level
        EXPECT_EQ(xStreamBufferSend(sb, "cd", 2, 0), 2u);
        ASSERT_EQ(got.size(), 1u);  // trigger reached: the reader ran at once
        EXPECT_EQ(got[0], 4u);
        EXPECT_EQ(xStreamBufferSend(sb, "e", 1, 0), 1u);
        vTaskDelay(10);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1], 1u);
        // Partial write: waits for room for the whole chunk, then writes what fits.
        EXPECT_EQ(xStreamBufferSend(sb, "0123456", 7, 0), 7u);
        TickType_t t0 = xTaskGetTickCount();
        EXPECT_EQ(xStreamBufferSend(sb, "xyz", 3, 4), 1u);
        EXPECT_GE(xTaskGetTickCount() - t0, 4u);
        EXPECT_EQ(xStreamBufferSpacesAvailable(sb), 0u);
        // A reader draining meanwhile lets the whole chunk in.
        spawn("drain", 9, [&] {
            uint8_t buf[8];
            EXPECT_EQ(xStreamBufferReceive(sb, buf, 8, 0), 8u);
        });
        EXPECT_EQ(xStreamBufferSend(sb, "xyz", 3, 10), 3u);
        EXPECT_EQ(xStreamBufferBytesAvailable(sb), 3u);
        // Trigger 0 acts as 1.
        StaticStreamBuffer_t b2;
        uint8_t s2[4 + 1];
        StreamBufferHandle_t sb2 = xStreamBufferCreateStatic(4, 0, s2, &b2);
        size_t one = 0;
        spawn("reader0", 12, [&] {
            uint8_t c;
            one = xStreamBufferReceive(sb2, &c, 1, portMAX_DELAY);
        });
        xStreamBufferSend(sb2, "q", 1, 0);
        EXPECT_EQ(one, 1u);
    });
}

TEST_P(Objects, QueueCountsAndTimeouts) {
    boot([&] {
        StaticQueue_t qb;
        uint32_t storage[3];
        QueueHandle_t q = xQueueCreateStatic(3, sizeof(uint32_t), reinterpret_cast<uint8_t *>(storage), &qb);
        for (uint32_t i = 1; i <= 3; ++i) EXPECT_EQ(xQueueSend(q, &i, 0), pdPASS);
        uint32_t v = 9;
        EXPECT_EQ(xQueueSend(q, &v, 0), errQUEUE_FULL);
        TickType_t t0 = xTaskGetTickCount();
        EXPECT_EQ(xQueueSend(q, &v, 3), errQUEUE_FULL);
        EXPECT_GE(xTaskGetTickCount() - t0, 3u);
        EXPECT_EQ(uxQueueMessagesWaiting(q), 3u);
        EXPECT_EQ(uxQueueSpacesAvailable(q), 0u);
        EXPECT_EQ(uxQueueGetQueueLength(q), 3u);
        for (uint32_t i = 1; i <= 3; ++i) {
            EXPECT_EQ(xQueueReceive(q, &v, 0), pdPASS);
            EXPECT_EQ(v, i);
        }
        EXPECT_EQ(xQueueReceive(q, &v, 2), errQUEUE_EMPTY);
        StaticSemaphore_t sb;
        SemaphoreHandle_t s = xSemaphoreCreateCountingStatic(2, 1, &sb);
        EXPECT_EQ(uxSemaphoreGetCount(s), 1u);
        EXPECT_EQ(xSemaphoreGive(s), pdPASS);
        EXPECT_EQ(xSemaphoreGive(s), pdFAIL);  // at its maximum, never waits
        vQueueDelete(q);
    });
}

// Timer task commands run strictly in the order sent, after the sender blocks.
std::string *journal;

void record(TimerHandle_t t) { *journal += static_cast<const char *>(pvTimerGetTimerID(t)); }
void pended(void *text, uint32_t n) { *journal += std::string(static_cast<const char *>(text)) + std::to_string(n); }

// Order, not timing: virtual time only, where no tick passes before the timer task takes them.
TEST(ObjectsVirtual, TimerCommandsRunInOrder) {
    ktest::run([&] {
        std::string log;
        journal = &log;
        StaticTimer_t ab, bb;
        TimerHandle_t a = xTimerCreateStatic("a", 5, pdFALSE, const_cast<char *>("A"), record, &ab);
        TimerHandle_t b = xTimerCreateStatic("b", 3, pdTRUE, const_cast<char *>("B"), record, &bb);
        EXPECT_EQ(xTimerIsTimerActive(a), pdFALSE);
        EXPECT_EQ(xTimerStart(a, 0), pdPASS);
        EXPECT_EQ(xTimerPendFunctionCall(pended, const_cast<char *>("p"), 1, 0), pdPASS);
        EXPECT_EQ(xTimerStop(a, 0), pdPASS);
        EXPECT_EQ(xTimerPendFunctionCall(pended, const_cast<char *>("p"), 2, 0), pdPASS);
        EXPECT_EQ(xTimerChangePeriod(b, 4, 0), pdPASS);  // starts b
        vTaskDelay(10);                                  // b fires at 4 and 8
        ktest::run_tasks_above(1);
        EXPECT_EQ(log, "p1p2BB");
        EXPECT_EQ(xTimerIsTimerActive(a), pdFALSE);
        EXPECT_EQ(xTimerIsTimerActive(b), pdTRUE);
        EXPECT_EQ(xTimerGetPeriod(b), 4u);
        xTimerDelete(b, 0);
        ktest::run_tasks_above(1);
        // The command queue is finite: the timer task (priority 2) cannot drain it meanwhile.
        int accepted = 0;
        while (xTimerPendFunctionCall(pended, const_cast<char *>("q"), uint32_t(accepted), 0) == pdPASS) ++accepted;
        EXPECT_EQ(accepted, configTIMER_QUEUE_LENGTH);
        log.clear();
        ktest::run_tasks_above(1);
        EXPECT_EQ(log, "q0q1q2q3q4q5q6q7q8q9");
        EXPECT_EQ(xTimerStart(a, 0), pdPASS);
        vTaskDelay(7);
        ktest::run_tasks_above(1);
        EXPECT_EQ(log, "q0q1q2q3q4q5q6q7q8q9A");
    });
}

KTEST_BOTH_MODES(Objects);

}  // namespace
