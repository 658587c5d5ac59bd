/*
 * Configures pins through their speed, pull, alternate function and mode registers, and routes
 * EXTI lines to callbacks. Ports share the lines by pin number, so one slot table indexed by that
 * number holds the callbacks, and pins of the same number on two ports cannot both have one. An
 * interrupt mode selects port and edges but does not unmask the line; adding a callback fills the
 * slot and unmasks it, and the line's vector then calls the slot through the dispatcher.
 * Configuration runs in a critical section because pins share registers.
 */
#include "tavo_hal_gpio.h"

#include <array>
#include <utility>

#include <k31_ll.h>

#include "tavo_crash.h"

namespace {

// Callback and context of one EXTI line; a null callback marks the slot as free.
struct TavoHalGpioExtiSlot {
    GpioExtiCallback callback;
    void* context;
};

std::array<TavoHalGpioExtiSlot, GPIO_PIN_COUNT> tavo_hal_gpio_exti_slots;

// Compares the port pointer with each known port. The index found also selects the PWR pull
// registers and is the value that routes an EXTI line.
uint32_t tavo_hal_gpio_port_index(const GpioPin* gpio) {
    for(uint32_t index = 0; index < GPIO_PORT_COUNT; index++) {
        if(gpio->port == k31_gpio(index)) return index;
    }
    tavo_crash("Invalid GPIO port");
}

void tavo_hal_gpio_check(const GpioPin* gpio) {
    tavo_check(gpio);
    tavo_hal_gpio_port_index(gpio);
    // The pin is a mask with exactly one bit set: 0x20 & 0x1F is 0 and passes, 0x30 & 0x2F is 0x20
    // and fails.
    tavo_check(gpio->pin != 0 && (gpio->pin & (gpio->pin - 1)) == 0);
}

// Writes the pull twice, to the port and to the PWR registers, and clears the opposite PWR bit so
// that changing direction does not leave both set.
void tavo_hal_gpio_set_pull(const GpioPin* gpio, uint32_t port_index, uint32_t pin_num, GpioPull pull) {
    PWR_TypeDef* pwr = PWR;
    // Two bits per pin: pin 5 gives 3 << 10 = 0xC00.
    const uint32_t field = 3U << (pin_num * 2);
    switch(pull) {
    case GpioPullUp:
        MODIFY_REG(gpio->port->PUPDR, field, GPIO_PUPDR_UP << (pin_num * 2));
        SET_BIT(pwr->PUCR[port_index], gpio->pin);
        CLEAR_BIT(pwr->PDCR[port_index], gpio->pin);
        break;
    case GpioPullDown:
        MODIFY_REG(gpio->port->PUPDR, field, GPIO_PUPDR_DOWN << (pin_num * 2));
        SET_BIT(pwr->PDCR[port_index], gpio->pin);
        CLEAR_BIT(pwr->PUCR[port_index], gpio->pin);
        break;
    case GpioPullNo:
        CLEAR_BIT(gpio->port->PUPDR, field);
        CLEAR_BIT(pwr->PUCR[port_index], gpio->pin);
        CLEAR_BIT(pwr->PDCR[port_index], gpio->pin);
        break;
    default:
        tavo_crash("Incorrect GpioPull");
    }
}

bool tavo_hal_gpio_exti_routed_here(uint32_t port_index, uint32_t pin_num) {
    // Four lines share a register, so pin 6 is found in EXTICR[1]; the mask keeps that line's
    // field only.
    const uint32_t routed = (EXTI->EXTICR[pin_num / 4].read() >> EXTI_EXTICR_LINE_Pos(pin_num)) & 0xFFU;
    return routed == port_index;
}

// A pin leaving interrupt use stops interrupting: masked, nothing pending, no triggers.
void tavo_hal_gpio_exti_release(uint32_t port_index, uint32_t pin_num) {
    const uint32_t line = 1U << pin_num;
    // The line may belong to another port: setting up pin 5 of port 1 must not silence pin 5 of
    // port 0. A line that is still masked is left as it is, triggers included, which the display
    // power pin relies on.
    if(!tavo_hal_gpio_exti_routed_here(port_index, pin_num) || !READ_BIT(EXTI->IMR1, line)) return;
    CLEAR_BIT(EXTI->IMR1, line);
    // Pending flags are cleared by writing ones, so a plain store touches this line only.
    EXTI->RPR1 = line;
    EXTI->FPR1 = line;
    CLEAR_BIT(EXTI->RTSR1, line);
    CLEAR_BIT(EXTI->FTSR1, line);
}

void tavo_hal_gpio_set_mode_bits(const GpioPin* gpio, uint32_t pin_num, uint32_t moder, bool open_drain) {
    if(open_drain) {
        SET_BIT(gpio->port->OTYPER, gpio->pin);
    } else {
        CLEAR_BIT(gpio->port->OTYPER, gpio->pin);
    }
    MODIFY_REG(gpio->port->MODER, 3U << (pin_num * 2), moder << (pin_num * 2));
}

void tavo_hal_gpio_set_exti(uint32_t port_index, uint32_t pin_num, GpioMode mode) {
    const uint32_t line = 1U << pin_num;
    MODIFY_REG(EXTI->EXTICR[pin_num / 4], EXTI_EXTICR_LINE_Msk(pin_num),
               port_index << EXTI_EXTICR_LINE_Pos(pin_num));
    // Depends on the order of GpioMode: the values from GpioModeEventRise on are taken as event
    // modes.
    const bool event = mode >= GpioModeEventRise;
    const bool rise = mode == GpioModeInterruptRise || mode == GpioModeInterruptRiseFall ||
                      mode == GpioModeEventRise || mode == GpioModeEventRiseFall;
    const bool fall = mode == GpioModeInterruptFall || mode == GpioModeInterruptRiseFall ||
                      mode == GpioModeEventFall || mode == GpioModeEventRiseFall;
    if(event) SET_BIT(EXTI->EMR1, line);
    if(rise) SET_BIT(EXTI->RTSR1, line);
    if(fall) SET_BIT(EXTI->FTSR1, line);
}

// Rising and falling edges have separate pending flags, so a line with both set calls its callback
// twice in one pass. The slot is held by reference, so a callback that removes itself on the
// rising edge is not called for the falling one.
void tavo_hal_gpio_exti_dispatch(uint32_t line) {
    const uint32_t bit = 1U << line;
    const TavoHalGpioExtiSlot& slot = tavo_hal_gpio_exti_slots[line];
    if(READ_BIT(EXTI->RPR1, bit)) {
        if(slot.callback) slot.callback(slot.context);
        EXTI->RPR1 = bit;
    }
    if(READ_BIT(EXTI->FPR1, bit)) {
        if(slot.callback) slot.callback(slot.context);
        EXTI->FPR1 = bit;
    }
}

// A vector receives no argument, so the line number is built into a separate function for each
// line.
template <uint32_t line>
void tavo_hal_gpio_exti_vector(void) {
    tavo_hal_gpio_exti_dispatch(line);
}

// Expands the index sequence in order, so that entry n of the table dispatches line n.
template <size_t... lines>
constexpr std::array<void (*)(void), sizeof...(lines)> tavo_hal_gpio_make_vectors(std::index_sequence<lines...>) {
    return {&tavo_hal_gpio_exti_vector<lines>...};
}

} // namespace

// The EXTI vectors, in line order (NVIC lines 11-26).
extern const std::array<void (*)(void), GPIO_PIN_COUNT> tavo_hal_gpio_exti_vectors =
    tavo_hal_gpio_make_vectors(std::make_index_sequence<GPIO_PIN_COUNT>());

void tavo_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed,
                           GpioAltFn alt_fn) {
    tavo_hal_gpio_check(gpio);
    TavoCriticalGuard guard;
    const uint32_t port_index = tavo_hal_gpio_port_index(gpio);
    const uint32_t pin_num = tavo_hal_gpio_get_pin_num(gpio);

    // A speed above GpioSpeedVeryHigh leaves OSPEEDR unchanged.
    if(speed <= GpioSpeedVeryHigh) {
        MODIFY_REG(gpio->port->OSPEEDR, 3U << (pin_num * 2), static_cast<uint32_t>(speed) << (pin_num * 2));
    }
    tavo_hal_gpio_set_pull(gpio, port_index, pin_num, pull);
    // Drops the pin's EXTI use but not its callback slot, which stays filled until
    // tavo_hal_gpio_remove_int_callback.
    if(mode <= GpioModeAnalog) tavo_hal_gpio_exti_release(port_index, pin_num);
    // The function number is set before the mode below connects it, so the pin does not start out
    // on a previous function.
    if(mode == GpioModeAltFunctionPushPull || mode == GpioModeAltFunctionOpenDrain) {
        // Eight pins of four bits share a register: pin 10 is in AFR[1] at shift (10 & 7) * 4 = 8.
        const uint32_t shift = (pin_num & 7U) * 4;
        MODIFY_REG(gpio->port->AFR[pin_num >> 3], 0xFU << shift, (static_cast<uint32_t>(alt_fn) & 0xFU) << shift);
    }
    switch(mode) {
    case GpioModeInput:
        tavo_hal_gpio_set_mode_bits(gpio, pin_num, GPIO_MODER_INPUT, false);
        break;
    case GpioModeAnalog:
        tavo_hal_gpio_set_mode_bits(gpio, pin_num, GPIO_MODER_ANALOG, false);
        break;
    case GpioModeOutputPushPull:
    case GpioModeOutputOpenDrain:
        tavo_hal_gpio_set_mode_bits(gpio, pin_num, GPIO_MODER_OUTPUT, mode == GpioModeOutputOpenDrain);
        break;
    case GpioModeAltFunctionPushPull:
    case GpioModeAltFunctionOpenDrain:
        tavo_hal_gpio_set_mode_bits(gpio, pin_num, GPIO_MODER_ALTERNATE, mode == GpioModeAltFunctionOpenDrain);
        break;
    default:
        tavo_check(mode <= GpioModeEventRiseFall);
        tavo_hal_gpio_set_mode_bits(gpio, pin_num, GPIO_MODER_INPUT, false);
        tavo_hal_gpio_set_exti(port_index, pin_num, mode);
        break;
    }
}

void tavo_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed) {
    // No function number can be given here, so alternate function modes have to go through
    // tavo_hal_gpio_init_ex.
    tavo_check(mode != GpioModeAltFunctionPushPull && mode != GpioModeAltFunctionOpenDrain);
    tavo_hal_gpio_init_ex(gpio, mode, pull, speed, GpioAltFnUnused);
}

void tavo_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode) {
    tavo_hal_gpio_init(gpio, mode, GpioPullNo, GpioSpeedLow);
}

uint8_t tavo_hal_gpio_get_pin_num(const GpioPin* gpio) {
    tavo_check(gpio && gpio->pin);
    // Counting trailing zeros is undefined for 0, hence the check above; 0x0400 gives 10.
    return static_cast<uint8_t>(__builtin_ctz(gpio->pin));
}

void tavo_hal_gpio_add_int_callback(const GpioPin* gpio, GpioExtiCallback callback, void* context) {
    tavo_check(gpio && callback);
    const uint8_t pin_num = tavo_hal_gpio_get_pin_num(gpio);
    TavoCriticalGuard guard;
    TavoHalGpioExtiSlot& slot = tavo_hal_gpio_exti_slots[pin_num];
    // A filled slot is never overwritten, not even for a pin of another port with the same number;
    // the old callback has to be removed first.
    tavo_check(slot.callback == nullptr);
    slot.callback = callback;
    slot.context = context;
    // Unmasked last, so that the interrupt finds the slot complete.
    SET_BIT(EXTI->IMR1, gpio->pin);
}

void tavo_hal_gpio_enable_int_callback(const GpioPin* gpio) {
    tavo_check(gpio);
    TavoCriticalGuard guard;
    SET_BIT(EXTI->IMR1, gpio->pin);
}

// Masks the line and drops edges already pending, so they do not fire on the next enable. The slot
// keeps its callback, so enabling again needs no new registration.
void tavo_hal_gpio_disable_int_callback(const GpioPin* gpio) {
    tavo_check(gpio);
    TavoCriticalGuard guard;
    CLEAR_BIT(EXTI->IMR1, gpio->pin);
    EXTI->RPR1 = gpio->pin;
    EXTI->FPR1 = gpio->pin;
}

void tavo_hal_gpio_remove_int_callback(const GpioPin* gpio) {
    tavo_check(gpio);
    const uint8_t pin_num = tavo_hal_gpio_get_pin_num(gpio);
    TavoCriticalGuard guard;
    CLEAR_BIT(EXTI->IMR1, gpio->pin);
    EXTI->RPR1 = gpio->pin;
    EXTI->FPR1 = gpio->pin;
    // Emptied only after the line is masked; a new callback can then be added for this pin number.
    tavo_hal_gpio_exti_slots[pin_num] = TavoHalGpioExtiSlot{};
}
