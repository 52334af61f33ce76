// Test signals and the lengths a conversion gives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Deterministic noise in [-amplitude, amplitude), `samples` values.
std::vector<float> noise_signal(size_t samples, uint32_t seed, float amplitude = 0.5f);

// ceil(frames * out_rate / in_rate): the frames a conversion delivers for `frames` input frames.
uint64_t expected_frames(uint64_t frames, uint64_t in_rate, uint64_t out_rate);
