// Fault handlers: a report of the fault status words through the log's raw output, then the
// crash report.
#include "tavo_hal_interrupt.h"

#include <k31_mcu.h>

#include "tavo_crash.h"
#include "tavo_log.h"

namespace {

// Used only to pick the wording of a memory fault: a field at offset 0x10 of a null pointer faults
// at 0x10 and counts as NULL, while 0x100000 itself does not.
constexpr uint32_t tavo_hal_fault_null_limit = 0x100000U; // the MPU's guarded first megabyte

// Pairs one status bit with its line of text. Each text carries its own line end, so the printing
// loop adds nothing.
struct TavoHalFaultBit {
    uint32_t mask;
    const char* text;
};

// The order here is the order of printing. Keep to the memory fault bits, as all three tables are
// matched against the same CFSR word.
constexpr TavoHalFaultBit tavo_hal_fault_mem_bits[] = {
    {SCB_CFSR_MLSPERR_Msk, " - lazy stacking for exception entry\r\n"},
    {SCB_CFSR_MSTKERR_Msk, " - stacking for exception entry\r\n"},
    {SCB_CFSR_MUNSTKERR_Msk, " - unstacking for exception return\r\n"},
    {SCB_CFSR_DACCVIOL_Msk, " - data access violation\r\n"},
    {SCB_CFSR_IACCVIOL_Msk, " - instruction access violation\r\n"},
};

constexpr TavoHalFaultBit tavo_hal_fault_bus_bits[] = {
    {SCB_CFSR_LSPERR_Msk, " - lazy stacking for exception entry\r\n"},
    {SCB_CFSR_STKERR_Msk, " - stacking for exception entry\r\n"},
    {SCB_CFSR_UNSTKERR_Msk, " - unstacking for exception return\r\n"},
    {SCB_CFSR_IMPRECISERR_Msk, " - imprecise data access\r\n"},
    {SCB_CFSR_PRECISERR_Msk, " - precise data access\r\n"},
    {SCB_CFSR_IBUSERR_Msk, " - instruction\r\n"},
};

constexpr TavoHalFaultBit tavo_hal_fault_usage_bits[] = {
    {SCB_CFSR_DIVBYZERO_Msk, " - division by zero\r\n"},
    {SCB_CFSR_UNALIGNED_Msk, " - unaligned access\r\n"},
    {SCB_CFSR_STKOF_Msk, " - stack overflow\r\n"},
    {SCB_CFSR_NOCP_Msk, " - no coprocessor\r\n"},
    {SCB_CFSR_INVPC_Msk, " - invalid PC\r\n"},
    {SCB_CFSR_INVSTATE_Msk, " - invalid state\r\n"},
    {SCB_CFSR_UNDEFINSTR_Msk, " - undefined instruction\r\n"},
};

// The array's length is deduced from the table, so a table needs no end marker and can grow
// freely. Every set bit prints its line, since one fault can raise several.
template <size_t count>
void tavo_hal_fault_print_bits(uint32_t cfsr, const TavoHalFaultBit (&bits)[count]) {
    for(const TavoHalFaultBit& bit : bits) {
        if(cfsr & bit.mask) tavo_log_puts(bit.text);
    }
}

// Ends its line, so the verdict its callers may add stands on a line of its own.
void tavo_hal_fault_print_address(uint32_t address) {
    tavo_log_puts(" -- at 0x");
    tavo_log_puthex32(address);
    tavo_log_puts("\r\n");
}

} // namespace

void tavo_hal_interrupt_print_mem_fault(uint32_t cfsr, uint32_t mmfar) {
    tavo_log_puts("\r\n\033[0;31mMem fault:\r\n");
    tavo_hal_fault_print_bits(cfsr, tavo_hal_fault_mem_bits);
    // MMFAR holds this fault's address only while MMARVALID is set. Without the bit the value
    // could be stale, so neither address nor verdict is printed.
    if(cfsr & SCB_CFSR_MMARVALID_Msk) {
        tavo_hal_fault_print_address(mmfar);
        tavo_log_puts(mmfar < tavo_hal_fault_null_limit ? " -- NULL pointer dereference"
                                                        : " -- MPU fault, possibly stack overflow");
    }
    tavo_log_puts("\033[0m\r\n");
}

void tavo_hal_interrupt_print_bus_fault(uint32_t cfsr, uint32_t bfar) {
    tavo_log_puts("\r\n\033[0;31mBus fault:\r\n");
    tavo_hal_fault_print_bits(cfsr, tavo_hal_fault_bus_bits);
    if(cfsr & SCB_CFSR_BFARVALID_Msk) {
        tavo_hal_fault_print_address(bfar);
        // Only address 0 itself gets the NULL wording here: a bus fault at 0x10 prints the address
        // alone.
        if(bfar == 0) tavo_log_puts(" -- NULL pointer dereference");
    }
    tavo_log_puts("\033[0m\r\n");
}

// Takes no address, because usage faults have no fault address register.
void tavo_hal_interrupt_print_usage_fault(uint32_t cfsr) {
    tavo_log_puts("\r\n\033[0;31mUsage fault\r\n");
    tavo_hal_fault_print_bits(cfsr, tavo_hal_fault_usage_bits);
    tavo_log_puts("\033[0m");
}

// Prints no status words: the crash message is its whole report.
extern "C" void tavo_hal_interrupt_hard_fault(void) {
    tavo_crash("HardFault");
}

extern "C" void tavo_hal_interrupt_mem_fault(void) {
    // The registers are read here and passed as plain values, so the printing function touches no
    // hardware itself.
    tavo_hal_interrupt_print_mem_fault(SCB->CFSR.read(), SCB->MMFAR.read());
    tavo_crash("MemManage");
}

extern "C" void tavo_hal_interrupt_bus_fault(void) {
    tavo_hal_interrupt_print_bus_fault(SCB->CFSR.read(), SCB->BFAR.read());
    tavo_crash("BusFault");
}

extern "C" void tavo_hal_interrupt_usage_fault(void) {
    tavo_hal_interrupt_print_usage_fault(SCB->CFSR.read());
    tavo_crash("UsageFault");
}
