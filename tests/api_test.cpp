// Library identification, status texts and configuration defaults.
#include <cstring>

#include <gtest/gtest.h>

#include "vorl/vorl.h"

TEST(ApiInfo, RefusesShortRecordAndFillsExactly32Bytes) {
    unsigned char raw[64];
    std::memset(raw, 0xAB, sizeof raw);
    auto *info = reinterpret_cast<vorl_info *>(raw);
    info->size = 31;
    EXPECT_EQ(vorl_get_info(info), VORL_ERR_INVALID);
    EXPECT_EQ(vorl_get_info(nullptr), VORL_ERR_INVALID);

    info->size = 64;
    ASSERT_EQ(vorl_get_info(info), VORL_OK);
    EXPECT_EQ(info->size, 32u);
    EXPECT_STREQ(info->version, "3.0.1");
    ASSERT_NE(info->identification, nullptr);
    EXPECT_NE(std::strstr(info->identification, "Vorlund"), nullptr);
    EXPECT_EQ(info->max_channels, 8u);
    for (size_t i = 32; i < sizeof raw; ++i) EXPECT_EQ(raw[i], 0xAB) << "byte " << i;
}

TEST(ApiStatus, TextsOfEveryStatus) {
    const struct { vorl_status status; const char *text; } cases[] = {
        {VORL_OK, "success"},
        {VORL_ERR_INVALID, "invalid argument or state"},
        {VORL_ERR_UNSUPPORTED, "unsupported configuration"},
        {VORL_ERR_NOMEM, "out of memory"},
        {VORL_ERR_FAILED, "resampling failed; discard this stream"},
        {7, "unknown VORL status"},
        {-5, "unknown VORL status"},
    };
    for (const auto &c : cases) EXPECT_STREQ(vorl_status_string(c.status), c.text) << c.status;
}

TEST(ApiConfig, DefaultsAndRefusals) {
    vorl_config config;
    std::memset(&config, 0x5A, sizeof config);
    EXPECT_EQ(vorl_config_init(&config, 31), VORL_ERR_INVALID);
    EXPECT_EQ(vorl_config_init(nullptr, 32), VORL_ERR_INVALID);
    ASSERT_EQ(vorl_config_init(&config, 32), VORL_OK);
    EXPECT_EQ(config.size, 32u);
    EXPECT_EQ(config.quality, 1u);
    EXPECT_EQ(config.in_rate, 0u);
    EXPECT_EQ(config.out_rate, 0u);
    EXPECT_EQ(config.channels, 0u);
    EXPECT_EQ(config.dither_flags, 0u);
    EXPECT_EQ(config.decimate, 0u);
    EXPECT_EQ(config.max_block, 0u);
}
