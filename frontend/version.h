// The program's version text, made from the library header's version numbers.
#pragma once

#include "vorl/vorl.h"

#define VORL_FRONTEND_TEXT_(x) #x
#define VORL_FRONTEND_TEXT(x) VORL_FRONTEND_TEXT_(x)

// "major.minor.patch", shown after the library's own version in the banner and the help.
inline constexpr char kFrontendVersion[] = VORL_FRONTEND_TEXT(VORL_VERSION_MAJOR) "." VORL_FRONTEND_TEXT(
    VORL_VERSION_MINOR) "." VORL_FRONTEND_TEXT(VORL_VERSION_PATCH);
