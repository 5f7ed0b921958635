#pragma once

// CORVANE_CLIENT_API marks what the client library exports; everything else in it is hidden.
// A program that links the static library on Windows defines CORVANE_CLIENT_STATIC (the CMake
// target Corvane::client_static does), so that it does not look for the names in a DLL.
#if defined(_WIN32) && !defined(CORVANE_CLIENT_STATIC)
#ifdef CORVANE_CLIENT_BUILD
#define CORVANE_CLIENT_API __declspec(dllexport)
#else
#define CORVANE_CLIENT_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define CORVANE_CLIENT_API __attribute__((visibility("default")))
#else
#define CORVANE_CLIENT_API
#endif
