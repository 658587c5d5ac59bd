/*
 * Keeps a registry of named objects, so that one part of the firmware can publish a pointer and
 * others can open it by name, even before it exists. Opening counts a holder and adds an empty
 * entry if needed, then waits outside the registry mutex for the entry's ready flag, which create
 * sets. Close gives the hold back, and destroy removes only an entry without holders.
 * tavo_record_init must run first, and once.
 */
#include "tavo_record.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "memmgr.h"
#include "tavo_crash.h"
#include "tavo_event_flag.h"
#include "tavo_kernel.h"
#include "tavo_mutex.h"

namespace {

constexpr uint32_t tavo_record_flag_ready = 1U << 0;

struct TavoRecordData {
    TavoEventFlag* flags;
    void* data;
    size_t holders_count;
};

// Hashes the characters, since the default hash of a C string pointer uses its address, and equal
// names may come from different places.
struct TavoRecordNameHash {
    size_t operator()(const char* name) const {
        return std::hash<std::string_view>{}(name);
    }
};

struct TavoRecordNameEqual {
    bool operator()(const char* a, const char* b) const {
        return strcmp(a, b) == 0;
    }
};

// Keys are the registry's own copies of the names.
using TavoRecordDictionary = std::unordered_map<const char*, TavoRecordData*, TavoRecordNameHash, TavoRecordNameEqual,
                                                TavoAllocator<std::pair<const char* const, TavoRecordData*>>>;

struct TavoRecordRegistry {
    TavoMutex* mutex;
    TavoRecordDictionary records;
};

TavoRecordRegistry* tavo_record_registry;

// Holds the registry mutex for the lifetime of the guard.
class TavoRecordLock {
public:
    explicit TavoRecordLock(const char* name) {
        tavo_check(tavo_record_registry != nullptr);
        tavo_check(name != nullptr);
        tavo_check(tavo_mutex_acquire(tavo_record_registry->mutex, TavoWaitForever) == TavoStatusOk);
    }
    ~TavoRecordLock() {
        tavo_check(tavo_mutex_release(tavo_record_registry->mutex) == TavoStatusOk);
    }
    TavoRecordLock(const TavoRecordLock&) = delete;
    TavoRecordLock& operator=(const TavoRecordLock&) = delete;

    TavoRecordData* find(const char* name) {
        auto entry = tavo_record_registry->records.find(name);
        return entry == tavo_record_registry->records.end() ? nullptr : entry->second;
    }

    TavoRecordData* get_or_create(const char* name) {
        if(TavoRecordData* record = find(name)) return record;
        auto* record = static_cast<TavoRecordData*>(calloc(1, sizeof(TavoRecordData)));
        record->flags = tavo_event_flag_alloc();
        // Copied because the caller's string may not outlive the entry; tavo_record_erase frees
        // the copy.
        tavo_record_registry->records.emplace(strdup(name), record);
        return record;
    }
};

} // namespace

void tavo_record_init(void) {
    tavo_check(tavo_record_registry == nullptr);
    // Placement new runs the map's constructor on the allocated block; zeroed memory alone is not
    // a valid map.
    tavo_record_registry = new(calloc(1, sizeof(TavoRecordRegistry))) TavoRecordRegistry{};
    tavo_record_registry->mutex = tavo_mutex_alloc(TavoMutexTypeNormal);
}

void tavo_record_create(const char* name, void* data) {
    TavoRecordLock lock(name);
    TavoRecordData* record = lock.get_or_create(name);
    // Created once: the flag, not the pointer, tells, so a NULL object counts too.
    tavo_check(!(tavo_event_flag_get(record->flags) & tavo_record_flag_ready));
    // Stored before the flag is set: an opener reads data as soon as the flag wakes it, without
    // the lock.
    record->data = data;
    tavo_event_flag_set(record->flags, tavo_record_flag_ready);
}

namespace {

TavoRecordData* tavo_record_hold(const char* name) {
    // The guard ends with this function, so the wait that follows leaves the registry free for the
    // creator.
    TavoRecordLock lock(name);
    TavoRecordData* record = lock.get_or_create(name);
    record->holders_count++;
    return record;
}

// A held record cannot be destroyed, so the entry outlives the wait.
bool tavo_record_wait_ready(TavoRecordData* record, uint32_t ticks) {
    const uint32_t flags =
        tavo_event_flag_wait(record->flags, tavo_record_flag_ready, TavoFlagWaitAny | TavoFlagNoClear, ticks);
    return flags == tavo_record_flag_ready;
}

// With the registry lock held.
void tavo_record_erase(const char* name) {
    auto entry = tavo_record_registry->records.find(name);
    TavoRecordData* record = entry->second;
    // Saved first and freed after the erase: the entry is invalid afterwards, and until then the
    // map still refers to the key.
    char* key = const_cast<char*>(entry->first);
    tavo_record_registry->records.erase(entry);
    free(key);
    tavo_event_flag_free(record->flags);
    free(record);
}

} // namespace

void* tavo_record_open(const char* name) {
    TavoRecordData* record = tavo_record_hold(name);
    tavo_check(tavo_record_wait_ready(record, TavoWaitForever));
    return record->data;
}

void* tavo_record_open_timeout(const char* name, uint32_t timeout_ms) {
    TavoRecordData* record = tavo_record_hold(name);
    if(tavo_record_wait_ready(record, tavo_ms_to_ticks(timeout_ms))) return record->data;
    // Create may have run between the timeout and this lock, so the flag is tested again; while
    // the lock is held, create cannot set it.
    TavoRecordLock lock(name);
    // Created since the wait gave up: keep it.
    if(tavo_event_flag_get(record->flags) & tavo_record_flag_ready) return record->data;
    record->holders_count--;
    // The wait made the entry; with no one else waiting it goes, so the name does not read as existing.
    if(record->holders_count == 0) tavo_record_erase(name);
    return nullptr;
}

void tavo_record_close(const char* name) {
    TavoRecordLock lock(name);
    TavoRecordData* record = lock.find(name);
    tavo_check(record != nullptr);
    tavo_check(record->holders_count > 0);
    // Giving up the last hold keeps the record registered, so it can be opened again.
    record->holders_count--;
}

bool tavo_record_destroy(const char* name) {
    TavoRecordLock lock(name);
    TavoRecordData* record = lock.find(name);
    tavo_check(record != nullptr);
    // An opener still waiting counts as a holder as well, so its entry stays. An unknown name
    // crashes above instead of returning false.
    if(record->holders_count != 0) return false;
    tavo_record_erase(name);
    return true;
}

// Also true for a name that someone is still waiting for and nobody has created yet.
bool tavo_record_exists(const char* name) {
    TavoRecordLock lock(name);
    return lock.find(name) != nullptr;
}
