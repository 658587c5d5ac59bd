// The true random number generator RNG (the model is in sim/mcu/src/rng.cpp).
#pragma once

#include "k31_mcu.h"

struct RNG_TypeDef {
    Reg32 CR;    // hook: RNGEN starts the generator, CONDRST resets it
    Reg32 SR;    // DRDY while a word waits in DR; the health flags stay clear
    Reg32 DR;    // hook: a read takes the word, the next follows after a conditioning round
    Reg32 NSCR;
    Reg32 HTCR;
};

#define RCC_AHB2ENR1_RNGEN (1u << 18)
#define RNG_CR_RNGEN (1u << 2)
#define RNG_CR_IE (1u << 3)
#define RNG_CR_CED (1u << 5)
#define RNG_CR_CONDRST (1u << 30)
#define RNG_SR_DRDY (1u << 0)
#define RNG_SR_CECS (1u << 1)
#define RNG_SR_SECS (1u << 2)
#define RNG_SR_CEIS (1u << 5)
#define RNG_SR_SEIS (1u << 6)

RNG_TypeDef* k31_rng(void);
#define RNG (k31_rng())
