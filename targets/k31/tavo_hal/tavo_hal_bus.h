/*
 * Names the peripherals whose clock and reset can be switched and declares the calls that do it.
 * The early init puts the APB groups into reset; after that a driver enables its peripheral before
 * touching its registers, may reset it while it runs, and disables it at the end.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* One peripheral's clock-enable and reset bit. The range of an identifier selects its register
 * pair; the *_GRP rows stand for their whole group. */
typedef enum {
    /* Each group row must stay first in its range, since the register lookup compares against
       these rows. A new identifier needs its mask at the same position in the table of
       tavo_hal_bus.cpp; a forgotten one shifts the masks of all later entries. */
    TavoHalBusAHB1_GRP1,
    TavoHalBusGPDMA1, TavoHalBusCORDIC, TavoHalBusFMAC, TavoHalBusMDF1, TavoHalBusFLASH,
    TavoHalBusCRC, TavoHalBusTSC, TavoHalBusRAMCFG, TavoHalBusDMA2D, TavoHalBusGTZC1,
    TavoHalBusBKPSRAM, TavoHalBusICACHE1, TavoHalBusDCACHE1, TavoHalBusSRAM1,

    TavoHalBusAHB2_GRP1,
    TavoHalBusGPIOA, TavoHalBusGPIOB, TavoHalBusGPIOC, TavoHalBusGPIOD, TavoHalBusGPIOE,
    TavoHalBusGPIOF, TavoHalBusGPIOG, TavoHalBusGPIOH, TavoHalBusGPIOI, TavoHalBusGPIOJ,
    /* TavoHalBusOTG_HS and TavoHalBusUSBHS share one bit, so switching either of them switches
       both. */
    TavoHalBusADC12, TavoHalBusDCMI_PSSI, TavoHalBusOTG_HS, TavoHalBusUSBHS, TavoHalBusUSBPHY,
    TavoHalBusRNG, TavoHalBusPKA, TavoHalBusOCTOSPIM, TavoHalBusOTFDEC1, TavoHalBusSDMMC1,
    TavoHalBusSDMMC2, TavoHalBusSRAM2, TavoHalBusSRAM3,

    TavoHalBusAHB3_GRP1,
    TavoHalBusLPGPIO1, TavoHalBusPWR, TavoHalBusADC4, TavoHalBusDAC1, TavoHalBusLPDMA1,
    TavoHalBusADF1, TavoHalBusGTZC2, TavoHalBusSRAM4,

    TavoHalBusAHB2_GRP2,
    TavoHalBusFSMC, TavoHalBusOCTOSPI1, TavoHalBusOCTOSPI2, TavoHalBusHSPI1, TavoHalBusSRAM5,

    TavoHalBusAPB1_GRP1,
    TavoHalBusTIM2, TavoHalBusTIM3, TavoHalBusTIM4, TavoHalBusTIM5, TavoHalBusTIM6,
    TavoHalBusTIM7, TavoHalBusWWDG, TavoHalBusSPI2, TavoHalBusUSART2, TavoHalBusUSART3,
    TavoHalBusUART4, TavoHalBusUART5, TavoHalBusI2C1, TavoHalBusI2C2, TavoHalBusCRS,
    TavoHalBusUSART6,

    TavoHalBusAPB1_GRP2,
    TavoHalBusI2C4, TavoHalBusLPTIM2, TavoHalBusFDCAN1, TavoHalBusUCPD1, TavoHalBusI2C5,
    TavoHalBusI2C6,

    TavoHalBusAPB2_GRP1,
    TavoHalBusTIM1, TavoHalBusSPI1, TavoHalBusTIM8, TavoHalBusUSART1, TavoHalBusTIM15,
    TavoHalBusTIM16, TavoHalBusTIM17, TavoHalBusSAI1, TavoHalBusSAI2,

    TavoHalBusAPB3_GRP1,
    TavoHalBusSYSCFG, TavoHalBusSPI3, TavoHalBusLPUART1, TavoHalBusI2C3, TavoHalBusLPTIM1,
    TavoHalBusLPTIM3, TavoHalBusLPTIM4, TavoHalBusOPAMP, TavoHalBusCOMP, TavoHalBusVREF,
    TavoHalBusRTCAPB,

    TavoHalBusMAX,
} TavoHalBus;

void tavo_hal_bus_init_early(void);
void tavo_hal_bus_deinit_early(void);
void tavo_hal_bus_enable(TavoHalBus bus);
void tavo_hal_bus_reset(TavoHalBus bus);
void tavo_hal_bus_disable(TavoHalBus bus);

#ifdef __cplusplus
}
#endif
