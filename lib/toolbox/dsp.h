#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* One-pole low-pass: alpha x prev_output + (1 - alpha) x input. */
float dsp_low_pass(float input, float prev_output, float alpha);

#ifdef __cplusplus
}
#endif
