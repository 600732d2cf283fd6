#pragma once
// TIFF predictors: horizontal differencing (Predictor 2) for 8-, 16- and 32-bit integer samples
// and the floating-point predictor (Predictor 3) for 32-bit float samples. Rows hold `count`
// pixels of `spp` interleaved samples; 16- and 32-bit samples are in the machine's byte order.
#include <cstddef>
#include <cstdint>

// Undoes Predictor 2 in place.
void IEPredictorDecodeRow(uint8_t* row, int bitsPerSample, int spp, size_t count);
// Applies Predictor 2 in place (the writer's side).
void IEPredictorEncodeRow(uint8_t* row, int bitsPerSample, int spp, size_t count);
// Undoes Predictor 3 on a row of 32-bit floats; the result is in the machine's byte order. `scratch`
// must hold the row's byte count.
void IEFloatPredictorDecodeRow(uint8_t* row, int spp, size_t count, uint8_t* scratch);
