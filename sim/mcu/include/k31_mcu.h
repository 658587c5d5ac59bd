// Registers of the k31's microcontroller (an STM32U5-class Cortex-M33) as the hardware layer
// uses them, with the reference manual's names. Each peripheral instance (RCC, FLASH, ...)
// resolves to the register block of its model in sim/mcu: a register is a sim::Reg, so every
// access is a preemption point that costs bus time, and the model's hooks see the accesses
// where a write acts or a bit reflects state. Registers holding memory addresses are
// pointer-wide. Fixed memory (backup SRAM, OTP, unique id, flash) is reached through
// k31_memory(), never through casts of device addresses.
#pragma once

#include "sim/cpu.h"
#include "sim/cpu_model.hpp"

#include <stddef.h>
#include <stdint.h>

using Reg32 = sim::Reg<uint32_t>;
using Reg8 = sim::Reg<uint8_t>;
using RegPtr = sim::Reg<uintptr_t>;

#define SET_BIT(REG, BIT) ((REG) |= (BIT))
#define CLEAR_BIT(REG, BIT) ((REG) &= ~(BIT))
#define READ_BIT(REG, BIT) ((REG).read() & (BIT))
#define WRITE_REG(REG, VAL) ((REG) = (VAL))
#define READ_REG(REG) ((REG).read())
#define MODIFY_REG(REG, CLEARMASK, SETMASK) ((REG) = (((REG).read() & ~(CLEARMASK)) | (SETMASK)))

// ---------------------------------------------------------------- core intrinsics

// Barriers order the host compiler's accesses; the simulated core has one bus.
static inline void __DMB(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
static inline void __DSB(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
static inline void __ISB(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
static inline void __disable_irq(void) { sim_cpu_set_primask(true); }
static inline void __enable_irq(void) { sim_cpu_set_primask(false); }
static inline uint32_t __get_PRIMASK(void) { return sim_cpu_primask() ? 1u : 0u; }
static inline void __set_BASEPRI(uint32_t value) { sim_cpu_set_basepri(value >> 4); }
static inline uint32_t __get_BASEPRI(void) { return sim_cpu_basepri() << 4; }
static inline uint32_t __get_IPSR(void) { return sim_cpu_ipsr(); }
static inline void __WFI(void) { sim_cpu_wfi(); }
static inline void __NOP(void) { sim_cpu_preempt(); }

// ---------------------------------------------------------------- interrupt numbers

typedef enum {
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SecureFault_IRQn = -9,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
    TAMP_IRQn = 4,
    RCC_IRQn = 9,
    GPDMA1_Channel0_IRQn = 29,
    USART1_IRQn = 61,
    USART2_IRQn = 62,
    USART3_IRQn = 63,
    UART4_IRQn = 64,
    UART5_IRQn = 65,
    LPUART1_IRQn = 66,
    LPTIM1_IRQn = 67,
    LPTIM2_IRQn = 68,
    OTG_HS_IRQn = 73,
    SDMMC1_IRQn = 78,
    GPDMA1_Channel8_IRQn = 80,
    FPU_IRQn = 95,
    LPTIM3_IRQn = 98,
    UCPD1_IRQn = 106,
    LPTIM4_IRQn = 110,
    LPDMA1_Channel0_IRQn = 114,
    DMA2D_IRQn = 118,
    USART6_IRQn = 126,
} IRQn_Type;

#define __NVIC_PRIO_BITS 4u

// ---------------------------------------------------------------- system control block

struct SCB_Type {
    Reg32 CPUID;
    Reg32 ICSR;
    Reg32 VTOR;
    Reg32 AIRCR;   // hook: key, SYSRESETREQ resets the board
    Reg32 SCR;
    Reg32 CCR;
    Reg8 SHPR[12]; // hook: SysTick's level goes to the core
    Reg32 SHCSR;   // read by the host fault path: which fault handlers are enabled
    Reg32 CFSR;    // hook: write one to clear
    Reg32 HFSR;    // hook: write one to clear
    Reg32 DFSR;
    Reg32 MMFAR;
    Reg32 BFAR;
    Reg32 AFSR;
    Reg32 CPACR;
};

#define SCB_AIRCR_VECTKEY_Pos 16u
#define SCB_AIRCR_VECTKEY_Msk (0xFFFFu << SCB_AIRCR_VECTKEY_Pos)
#define SCB_AIRCR_PRIGROUP_Pos 8u
#define SCB_AIRCR_PRIGROUP_Msk (7u << SCB_AIRCR_PRIGROUP_Pos)
#define SCB_AIRCR_SYSRESETREQ_Msk (1u << 2)

#define SCB_SHCSR_MEMFAULTENA_Msk (1u << 16)
#define SCB_SHCSR_BUSFAULTENA_Msk (1u << 17)
#define SCB_SHCSR_USGFAULTENA_Msk (1u << 18)
#define SCB_SHCSR_SECUREFAULTENA_Msk (1u << 19)

// CFSR: memory management (bits 0-7), bus (8-15) and usage (16-31) fault status.
#define SCB_CFSR_IACCVIOL_Msk (1u << 0)
#define SCB_CFSR_DACCVIOL_Msk (1u << 1)
#define SCB_CFSR_MUNSTKERR_Msk (1u << 3)
#define SCB_CFSR_MSTKERR_Msk (1u << 4)
#define SCB_CFSR_MLSPERR_Msk (1u << 5)
#define SCB_CFSR_MMARVALID_Msk (1u << 7)
#define SCB_CFSR_IBUSERR_Msk (1u << 8)
#define SCB_CFSR_PRECISERR_Msk (1u << 9)
#define SCB_CFSR_IMPRECISERR_Msk (1u << 10)
#define SCB_CFSR_UNSTKERR_Msk (1u << 11)
#define SCB_CFSR_STKERR_Msk (1u << 12)
#define SCB_CFSR_LSPERR_Msk (1u << 13)
#define SCB_CFSR_BFARVALID_Msk (1u << 15)
#define SCB_CFSR_UNDEFINSTR_Msk (1u << 16)
#define SCB_CFSR_INVSTATE_Msk (1u << 17)
#define SCB_CFSR_INVPC_Msk (1u << 18)
#define SCB_CFSR_NOCP_Msk (1u << 19)
#define SCB_CFSR_STKOF_Msk (1u << 20)
#define SCB_CFSR_UNALIGNED_Msk (1u << 24)
#define SCB_CFSR_DIVBYZERO_Msk (1u << 25)

#define SCB_HFSR_VECTTBL_Msk (1u << 1)
#define SCB_HFSR_FORCED_Msk (1u << 30)

#define SCB_CCR_DIV_0_TRP_Msk (1u << 4)

// ---------------------------------------------------------------- NVIC

struct NVIC_Type {
    Reg32 ISER[16]; // hooks: the core's interrupt controller
    Reg32 ICER[16];
    Reg32 ISPR[16];
    Reg32 ICPR[16];
    Reg32 IABR[16];
    Reg8 IPR[SIM_IRQ_COUNT]; // level << 4
    Reg32 STIR;
};

// ---------------------------------------------------------------- SysTick, DWT, debug

struct SysTick_Type {
    Reg32 CTRL; // hooks: the core's SysTick
    Reg32 LOAD;
    Reg32 VAL;
    Reg32 CALIB;
};

#define SysTick_CTRL_ENABLE_Msk (1u << 0)
#define SysTick_CTRL_TICKINT_Msk (1u << 1)
#define SysTick_CTRL_CLKSOURCE_Msk (1u << 2)
#define SysTick_CTRL_COUNTFLAG_Msk (1u << 16)

struct DWT_Type {
    Reg32 CTRL;   // hook: CYCCNTENA (with DEMCR TRCENA) lets the cycle counter count
    Reg32 CYCCNT; // hooks: the core's cycle counter
};

#define DWT_CTRL_CYCCNTENA_Msk (1u << 0)

struct DCB_Type {
    Reg32 DHCSR;
    Reg32 DCRSR;
    Reg32 DCRDR;
    Reg32 DEMCR;
};

#define DCB_DEMCR_MON_EN_Msk (1u << 16)
#define DCB_DEMCR_TRCENA_Msk (1u << 24)

// ---------------------------------------------------------------- MPU (recorded, not enforced)

struct MPU_Type {
    Reg32 TYPE;
    Reg32 CTRL;
    Reg32 RNR;
    Reg32 RBAR; // hooks: the region RNR selects
    Reg32 RLAR;
    Reg32 MAIR0;
    Reg32 MAIR1;
};

#define MPU_CTRL_ENABLE_Msk (1u << 0)
#define MPU_CTRL_HFNMIENA_Msk (1u << 1)
#define MPU_CTRL_PRIVDEFENA_Msk (1u << 2)
#define MPU_RBAR_BASE_Msk 0xFFFFFFE0u
#define MPU_RBAR_SH_Pos 3u
#define MPU_RBAR_AP_Pos 1u
#define MPU_RBAR_XN_Msk (1u << 0)
#define MPU_RLAR_LIMIT_Msk 0xFFFFFFE0u
#define MPU_RLAR_AttrIndx_Pos 1u
#define MPU_RLAR_EN_Msk (1u << 0)

// ---------------------------------------------------------------- RCC

struct RCC_TypeDef {
    Reg32 CR;       // hooks: oscillators and PLLs start, ready flags follow
    Reg32 ICSCR1;
    Reg32 ICSCR2;
    Reg32 ICSCR3;
    Reg32 CRRCR;
    Reg32 CFGR1;    // hook: system clock switch, SWS follows
    Reg32 CFGR2;    // hook: AHB prescaler sets the core clock
    Reg32 CFGR3;
    Reg32 PLL1CFGR;
    Reg32 PLL2CFGR;
    Reg32 PLL3CFGR;
    Reg32 PLL1DIVR;
    Reg32 PLL1FRACR;
    Reg32 PLL2DIVR;
    Reg32 PLL2FRACR;
    Reg32 PLL3DIVR;
    Reg32 PLL3FRACR;
    Reg32 CIER;
    Reg32 CIFR;     // clock-security flags
    Reg32 CICR;     // hook: clears CIFR
    Reg32 AHB1RSTR; // hooks on the reset registers: models hear their reset
    Reg32 AHB2RSTR1;
    Reg32 AHB2RSTR2;
    Reg32 AHB3RSTR;
    Reg32 APB1RSTR1;
    Reg32 APB1RSTR2;
    Reg32 APB2RSTR;
    Reg32 APB3RSTR;
    Reg32 AHB1ENR;
    Reg32 AHB2ENR1;
    Reg32 AHB2ENR2;
    Reg32 AHB3ENR;
    Reg32 APB1ENR1;
    Reg32 APB1ENR2;
    Reg32 APB2ENR;
    Reg32 APB3ENR;
    Reg32 CCIPR1;
    Reg32 CCIPR2;
    Reg32 CCIPR3;
    Reg32 BDCR;     // hooks: LSE start, clock security; needs backup-domain access
    Reg32 CSR;
};

#define RCC_CR_MSISON (1u << 0)
#define RCC_CR_MSIKERON (1u << 1)
#define RCC_CR_MSISRDY (1u << 2)
#define RCC_CR_MSIKON (1u << 4)
#define RCC_CR_MSIKRDY (1u << 5)
#define RCC_CR_HSION (1u << 8)
#define RCC_CR_HSIKERON (1u << 9)
#define RCC_CR_HSIRDY (1u << 10)
#define RCC_CR_HSI48ON (1u << 12)
#define RCC_CR_HSI48RDY (1u << 13)
#define RCC_CR_HSEON (1u << 16)
#define RCC_CR_HSERDY (1u << 17)
#define RCC_CR_HSEBYP (1u << 18)
#define RCC_CR_CSSON (1u << 19)
#define RCC_CR_PLL1ON (1u << 24)
#define RCC_CR_PLL1RDY (1u << 25)
#define RCC_CR_PLL2ON (1u << 26)
#define RCC_CR_PLL2RDY (1u << 27)
#define RCC_CR_PLL3ON (1u << 28)
#define RCC_CR_PLL3RDY (1u << 29)

#define RCC_ICSCR1_MSIRGSEL (1u << 23)
#define RCC_ICSCR1_MSIKRANGE_Pos 24u
#define RCC_ICSCR1_MSIKRANGE (0xFu << RCC_ICSCR1_MSIKRANGE_Pos)
#define RCC_ICSCR1_MSISRANGE_Pos 28u
#define RCC_ICSCR1_MSISRANGE (0xFu << RCC_ICSCR1_MSISRANGE_Pos)
#define RCC_ICSCR2_MSITRIM0_Pos 15u
#define RCC_ICSCR2_MSITRIM0 (0x1Fu << RCC_ICSCR2_MSITRIM0_Pos)

#define RCC_CFGR1_SW_Pos 0u
#define RCC_CFGR1_SW (3u << RCC_CFGR1_SW_Pos)
#define RCC_CFGR1_SW_MSIS 0u
#define RCC_CFGR1_SW_HSI16 1u
#define RCC_CFGR1_SW_HSE 2u
#define RCC_CFGR1_SW_PLL1 3u
#define RCC_CFGR1_SWS_Pos 2u
#define RCC_CFGR1_SWS (3u << RCC_CFGR1_SWS_Pos)

#define RCC_CFGR2_HPRE_Pos 0u
#define RCC_CFGR2_HPRE (0xFu << RCC_CFGR2_HPRE_Pos)
#define RCC_CFGR2_HPRE_DIV1 0u
#define RCC_CFGR2_HPRE_DIV2 8u
#define RCC_CFGR2_PPRE1_Pos 4u
#define RCC_CFGR2_PPRE1 (7u << RCC_CFGR2_PPRE1_Pos)
#define RCC_CFGR2_PPRE2_Pos 8u
#define RCC_CFGR2_PPRE2 (7u << RCC_CFGR2_PPRE2_Pos)
#define RCC_CFGR3_PPRE3_Pos 4u
#define RCC_CFGR3_PPRE3 (7u << RCC_CFGR3_PPRE3_Pos)

#define RCC_PLL1CFGR_PLL1SRC_Pos 0u
#define RCC_PLL1CFGR_PLL1SRC (3u << RCC_PLL1CFGR_PLL1SRC_Pos)
#define RCC_PLL1CFGR_PLL1SRC_MSIS 1u
#define RCC_PLL1CFGR_PLL1SRC_HSI16 2u
#define RCC_PLL1CFGR_PLL1SRC_HSE 3u
#define RCC_PLL1CFGR_PLL1RGE_Pos 2u
#define RCC_PLL1CFGR_PLL1RGE (3u << RCC_PLL1CFGR_PLL1RGE_Pos)
#define RCC_PLL1CFGR_PLL1RGE_8_16MHZ 3u
#define RCC_PLL1CFGR_PLL1FRACEN (1u << 4)
#define RCC_PLL1CFGR_PLL1M_Pos 8u
#define RCC_PLL1CFGR_PLL1M (0xFu << RCC_PLL1CFGR_PLL1M_Pos)
#define RCC_PLL1CFGR_PLL1MBOOST_Pos 12u
#define RCC_PLL1CFGR_PLL1MBOOST (0xFu << RCC_PLL1CFGR_PLL1MBOOST_Pos)
#define RCC_PLL1CFGR_PLL1PEN (1u << 16)
#define RCC_PLL1CFGR_PLL1QEN (1u << 17)
#define RCC_PLL1CFGR_PLL1REN (1u << 18)

#define RCC_PLL1DIVR_PLL1N_Pos 0u
#define RCC_PLL1DIVR_PLL1N (0x1FFu << RCC_PLL1DIVR_PLL1N_Pos)
#define RCC_PLL1DIVR_PLL1P_Pos 9u
#define RCC_PLL1DIVR_PLL1P (0x7Fu << RCC_PLL1DIVR_PLL1P_Pos)
#define RCC_PLL1DIVR_PLL1Q_Pos 16u
#define RCC_PLL1DIVR_PLL1Q (0x7Fu << RCC_PLL1DIVR_PLL1Q_Pos)
#define RCC_PLL1DIVR_PLL1R_Pos 24u
#define RCC_PLL1DIVR_PLL1R (0x7Fu << RCC_PLL1DIVR_PLL1R_Pos)

#define RCC_CIFR_HSECSSF (1u << 10)
#define RCC_CICR_HSECSSC (1u << 10)

#define RCC_CCIPR1_ICLKSEL_Pos 26u
#define RCC_CCIPR1_ICLKSEL (3u << RCC_CCIPR1_ICLKSEL_Pos)
#define RCC_CCIPR2_SAI1SEL_Pos 5u
#define RCC_CCIPR2_SAI1SEL (7u << RCC_CCIPR2_SAI1SEL_Pos)
#define RCC_CCIPR2_SAI1SEL_PLL1P 2u
#define RCC_CCIPR2_SDMMCSEL (1u << 14)

#define RCC_BDCR_LSEON (1u << 0)
#define RCC_BDCR_LSERDY (1u << 1)
#define RCC_BDCR_LSEBYP (1u << 2)
#define RCC_BDCR_LSEDRV_Pos 3u
#define RCC_BDCR_LSEDRV (3u << RCC_BDCR_LSEDRV_Pos)
#define RCC_BDCR_LSECSSON (1u << 5)
#define RCC_BDCR_LSECSSD (1u << 6)
#define RCC_BDCR_LSESYSEN (1u << 7)
#define RCC_BDCR_LSESYSRDY (1u << 11)

// Bus enable bits the hardware layer names directly.
#define RCC_AHB1ENR_GPDMA1EN (1u << 0)
#define RCC_AHB1ENR_FLASHEN (1u << 8)
#define RCC_AHB1ENR_BKPSRAMEN (1u << 28)
#define RCC_AHB3ENR_PWREN (1u << 2)
#define RCC_AHB3ENR_LPDMA1EN (1u << 9)
#define RCC_APB3ENR_SYSCFGEN (1u << 1)

// ---------------------------------------------------------------- FLASH

struct FLASH_TypeDef {
    Reg32 ACR;
    Reg32 NSKEYR;  // hook: unlock sequence
    Reg32 SECKEYR;
    Reg32 OPTKEYR; // hook: option-byte unlock sequence
    Reg32 PDKEY1R;
    Reg32 PDKEY2R;
    Reg32 NSSR;    // hooks: busy flags, write one to clear
    Reg32 SECSR;
    Reg32 NSCR;    // hooks: LOCK, OPTLOCK, OPTSTRT, OBL_LAUNCH
    Reg32 SECCR;
    Reg32 ECCR;
    Reg32 OPSR;
    Reg32 OPTR;    // hook: writable only with the option bytes unlocked
};

#define FLASH_ACR_LATENCY_Pos 0u
#define FLASH_ACR_LATENCY (0xFu << FLASH_ACR_LATENCY_Pos)
#define FLASH_ACR_LATENCY_4WS 4u
#define FLASH_ACR_PRFTEN (1u << 8)

#define FLASH_KEY1 0x45670123u
#define FLASH_KEY2 0xCDEF89ABu
#define FLASH_OPTKEY1 0x08192A3Bu
#define FLASH_OPTKEY2 0x4C5D6E7Fu

#define FLASH_NSSR_EOP (1u << 0)
#define FLASH_NSSR_OPERR (1u << 1)
#define FLASH_NSSR_PROGERR (1u << 3)
#define FLASH_NSSR_WRPERR (1u << 4)
#define FLASH_NSSR_PGAERR (1u << 5)
#define FLASH_NSSR_SIZERR (1u << 6)
#define FLASH_NSSR_PGSERR (1u << 7)
#define FLASH_NSSR_OPTWERR (1u << 13)
#define FLASH_NSSR_BSY (1u << 16)
#define FLASH_NSSR_WDW (1u << 17)
#define FLASH_NSSR_ERRORS                                                                     \
    (FLASH_NSSR_OPERR | FLASH_NSSR_PROGERR | FLASH_NSSR_WRPERR | FLASH_NSSR_PGAERR |         \
     FLASH_NSSR_SIZERR | FLASH_NSSR_PGSERR | FLASH_NSSR_OPTWERR)

#define FLASH_NSCR_PG (1u << 0)
#define FLASH_NSCR_PER (1u << 1)
#define FLASH_NSCR_BWR (1u << 14)
#define FLASH_NSCR_STRT (1u << 16)
#define FLASH_NSCR_OPTSTRT (1u << 17)
#define FLASH_NSCR_EOPIE (1u << 24)
#define FLASH_NSCR_ERRIE (1u << 25)
#define FLASH_NSCR_OBL_LAUNCH (1u << 27)
#define FLASH_NSCR_OPTLOCK (1u << 30)
#define FLASH_NSCR_LOCK (1u << 31)

#define FLASH_OPTR_PA15_PUPEN (1u << 28)

// ---------------------------------------------------------------- PWR

struct PWR_TypeDef {
    Reg32 CR1;
    Reg32 CR2;
    Reg32 CR3;
    Reg32 VOSR;  // hooks: voltage scaling and booster with their ready flags
    Reg32 SVMCR;
    Reg32 WUCR1;
    Reg32 WUCR2;
    Reg32 WUCR3;
    Reg32 BDCR1;
    Reg32 BDCR2;
    Reg32 DBPR;  // hook: backup-domain write access
    Reg32 UCPDR;
    Reg32 SECCFGR;
    Reg32 PRIVCFGR;
    Reg32 SR;
    Reg32 SVMSR;
    Reg32 BDSR;
    Reg32 WUSR;
    Reg32 WUSCR;
    Reg32 APCR;
    Reg32 PUCR[10]; // ports A..J pull-ups in standby
    Reg32 PDCR[10]; // ports A..J pull-downs in standby
};

#define PWR_VOSR_BOOSTRDY (1u << 14)
#define PWR_VOSR_VOSRDY (1u << 15)
#define PWR_VOSR_VOS_Pos 16u
#define PWR_VOSR_VOS (3u << PWR_VOSR_VOS_Pos)
#define PWR_VOSR_VOS_RANGE1 3u
#define PWR_VOSR_BOOSTEN (1u << 18)
#define PWR_VOSR_USBPWREN (1u << 19)
#define PWR_VOSR_USBBOOSTEN (1u << 20)
#define PWR_SVMCR_USV (1u << 28)
#define PWR_SVMCR_IO2SV (1u << 29)
#define PWR_DBPR_DBP (1u << 0)
#define PWR_UCPDR_UCPD_DBDIS (1u << 0)

// ---------------------------------------------------------------- DBGMCU, ICACHE, SYSCFG

struct DBGMCU_TypeDef {
    Reg32 IDCODE;
    Reg32 CR;
    Reg32 APB1FZR1;
    Reg32 APB1FZR2;
    Reg32 APB2FZR;
    Reg32 APB3FZR;
    Reg32 AHB1FZR;
    Reg32 AHB3FZR;
};

#define DBGMCU_CR_DBG_STOP (1u << 1)
#define DBGMCU_CR_DBG_STANDBY (1u << 2)

struct ICACHE_TypeDef {
    Reg32 CR; // hook: invalidation completes at once
    Reg32 SR;
    Reg32 IER;
    Reg32 FCR; // hook: clears SR flags
};

#define ICACHE_CR_EN (1u << 0)
#define ICACHE_CR_CACHEINV (1u << 1)
#define ICACHE_CR_WAYSEL (1u << 2)
#define ICACHE_SR_BUSYF (1u << 0)
#define ICACHE_SR_BSYENDF (1u << 1)
#define ICACHE_FCR_CBSYENDF (1u << 1)

struct SYSCFG_TypeDef {
    Reg32 SECCFGR;
    Reg32 CFGR1;
    Reg32 FPUIMR;
    Reg32 CNSLCKR;
    Reg32 CSLCKR;
    Reg32 CFGR2;
    Reg32 MESR;
    Reg32 CCCSR;
    Reg32 CCVR;
    Reg32 CCCR;
    Reg32 RSSCMDR;
    Reg32 OTGHSPHYCR;
    Reg32 OTGHSPHYTUNER2;
};

#define SYSCFG_FPUIMR_FPU_IE_Pos 0u
#define SYSCFG_FPUIMR_FPU_IE (0x3Fu << SYSCFG_FPUIMR_FPU_IE_Pos)

// ---------------------------------------------------------------- GPDMA1

struct DMA_TypeDef {
    Reg32 SECCFGR;
    Reg32 PRIVCFGR;
    Reg32 RCFGLOCKR;
    Reg32 MISR; // hook: which channels have an interrupt flag raised
    Reg32 SMISR;
};

// A channel. Linked-list items are arrays of pointer-wide words, one per register their CLLR
// update bits name, in the order CTR1, CTR2, CBR1, CSAR, CDAR, CTR3, CBR2, CLLR. CLLR is
// pointer-wide: the item's address in the low 48 bits, the update bits above (the manual's
// bits 16-31 moved up by 32), so an item may lie anywhere in the host's memory.
struct DMA_Channel_TypeDef {
    RegPtr CLBAR;
    Reg32 CFCR; // hook: write one to clear CSR flags
    Reg32 CSR;
    Reg32 CCR;  // hook: EN starts the channel, RESET resets it, SUSP suspends
    Reg32 CTR1;
    Reg32 CTR2;
    Reg32 CBR1; // hook: counts down while the channel runs
    RegPtr CSAR;
    RegPtr CDAR;
    Reg32 CTR3;
    Reg32 CBR2;
    RegPtr CLLR;
};

#define DMA_CSR_IDLEF (1u << 0)
#define DMA_CSR_TCF (1u << 8)
#define DMA_CSR_HTF (1u << 9)
#define DMA_CSR_DTEF (1u << 10)
#define DMA_CSR_ULEF (1u << 11)
#define DMA_CSR_USEF (1u << 12)
#define DMA_CSR_SUSPF (1u << 13)
#define DMA_CSR_TOF (1u << 14)
#define DMA_CFCR_TCF DMA_CSR_TCF
#define DMA_CFCR_HTF DMA_CSR_HTF
#define DMA_CFCR_DTEF DMA_CSR_DTEF
#define DMA_CFCR_ULEF DMA_CSR_ULEF
#define DMA_CFCR_USEF DMA_CSR_USEF
#define DMA_CFCR_SUSPF DMA_CSR_SUSPF
#define DMA_CFCR_TOF DMA_CSR_TOF

#define DMA_CCR_EN (1u << 0)
#define DMA_CCR_RESET (1u << 1)
#define DMA_CCR_SUSP (1u << 2)
#define DMA_CCR_TCIE (1u << 8)
#define DMA_CCR_HTIE (1u << 9)
#define DMA_CCR_DTEIE (1u << 10)
#define DMA_CCR_ULEIE (1u << 11)
#define DMA_CCR_USEIE (1u << 12)
#define DMA_CCR_SUSPIE (1u << 13)
#define DMA_CCR_TOIE (1u << 14)
#define DMA_CCR_LSM (1u << 16)
#define DMA_CCR_LAP (1u << 17)
#define DMA_CCR_PRIO_Pos 22u
#define DMA_CCR_PRIO (3u << DMA_CCR_PRIO_Pos)

#define DMA_CTR1_SDW_LOG2_Pos 0u
#define DMA_CTR1_SDW_LOG2 (3u << DMA_CTR1_SDW_LOG2_Pos)
#define DMA_CTR1_SINC (1u << 3)
#define DMA_CTR1_SBL_1_Pos 4u
#define DMA_CTR1_SBL_1 (0x3Fu << DMA_CTR1_SBL_1_Pos)
#define DMA_CTR1_SAP (1u << 14)
#define DMA_CTR1_DDW_LOG2_Pos 16u
#define DMA_CTR1_DDW_LOG2 (3u << DMA_CTR1_DDW_LOG2_Pos)
#define DMA_CTR1_DINC (1u << 19)
#define DMA_CTR1_DBL_1_Pos 20u
#define DMA_CTR1_DBL_1 (0x3Fu << DMA_CTR1_DBL_1_Pos)
#define DMA_CTR1_DAP (1u << 30)

#define DMA_CTR2_REQSEL_Pos 0u
#define DMA_CTR2_REQSEL (0x7Fu << DMA_CTR2_REQSEL_Pos)
#define DMA_CTR2_SWREQ (1u << 9)
#define DMA_CTR2_DREQ (1u << 10)
#define DMA_CTR2_BREQ (1u << 11)
#define DMA_CTR2_TRIGM_Pos 14u
#define DMA_CTR2_TRIGM (3u << DMA_CTR2_TRIGM_Pos)
#define DMA_CTR2_TRIGSEL_Pos 16u
#define DMA_CTR2_TRIGSEL (0x3Fu << DMA_CTR2_TRIGSEL_Pos)
#define DMA_CTR2_TRIGPOL_Pos 24u
#define DMA_CTR2_TRIGPOL (3u << DMA_CTR2_TRIGPOL_Pos)
#define DMA_CTR2_TCEM_Pos 30u
#define DMA_CTR2_TCEM (3u << DMA_CTR2_TCEM_Pos)

#define DMA_CBR1_BNDT_Pos 0u
#define DMA_CBR1_BNDT (0xFFFFu << DMA_CBR1_BNDT_Pos)

#define DMA_CLLR_LA ((uintptr_t(1) << 48) - 1)
#define DMA_CLLR_ULL (uintptr_t(1) << 48)
#define DMA_CLLR_UB2 (uintptr_t(1) << 57)
#define DMA_CLLR_UT3 (uintptr_t(1) << 58)
#define DMA_CLLR_UDA (uintptr_t(1) << 59)
#define DMA_CLLR_USA (uintptr_t(1) << 60)
#define DMA_CLLR_UB1 (uintptr_t(1) << 61)
#define DMA_CLLR_UT2 (uintptr_t(1) << 62)
#define DMA_CLLR_UT1 (uintptr_t(1) << 63)

#define GPDMA1_CHANNEL_COUNT 16u

// ---------------------------------------------------------------- instances

SCB_Type* k31_scb(void);
NVIC_Type* k31_nvic(void);
SysTick_Type* k31_systick(void);
DWT_Type* k31_dwt(void);
DCB_Type* k31_dcb(void);
MPU_Type* k31_mpu(void);
RCC_TypeDef* k31_rcc(void);
FLASH_TypeDef* k31_flash(void);
PWR_TypeDef* k31_pwr(void);
DBGMCU_TypeDef* k31_dbgmcu(void);
ICACHE_TypeDef* k31_icache(void);
SYSCFG_TypeDef* k31_syscfg(void);
DMA_TypeDef* k31_gpdma1(void);
DMA_Channel_TypeDef* k31_gpdma1_channel(uint32_t channel);

#define SCB (k31_scb())
#define NVIC (k31_nvic())
#define SysTick (k31_systick())
#define DWT (k31_dwt())
#define DCB (k31_dcb())
#define CoreDebug DCB
#define MPU (k31_mpu())
#define RCC (k31_rcc())
#define FLASH (k31_flash())
#define PWR (k31_pwr())
#define DBGMCU (k31_dbgmcu())
#define ICACHE (k31_icache())
#define SYSCFG (k31_syscfg())
#define GPDMA1 (k31_gpdma1())
#define GPDMA1_Channel0 (k31_gpdma1_channel(0))

// ---------------------------------------------------------------- vectors and branches

// Binds the vector of a Cortex-M exception number: 2-12 the system exceptions the core model
// raises itself (NMI, faults, debug monitor), 15 SysTick, 16 and above device interrupts.
void k31_set_vector(uint32_t exception_number, void (*handler)(void));
// Host faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) of firmware threads become the core's fault
// exceptions from now on.
void k31_catch_faults(void);
// The core branches into the image at `address`: the system ROM's bootloader and a stage in
// SRAM end the simulated device (exit statuses 4 and 5; a stage's vector table must give a
// stack pointer in SRAM and a Thumb entry inside the image, else the core faults), the start
// of flash starts this firmware anew. Returns for an address with nothing to run.
void k31_branch(uint32_t address);

// ---------------------------------------------------------------- fixed memory

#define FLASH_BASE 0x08000000u
#define FLASH_SIZE 0x00400000u
#define SYSTEM_ROM_BASE 0x0BF90000u
// The last page of main flash holds device secrets (the firmware image lies below it).
#define FLASH_KEY_PAGE_BASE 0x083FE000u
#define FLASH_KEY_PAGE_SIZE 0x2000u
#define OTP_BASE 0x0BFA0000u
#define OTP_SIZE 0x200u
#define UID_BASE 0x0BFA0700u
#define SRAM1_BASE 0x20000000u
// SRAM1 to SRAM5, contiguous.
#define SRAM_SIZE 0x00270000u
#define BKPSRAM_BASE 0x40036400u
#define BKPSRAM_SIZE 0x800u

// The host bytes behind [address, address + size) of the flash, the OTP area, the unique id,
// the backup SRAM or the SRAM (where a stage is placed before the jump into it; the image the
// jump finds is what was handed out from SRAM1_BASE on). Flash, OTP and id are read-only; the backup SRAM is writable while the
// backup domain's write protection is off. An address outside them halts the board.
void* k31_memory(uint32_t address, size_t size);
// A store into the flash or OTP address space: with the flash controller's programming bit set
// this is how words reach the array.
void k31_flash_store(uint32_t address, uint32_t value);
// The device address that stands for a host RAM pointer in registers holding 32-bit addresses
// (the MPU's regions): the pointer's low bits inside the SRAM window, so that it can never look
// like the guarded first megabyte.
inline uint32_t k31_ram_address(const void* host) {
    return SRAM1_BASE | static_cast<uint32_t>(reinterpret_cast<uintptr_t>(host) & 0x0FFFFFFFu);
}

#include "k31_sdmmc.h"
#include "k31_usart.h"
#include "k31_gpio.h"
#include "k31_i2c.h"
#include "k31_spi.h"
#include "k31_usb.h"
#include "k31_ucpd.h"
