// The lwIP interface "EX" behind the USB network function, with its leases, DHCP server, mDNS
// responder and iperf server. Set-up and output run on lwIP's core thread, receive on "USBSrv".
#include "usb_network.h"

#include <cstring>

#include "lwip/apps/lwiperf.h"
#include "lwip/apps/mdns.h"
#include "lwip/etharp.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "lwip_hooks.h"
#include "network.h"
#include "tavo_crash.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "tusb.h"
#include "usb_network_i.h"

// Bridges lwIP and TinyUSB's network class for a single interface. usb_network_init loads the
// settings, allocates the state and queues usb_network_setup to the core thread, which adds the
// interface, fills the lease table and then starts the services. Outgoing frames pass from
// etharp_output to usb_network_linkoutput, and tud_network_xmit_cb copies them into the USB
// buffer; incoming ones pass from tud_network_recv_cb through tcpip_input to the core thread. The
// receive callback finds the state through usb_network_instance, since TinyUSB hands it no
// context.
#define TAG "UsbNet"

namespace {

// lwIP's MTU is the IP packet's: the largest frame, as the descriptor advertises it, less the
// Ethernet header.
constexpr uint16_t eth_header_size = 14;
constexpr uint16_t usb_network_mtu = CFG_TUD_NET_MTU - eth_header_size;
constexpr uint32_t lease_seconds = 86400;
constexpr uint16_t dhcp_server_port = 67;
constexpr uint16_t http_port = 80;
constexpr uint32_t mdns_ttl = 3600;
constexpr size_t eth_pad = ETH_PAD_SIZE;

UsbNetwork* usb_network_instance = nullptr;

ip4_addr_t to_ip4(const UsbNetworkIp& ip) {
    ip4_addr_t address;
    IP4_ADDR(&address, ip.a, ip.b, ip.c, ip.d);
    return address;
}

// TinyUSB calls tud_network_xmit_cb from within tud_network_xmit, so the frame is already copied
// when the pad goes back on. Both exits restore the pad because the pbuf still belongs to lwIP,
// which may send it again, as TCP does.
err_t usb_network_linkoutput(struct netif*, struct pbuf* p) {
    pbuf_remove_header(p, eth_pad);
    // A frame that cannot go out now is refused instead of waited for: blocking here would hold up
    // the core thread.
    if(!tud_mounted() || tud_suspended() || !tud_network_can_xmit(p->tot_len)) {
        pbuf_add_header(p, eth_pad);
        return ERR_USE;
    }
    tud_network_xmit(p, 0);
    pbuf_add_header(p, eth_pad);
    return ERR_OK;
}

err_t usb_network_netif_init(struct netif* netif) {
    netif->name[0] = 'E';
    netif->name[1] = 'X';
    netif->mtu = usb_network_mtu;
    // The ETHARP flag makes tcpip_input treat received buffers as Ethernet frames, and IGMP lets
    // the mDNS responder join its multicast group. netif_add clears the flags before it calls this
    // function, so they have to be set here.
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_IGMP;
    netif->output = etharp_output;
    netif->linkoutput = usb_network_linkoutput;
    return ERR_OK;
}

void usb_network_mdns_txt(struct mdns_service* service, void*) {
    static constexpr char path[] = "path=/";
    if(mdns_resp_add_service_txtitem(service, path, sizeof(path) - 1) != ERR_OK) {
        TAVO_LOG_E(TAG, "mdns add service txt failed");
    }
}

void usb_network_services_start(UsbNetwork* usb_network, const UsbNetworkAddress& address) {
    dhcp_config_t& config = usb_network->dhcp_config;
    config.netif = usb_network->netif;
    ip4_addr_set_zero(&config.router);
    config.port = dhcp_server_port;
    ip4_addr_set_zero(&config.dns);
    config.domain = "usb";
    config.num_entry = USB_NETWORK_LEASES;
    config.entries = usb_network->dhcp_entries;
    while(dhserv_init(&config) != ERR_OK) {
    }

    mdns_resp_init();
    // The responder has to know the interface before a service can be added to it.
    mdns_resp_add_netif(usb_network->netif, usb_network_settings_get_hostname(), mdns_ttl);
    mdns_resp_add_service(usb_network->netif, "httpd", "_http", DNSSD_PROTO_TCP, http_port, mdns_ttl,
                          usb_network_mdns_txt, nullptr);
    mdns_resp_announce(usb_network->netif);

    // Throughput tests are for the USB host only.
    ip_addr_t self;
    ip_addr_copy_from_ip4(self, to_ip4(address.ip));
    lwiperf_start_tcp_server(&self, LWIPERF_TCP_PORT_DEFAULT, nullptr, nullptr);
}

void usb_network_setup(void* context) {
    auto* usb_network = static_cast<UsbNetwork*>(context);
    UsbNetworkAddress address;
    usb_network_settings_get_address(&address);
    struct netif* netif = &usb_network->netif_data;
    usb_network->netif = netif;
    netif->hwaddr_len = ETH_HWADDR_LEN;
    memcpy(netif->hwaddr, usb_network_settings_get_mac_address(), ETH_HWADDR_LEN);
    // The two ends of the link need different MAC addresses. The host is given the unmodified one
    // through tud_network_mac_address, so the device's end flips the lowest bit of the last byte:
    // A4 becomes A5.
    netif->hwaddr[5] ^= 0x01;
    const ip4_addr_t ip = to_ip4(address.ip), mask = to_ip4(address.netmask), gateway = to_ip4(address.gateway);
    // Frames arrive on the USB thread, hence tcpip_input, which queues them to the core thread
    // instead of processing them in place.
    usb_network->netif = netif_add(netif, &ip, &mask, &gateway, nullptr, usb_network_netif_init, tcpip_input);
    tavo_check(usb_network->netif != nullptr);
    // Up from the start, whether a host is attached or not.
    netif_set_up(netif);
    netif_set_link_up(netif);
    tavo_check(netif_is_up(netif));
    lwip_hook_set_guarded_netif(usb_network->netif);
    usb_network_leases_make(&address.ip, usb_network->dhcp_entries);
    usb_network_services_start(usb_network, address);
}

}  // namespace

void usb_network_leases_make(const UsbNetworkIp* device, dhcp_entry_t entries[USB_NETWORK_LEASES]) {
    const uint8_t own = device->d;
    uint8_t counter = own;
    for(int i = 0; i < USB_NETWORK_LEASES; i++) {
        if(counter == own || counter == 0) counter++;
        if(counter == own || counter == 0) counter++;
        memset(entries[i].mac, 0, sizeof(entries[i].mac));
        IP4_ADDR(&entries[i].addr, device->a, device->b, device->c, counter);
        entries[i].lease = lease_seconds;
        counter++;
    }
}

extern "C" {

uint8_t tud_network_mac_address[6];

void usb_network_init(void) {
    // Has to come first: the address and host name getters used during set-up check that the
    // settings are loaded.
    usb_network_settings_load();
    memcpy(tud_network_mac_address, usb_network_settings_get_mac_address(), sizeof(tud_network_mac_address));
    tavo_record_open(RECORD_NETWORK);
    auto* usb_network = static_cast<UsbNetwork*>(calloc(1, sizeof(UsbNetwork)));
    usb_network_instance = usb_network;
    // This only queues the set-up, so the record below may exist before the interface does.
    tcpip_callback(usb_network_setup, usb_network);
    tavo_record_create(RECORD_USB_NETWORK, usb_network);
}

// Tests membership in the lease table, whether or not the address has been handed out to a client.
bool usb_network_is_dhcp_addr(UsbNetwork* usb_network, const uint8_t addr[4]) {
    tavo_check(usb_network != nullptr && addr != nullptr);
    ip4_addr_t address;
    IP4_ADDR(&address, addr[0], addr[1], addr[2], addr[3]);
    for(const auto& entry : usb_network->dhcp_entries) {
        if(ip4_addr_cmp(&entry.addr, &address)) return true;
    }
    return false;
}

// Receive, on "USBSrv": copy the frame behind the pad and queue it to lwIP. Reception is
// re-armed for every frame, the empty one included, so it never stalls.
bool tud_network_recv_cb(const uint8_t* src, uint16_t size) {
    if(size == 0) {
        tud_network_recv_renew();
        return true;
    }
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(size + eth_pad), PBUF_POOL);
    if(p == nullptr) {
        TAVO_LOG_T(TAG, "cannot receive frame, pbuf_alloc failed");
    } else {
        pbuf_take_at(p, src, size, eth_pad);
        UsbNetwork* usb_network = usb_network_instance;
        // netif is null from calloc until the set-up stores it; a frame that finds it null is
        // dropped.
        if(usb_network == nullptr || usb_network->netif == nullptr) {
            TAVO_LOG_E(TAG, "usb_network->netif is NULL in recv_cb");
            pbuf_free(p);
        } else {
            err_t err = usb_network->netif->input(p, usb_network->netif);
            if(err != ERR_OK) {
                // A peer's flood meets this once per frame: never above Debug.
                TAVO_LOG_D(TAG, "netif->input failed with error: %d", err);
                // On success the stack owns the pbuf and frees it; on failure it is still ours.
                pbuf_free(p);
            }
        }
    }
    tud_network_recv_renew();
    return true;
}

// Flattens the pbuf chain into the USB buffer. The pad is off at this point, so offset 0 is the
// start of the Ethernet header.
uint16_t tud_network_xmit_cb(uint8_t* dst, void* ref, uint16_t) {
    auto* p = static_cast<struct pbuf*>(ref);
    return pbuf_copy_partial(p, dst, p->tot_len, 0);
}

void tud_network_init_cb(void) {
}

}  // extern "C"
