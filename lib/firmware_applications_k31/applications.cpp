#include "applications.h"

#include "storage.h"

// Rows join each table in their fixed place as their services, applications and hooks come
// into the firmware. (std::size cannot take an empty table.)
#define ZELKORA_TABLE_COUNT(table) (sizeof(table) / sizeof((table)[0]))

const ZelkoraInternalApplication ZELKORA_SERVICES[] = {
    {storage_srv, "StorageSrv", "storage", 8192, ZelkoraInternalApplicationFlagDefault},
};
const size_t ZELKORA_SERVICES_COUNT = ZELKORA_TABLE_COUNT(ZELKORA_SERVICES);

const ZelkoraInternalApplication ZELKORA_APPS[] = {};
const size_t ZELKORA_APPS_COUNT = ZELKORA_TABLE_COUNT(ZELKORA_APPS);

const ZelkoraInternalApplication ZELKORA_SYSTEM_APPS[] = {};
const size_t ZELKORA_SYSTEM_APPS_COUNT = ZELKORA_TABLE_COUNT(ZELKORA_SYSTEM_APPS);

const ZelkoraInternalApplication ZELKORA_DEBUG_APPS[] = {};
const size_t ZELKORA_DEBUG_APPS_COUNT = ZELKORA_TABLE_COUNT(ZELKORA_DEBUG_APPS);

const ZelkoraInternalApplication ZELKORA_SETTINGS_APPS[] = {};
const size_t ZELKORA_SETTINGS_APPS_COUNT = ZELKORA_TABLE_COUNT(ZELKORA_SETTINGS_APPS);

const ZelkoraInternalOnStartHook ZELKORA_ON_SYSTEM_START[] = {};
const size_t ZELKORA_ON_SYSTEM_START_COUNT = ZELKORA_TABLE_COUNT(ZELKORA_ON_SYSTEM_START);

const char* ZELKORA_AUTORUN_APP_NAME = "";
