// The public calls of libvorl: identification, status texts and configuration defaults.
#include <cstring>

#include "vorl/vorl.h"

namespace {

const char kVersion[] = "3.0.1";
const char kIdentification[] =
    "VORL sample-rate conversion library\n"
    "Copyright (C) 2026 Vorlund, licensed under the GNU LGPL 2.1 or later.";

} // namespace

extern "C" {

vorl_status vorl_get_info(vorl_info *info) {
    if (!info || info->size < VORL_INFO_SIZE) return VORL_ERR_INVALID;
    info->size = VORL_INFO_SIZE;
    info->version = kVersion;
    info->identification = kIdentification;
    info->max_channels = VORL_MAX_CHANNELS;
    return VORL_OK;
}

const char *vorl_status_string(vorl_status status) {
    switch (status) {
    case VORL_OK: return "success";
    case VORL_ERR_INVALID: return "invalid argument or state";
    case VORL_ERR_UNSUPPORTED: return "unsupported configuration";
    case VORL_ERR_NOMEM: return "out of memory";
    case VORL_ERR_FAILED: return "resampling failed; discard this stream";
    default: return "unknown VORL status";
    }
}

vorl_status vorl_config_init(vorl_config *config, uint32_t size) {
    if (!config || size < VORL_CONFIG_SIZE) return VORL_ERR_INVALID;
    std::memset(config, 0, VORL_CONFIG_SIZE);
    config->size = VORL_CONFIG_SIZE;
    config->quality = VORL_QUALITY_GOOD;
    return VORL_OK;
}

} // extern "C"

// Streams and plans are not built yet: every creation reports that no resampler could be
// made, the way a failed build of the stage tree is reported.
extern "C" {

vorl_status vorl_plan_create(const vorl_config *, vorl_plan **plan_out) {
    if (!plan_out) return VORL_ERR_INVALID;
    *plan_out = nullptr;
    return VORL_ERR_NOMEM;
}

vorl_status vorl_plan_release(vorl_plan **holder) {
    if (!holder) return VORL_ERR_INVALID;
    *holder = nullptr;
    return VORL_OK;
}

vorl_status vorl_stream_create(const vorl_config *, vorl_stream **stream_out) {
    if (!stream_out) return VORL_ERR_INVALID;
    *stream_out = nullptr;
    return VORL_ERR_NOMEM;
}

vorl_status vorl_stream_open(vorl_plan *, vorl_stream **stream_out) {
    if (!stream_out) return VORL_ERR_INVALID;
    *stream_out = nullptr;
    return VORL_ERR_INVALID;
}

vorl_status vorl_stream_destroy(vorl_stream **holder) {
    if (!holder) return VORL_ERR_INVALID;
    *holder = nullptr;
    return VORL_OK;
}

vorl_status vorl_stream_process(vorl_stream *, const float *, size_t, float *, size_t, size_t *out_frames) {
    if (!out_frames) return VORL_ERR_INVALID;
    *out_frames = 0;
    return VORL_ERR_INVALID;
}

vorl_status vorl_stream_finish(vorl_stream *, float *, size_t, size_t *out_frames) {
    if (!out_frames) return VORL_ERR_INVALID;
    *out_frames = 0;
    return VORL_ERR_INVALID;
}

} // extern "C"
