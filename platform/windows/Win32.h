#pragma once
// <windows.h> as the Windows files of the platform layer take it: no min and max macros, none
// of the rarely used parts, and the UTF-16 form of every call.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>
