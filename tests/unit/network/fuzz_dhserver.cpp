// libFuzzer target: one datagram from a peer through the DHCP server's parser, lease choice
// and answer, on a table where one lease is already held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dhserver_message.h"

// The firmware's crash and lwIP's byte order, outside the firmware.
extern "C" __attribute__((noreturn)) void __tavo_crash_implementation(uintptr_t) {
    abort();
}
extern "C" u32_t lwip_htonl(u32_t value) {
    return __builtin_bswap32(value);
}
extern "C" u16_t lwip_htons(u16_t value) {
    return __builtin_bswap16(value);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dhcp_entry_t entries[3] = {};
    for(int i = 0; i < 3; i++) {
        IP4_ADDR(&entries[i].addr, 10, 0, 4, 21 + i);
        entries[i].lease = 86400;
    }
    entries[1].mac[0] = 2;
    dhcp_config_t config = {};
    config.port = 67;
    config.domain = "usb";
    config.num_entry = 3;
    config.entries = entries;
    DHCP_TYPE message;
    memset(&message, 0, sizeof(message));
    const size_t taken = size < sizeof(message) ? size : sizeof(message);
    memcpy(&message, data, taken);
    uint8_t length = 0;
    dhserv_option_find(data, size, 53, &length);
    DhservDecision decision = dhserv_decide(&config, &message, taken);
    if(decision.answer != 0) {
        ip4_addr_t server, mask;
        IP4_ADDR(&server, 10, 0, 4, 20);
        IP4_ADDR(&mask, 255, 255, 255, 0);
        dhserv_lease_commit(&decision, &message);
        dhserv_answer_build(&config, &decision, &server, &mask, &message);
    }
    return 0;
}
