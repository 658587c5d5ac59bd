/*
 * Fills a buffer from the hardware generator, up to four bytes at a time, under a mutex held for
 * the whole request. The mutex is made on first use and published atomically, and the first word
 * asked for starts the generator. A generator error ends the fill early.
 */
#include "tavo_hal_random.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include <k31_rng.h>

#include "tavo_crash.h"
#include "tavo_hal_bus.h"
#include "tavo_mutex.h"

namespace {

constexpr uint32_t kErrors = RNG_SR_CECS | RNG_SR_SECS | RNG_SR_CEIS | RNG_SR_SEIS;

std::atomic<TavoMutex*> rng_mutex{nullptr};

// One caller at a time: the first starts the clock and the generator.
TavoMutex* rng_lock() {
    TavoMutex* mutex = rng_mutex.load();
    if(mutex != nullptr) return mutex;
    TavoMutex* made = tavo_mutex_alloc(TavoMutexTypeNormal);
    // When two first callers race, the loser's failed exchange loads the winner's mutex into the
    // local pointer, so it frees its own and both share one.
    if(rng_mutex.compare_exchange_strong(mutex, made)) return made;
    tavo_mutex_free(made);
    return mutex;
}

bool next_word(uint32_t* word) {
    if(!(RNG->CR.read() & RNG_CR_RNGEN)) {
        tavo_hal_bus_enable(TavoHalBusRNG);
        RNG->CR = RNG->CR.read() | RNG_CR_RNGEN;
    }
    uint32_t status = 0;
    while(((status = RNG->SR.read()) & (RNG_SR_DRDY | kErrors)) == 0) {
    }
    // An error wins over a ready word, so that word is never handed out.
    if(status & kErrors) return false;
    *word = RNG->DR.read();
    return true;
}

}  // namespace

extern "C" bool tavo_hal_random_fill(void* buf, size_t len) {
    auto* out = static_cast<uint8_t*>(buf);
    TavoMutex* mutex = rng_lock();
    tavo_check(tavo_mutex_acquire(mutex, TavoWaitForever) == TavoStatusOk);
    bool ok = true;
    while(ok && len > 0) {
        uint32_t word = 0;
        ok = next_word(&word);
        // A length of 10 is copied as 4, 4 and 2 bytes. After an error the zeros of the unset word
        // are copied, so the buffer counts only when the result is true.
        size_t n = len < sizeof(word) ? len : sizeof(word);
        memcpy(out, &word, n);
        out += n, len -= n;
    }
    tavo_mutex_release(mutex);
    return ok;
}
