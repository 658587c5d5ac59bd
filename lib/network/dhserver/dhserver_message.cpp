// Request parsing, lease choice and answer building of the DHCP server. Every byte comes from
// a peer: the walk over the options is bounded by the area and by each option's length.
#include "dhserver_message.h"

#include <cstring>
#include <span>

namespace {

constexpr uint8_t magic_cookie[4] = {99, 130, 83, 99};
constexpr uint8_t option_pad = 0;
constexpr uint8_t option_end = 255;
constexpr uint8_t option_netmask = 1;
constexpr uint8_t option_router = 3;
constexpr uint8_t option_dns = 6;
constexpr uint8_t option_domain = 15;
constexpr uint8_t option_requested_ip = 50;
constexpr uint8_t option_lease_time = 51;
constexpr uint8_t option_message_type = 53;
constexpr uint8_t option_server_id = 54;
constexpr uint8_t boot_request = 1;
constexpr uint8_t boot_reply = 2;
// The fixed part before the options, 240 bytes: 12 up to the flags, 16 for four addresses, 16 for
// chaddr, 192 legacy and 4 for the magic.
constexpr size_t header_size = offsetof(DHCP_TYPE, dp_options);

// A null table or a count of zero or less becomes an empty span, so the lookups below find nothing
// and need no checks of their own.
std::span<dhcp_entry_t> entries_of(dhcp_config_t* config) {
    if(config->entries == nullptr || config->num_entry <= 0) return {};
    return {config->entries, static_cast<size_t>(config->num_entry)};
}

bool mac_is_free(const uint8_t* mac) {
    static constexpr uint8_t none[6] = {};
    return memcmp(mac, none, sizeof(none)) == 0;
}

// The address must not be all zero, or the first free entry would match; dhserv_decide turns such
// requests away beforehand.
dhcp_entry_t* lease_by_mac(dhcp_config_t* config, const uint8_t* mac) {
    for(auto& entry : entries_of(config)) {
        if(memcmp(entry.mac, mac, sizeof(entry.mac)) == 0) return &entry;
    }
    return nullptr;
}

dhcp_entry_t* lease_free(dhcp_config_t* config) {
    for(auto& entry : entries_of(config)) {
        if(mac_is_free(entry.mac)) return &entry;
    }
    return nullptr;
}

dhcp_entry_t* lease_by_addr(dhcp_config_t* config, const ip4_addr_t& addr) {
    for(auto& entry : entries_of(config)) {
        if(ip4_addr_cmp(&entry.addr, &addr)) return &entry;
    }
    return nullptr;
}

// A known client is offered its present address again, a new one the first free entry, and with a
// full table there is no answer. An offer reserves nothing: two clients may be offered the same
// entry, and the first acknowledged REQUEST takes it.
DhservDecision decide_discover(dhcp_config_t* config, const DHCP_TYPE* message) {
    dhcp_entry_t* lease = lease_by_mac(config, message->dp_chaddr);
    if(lease == nullptr) lease = lease_free(config);
    return {lease ? static_cast<uint8_t>(DHCP_OFFER) : uint8_t{0}, lease};
}

// A renewing client names its address in ciaddr instead of option 50.
DhservDecision decide_request(dhcp_config_t* config, const DHCP_TYPE* message) {
    ip4_addr_t requested;
    uint8_t length = 0;
    const uint8_t* value =
        dhserv_option_find(message->dp_options, DHCP_OPTIONS_SIZE, option_requested_ip, &length);
    if(value != nullptr) {
        if(length != 4) return {};
        // Copied bytewise because the option may start at an odd offset; the address stays in
        // network order, as in the table.
        memcpy(&requested.addr, value, 4);
    } else {
        memcpy(&requested.addr, message->dp_ciaddr, 4);
        if(ip4_addr_isany_val(requested)) return {};
    }
    // The client's old entry is freed before the wanted one is tested, so renewing works: a client
    // holding an entry and asking for it again finds it free and gets an ACK, and the commit
    // writes its address back. The entry stays free when the request is then refused for an
    // unknown or taken address.
    dhcp_entry_t* held = lease_by_mac(config, message->dp_chaddr);
    if(held != nullptr) memset(held->mac, 0, sizeof(held->mac));
    dhcp_entry_t* lease = lease_by_addr(config, requested);
    if(lease == nullptr || !mac_is_free(lease->mac)) return {};
    return {DHCP_ACK, lease};
}

// Writes code, length and value and returns the place for the next option: a 4-byte address
// advances it by 6. It does not check the room left.
uint8_t* put_option(uint8_t* at, uint8_t code, const void* value, uint8_t length) {
    at[0] = code;
    at[1] = length;
    memcpy(at + 2, value, length);
    return at + 2 + length;
}

}  // namespace

// Returns the first match and leaves *length alone when there is none. With the bytes 53, 1, 3,
// 255, a search for 53 returns index 2 and length 1; a search for 50 steps from 0 to 3, meets the
// end option and returns null.
const uint8_t* dhserv_option_find(const uint8_t* options, size_t size, uint8_t code, uint8_t* length) {
    size_t at = 0;
    while(at < size) {
        const uint8_t current = options[at];
        if(current == option_end) return nullptr;
        if(current == option_pad) {
            at++;
            continue;
        }
        // The first test must come first, as it makes reading the length byte valid. With size 275
        // and an option at 273, length 0 still fits, while length 1 would need 276 bytes and ends
        // the walk.
        if(at + 2 > size || at + 2 + options[at + 1] > size) return nullptr;
        if(current == code) {
            *length = options[at + 1];
            return options + at + 2;
        }
        at += 2 + options[at + 1];
    }
    return nullptr;
}

DhservDecision dhserv_decide(dhcp_config_t* config, const DHCP_TYPE* message, size_t size) {
    // Without a full header the fields tested below would be partly the zeros of the cleared
    // buffer.
    if(size < header_size || message->dp_op != boot_request) return {};
    // An all-zero hardware address is the mark of a free lease, never a client.
    if(mac_is_free(message->dp_chaddr)) return {};
    if(memcmp(message->dp_magic, magic_cookie, sizeof(magic_cookie)) != 0) return {};
    uint8_t length = 0;
    const uint8_t* type =
        dhserv_option_find(message->dp_options, DHCP_OPTIONS_SIZE, option_message_type, &length);
    if(type == nullptr || length != 1) return {};
    switch(*type) {
    case DHCP_DISCOVER:
        return decide_discover(config, message);
    case DHCP_REQUEST:
        return decide_request(config, message);
    default:
        return {};
    }
}

// Works in place: the transaction id and hardware address stay as the client sent them, which lets
// it recognise the answer. The decision must carry a lease, so this is called only for a nonzero
// answer.
void dhserv_answer_build(const dhcp_config_t* config, const DhservDecision* decision,
                         const ip4_addr_t* server, const ip4_addr_t* netmask, DHCP_TYPE* message) {
    message->dp_op = boot_reply;
    message->dp_secs = 0;
    message->dp_flags = 0;
    memcpy(message->dp_yiaddr, &decision->lease->addr.addr, 4);
    memcpy(message->dp_magic, magic_cookie, sizeof(magic_cookie));
    memset(message->dp_options, 0, sizeof(message->dp_options));
    const uint32_t lease_time = lwip_htonl(decision->lease->lease);
    uint8_t* at = message->dp_options;
    // These four options are always sent and take 3 + 6 + 6 + 6 = 21 bytes; router, domain and DNS
    // follow only when configured.
    at = put_option(at, option_message_type, &decision->answer, 1);
    at = put_option(at, option_server_id, &server->addr, 4);
    at = put_option(at, option_lease_time, &lease_time, 4);
    at = put_option(at, option_netmask, &netmask->addr, 4);
    if(!ip4_addr_isany_val(config->router)) at = put_option(at, option_router, &config->router.addr, 4);
    if(config->domain != nullptr) {
        // Room is left for the DNS option and the end marker.
        const size_t room = sizeof(message->dp_options) - static_cast<size_t>(at - message->dp_options) - 8;
        const size_t length = strnlen(config->domain, room < 255 ? room : 255);
        at = put_option(at, option_domain, config->domain, static_cast<uint8_t>(length));
    }
    if(!ip4_addr_isany_val(config->dns)) at = put_option(at, option_dns, &config->dns.addr, 4);
    *at = option_end;
}

void dhserv_lease_commit(const DhservDecision* decision, const DHCP_TYPE* message) {
    // Only an ACK changes the table. The entry keeps the first 6 of chaddr's 16 bytes, the same 6
    // that lease_by_mac compares.
    if(decision->answer == DHCP_ACK) memcpy(decision->lease->mac, message->dp_chaddr, sizeof(decision->lease->mac));
}
