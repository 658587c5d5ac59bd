// The lwIP interface "WL": each Ethernet frame is one message on the link's data channel, sent
// without lwIP's 2-byte pad. Interface changes and output run on "LwipWorker", which only queues
// the frame for "WifiTxSrv"; input runs on the link's receive thread.
#include <cstring>

#include "lwip/dhcp.h"
#include "lwip/etharp.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "tavo_crash.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "tavo_thread.h"
#include "usb_network.h"
#include "wifi_i.h"

#define TAG "WifiSrv"

namespace {

// A frame the link did not take in this long finds it down: it and what waits behind it are
// dropped, and a full queue drops lwIP's next frames at once.
constexpr uint32_t wifi_net_tx_timeout = 1000;
constexpr uint32_t wifi_net_tx_queue_size = 16;
constexpr uint32_t wifi_net_tx_stack = 1536;
constexpr uint32_t wifi_net_dhcp_poll = 1000;

// Lives on the stack of the thread that waits in wifi_net_on_core; lwIP's thread may use it only
// until it releases `done`.
struct WifiNetUp {
    Wifi* wifi;
    WifiIpConfig ip_config;
    TavoSemaphore* done;
};

struct WifiNetCall {
    Wifi* wifi;
    TavoSemaphore* done;
};

err_t wifi_net_linkoutput(struct netif* netif, struct pbuf* p) {
    auto* wifi = static_cast<Wifi*>(netif->state);
    // The first test keeps the subtraction from going below zero. With the 2-byte pad, a tot_len
    // of 1021 leaves 1019 bytes and passes, while 1022 is dropped.
    if(p->tot_len <= ETH_PAD_SIZE || size_t(p->tot_len - ETH_PAD_SIZE) > wifi_net_frame_max) {
        LINK_STATS_INC(link.drop);
        return ERR_IF;
    }
    WifiNetFrame& frame = wifi->tx_frame;
    frame.length = p->tot_len - ETH_PAD_SIZE;
    // The pbuf may be a chain; this flattens it into one buffer and skips the pad. The pbuf stays
    // the caller's, so it is not freed here.
    pbuf_copy_partial(p, frame.data, frame.length, ETH_PAD_SIZE);
    if(tavo_message_queue_put(wifi->tx_queue, &frame, 0) != TavoStatusOk) {
        LINK_STATS_INC(link.drop);
        return ERR_MEM;
    }
    LINK_STATS_INC(link.xmit);
    return ERR_OK;
}

// Reads into tx_sending and so overwrites the frame just tried. Call it only on "WifiTxSrv", once
// that frame is finished with.
void wifi_net_drop_queued(Wifi* wifi) {
    while(tavo_message_queue_get(wifi->tx_queue, &wifi->tx_sending, 0) == TavoStatusOk) {
    }
}

int32_t wifi_net_tx_srv(void* context) {
    auto* wifi = static_cast<Wifi*>(context);
    // Remembers the last outcome so that only changes are logged: three failed sends in a row give
    // one warning, and the next good one gives one "Link up" line.
    bool link_down = false;
    while(true) {
        tavo_check(tavo_message_queue_get(wifi->tx_queue, &wifi->tx_sending, TavoWaitForever) == TavoStatusOk);
        const WifiNetFrame& frame = wifi->tx_sending;
        // A partial send counts as a failure, since one message must hold one whole Ethernet
        // frame.
        const bool sent =
            intercom_tx(wifi->intercom, IntercomChannelWifiData, frame.data, frame.length, wifi_net_tx_timeout) ==
            frame.length;
        if(!sent) {
            if(!link_down) TAVO_LOG_W(TAG, "Link down, output frames dropped");
            wifi_net_drop_queued(wifi);
        } else if(link_down) {
            TAVO_LOG_I(TAG, "Link up, output frames flow again");
        }
        link_down = !sent;
    }
}

// Called back by netif_add. The up and link-up flags are left out, so the interface stays down
// until wifi_net_enable raises it.
err_t wifi_net_netif_init(struct netif* netif) {
    netif->name[0] = 'W';
    netif->name[1] = 'L';
    netif->mtu = wifi_net_mtu;
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_IGMP;
    netif->output = etharp_output;
    netif->linkoutput = wifi_net_linkoutput;
    return ERR_OK;
}

void wifi_net_add(void* context) {
    auto* call = static_cast<WifiNetCall*>(context);
    Wifi* wifi = call->wifi;
    wifi->netif.hwaddr_len = ETH_HWADDR_LEN;
    // `wifi` becomes netif->state, from which wifi_net_linkoutput gets the service back.
    // tcpip_input hands frames over to lwIP's thread, which lets wifi_net_input call it from the
    // link's receive thread.
    tavo_check(netif_add(&wifi->netif, IP4_ADDR_ANY4, IP4_ADDR_ANY4, IP4_ADDR_ANY4, wifi, wifi_net_netif_init,
                         tcpip_input) != nullptr);
    netif_set_default(&wifi->netif);
    tavo_semaphore_release(call->done);
}

void wifi_net_enable(void* context) {
    auto* call = static_cast<WifiNetUp*>(context);
    struct netif* netif = &call->wifi->netif;
    const WifiIpConfig& config = call->ip_config;
    // Static addresses are set before the interface comes up, so it does not start with the old
    // ones.
    if(config.mgmt == WifiIpManagementStatic) {
        ip4_addr_t address, mask, gateway;
        address.addr = config.ip4.address.value;
        mask.addr = config.ip4.mask.value;
        gateway.addr = config.ip4.gateway.value;
        netif_set_addr(netif, &address, &mask, &gateway);
    }
    netif_set_link_up(netif);
    netif_set_up(netif);
    // Must follow netif_set_up: lwIP refuses to start DHCP on an interface that is down, and the
    // check would then crash the system.
    if(config.mgmt == WifiIpManagementDynamic) tavo_check(dhcp_start(netif) == ERR_OK);
    tavo_semaphore_release(call->done);
}

void wifi_net_disable(void* context) {
    auto* call = static_cast<WifiNetCall*>(context);
    struct netif* netif = &call->wifi->netif;
    // Undoes wifi_net_enable in reverse order. It also runs for static addressing, where no DHCP
    // client may exist; lwIP then has nothing to stop.
    dhcp_stop(netif);
    netif_set_down(netif);
    netif_set_link_down(netif);
    tavo_semaphore_release(call->done);
}

// Runs `work` on lwIP's thread and waits for it.
template <typename Call>
void wifi_net_on_core(tcpip_callback_fn work, Call& call) {
    // The count starts at zero, so the acquire below blocks until `work` releases it, and `call`
    // outlives its use. Never call this from lwIP's own thread: it would wait for work that only
    // it can run.
    call.done = tavo_semaphore_alloc(1, 0);
    tavo_check(tcpip_callback(work, &call) == ERR_OK);
    tavo_check(tavo_semaphore_acquire(call.done, TavoWaitForever) == TavoStatusOk);
    tavo_semaphore_free(call.done);
}

}  // namespace

// The order matters: the queue exists before the sender blocks on it, both exist before lwIP can
// output a frame, and the receive callback comes last because it uses the input function that
// netif_add installs.
void wifi_net_init(Wifi* wifi) {
    tavo_record_open(RECORD_USB_NETWORK);
    wifi->tx_queue = tavo_message_queue_alloc(wifi_net_tx_queue_size, sizeof(WifiNetFrame));
    TavoThread* sender = tavo_thread_alloc_ex("WifiTxSrv", wifi_net_tx_stack, wifi_net_tx_srv, wifi);
    tavo_thread_start(sender);
    WifiNetCall call{wifi, nullptr};
    wifi_net_on_core(wifi_net_add, call);
    intercom_set_rx_callback(wifi->intercom, IntercomChannelWifiData, wifi_net_input, wifi);
}

void wifi_net_set_hw_address(Wifi* wifi, const WifiHardwareAddress* address) {
    memcpy(wifi->netif.hwaddr, address->bytes, ETH_HWADDR_LEN);
    wifi->netif.hwaddr_len = ETH_HWADDR_LEN;
}

// Static addressing returns at once. For DHCP the calling thread polls once per
// wifi_net_dhcp_poll, so it can be held for about wifi_dhcp_timeout.
bool wifi_net_up(Wifi* wifi, const WifiIpConfig* ip_config) {
    WifiNetUp call{wifi, *ip_config, nullptr};
    wifi_net_on_core(wifi_net_enable, call);
    if(ip_config->mgmt != WifiIpManagementDynamic) return true;
    const uint32_t start = tavo_get_tick();
    for(;;) {
        if(dhcp_supplied_address(&wifi->netif)) return true;
        // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 is 32
        // ticks. The address is tested first, so one that arrives during the last delay still
        // counts.
        if(tavo_get_tick() - start >= wifi_dhcp_timeout) break;
        TAVO_LOG_D(TAG, "Waiting for IP configuration...");
        tavo_delay_ms(wifi_net_dhcp_poll);
    }
    TAVO_LOG_E(TAG, "No address from DHCP");
    wifi_net_down(wifi);
    return false;
}

void wifi_net_down(Wifi* wifi) {
    WifiNetCall call{wifi, nullptr};
    wifi_net_on_core(wifi_net_disable, call);
}

// Type and management mode come from the settings, the addresses from the live interface, so a
// DHCP lease shows up here. ip6 is left as the caller had it.
void wifi_net_get_ip_config(Wifi* wifi, WifiIpConfig* out) {
    out->type = wifi->settings.ip_config.type;
    out->mgmt = wifi->settings.ip_config.mgmt;
    out->ip4.address.value = ip4_addr_get_u32(netif_ip4_addr(&wifi->netif));
    out->ip4.mask.value = ip4_addr_get_u32(netif_ip4_netmask(&wifi->netif));
    out->ip4.gateway.value = ip4_addr_get_u32(netif_ip4_gw(&wifi->netif));
}

void wifi_net_input(const void* data, size_t size, void* context) {
    auto* wifi = static_cast<Wifi*>(context);
    // Also keeps the 16-bit casts below from truncating the size.
    if(size == 0 || size > wifi_net_frame_max) return;
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(size + ETH_PAD_SIZE), PBUF_POOL);
    if(p == nullptr) {
        TAVO_LOG_E(TAG, "cannot receive frame, pbuf_alloc failed");
        return;
    }
    // A pool pbuf may be a chain, so the copy is spread over its parts, starting behind the pad
    // that lwIP expects.
    pbuf_take_at(p, data, static_cast<u16_t>(size), ETH_PAD_SIZE);
    // On success lwIP owns the pbuf and frees it; only a refused one is still ours to free.
    const err_t error = wifi->netif.input(p, &wifi->netif);
    if(error != ERR_OK) {
        TAVO_LOG_W(TAG, "netif->input failed with error: %d", error);
        pbuf_free(p);
    }
}
