#pragma once
// libwebp is loaded on first use, through the module librgbchan-webp.so (which only links libwebp,
// libwebpmux and libwebpdemux; see codec_module.h for where it is looked for, $RGBCHAN_WEBP_MODULE
// names another file): loading the three libraries at every start cost about half a millisecond.
// webp_library.cpp defines the libwebp functions the codec calls, each passing the call to the
// loaded library, so the codec is written against libwebp's own headers as usual.
#include <string>

// Whether libwebp could be loaded (loading it on the first call; thread-safe).
bool IEWebPLibraryAvailable();
// Why it could not: "WebP support is not available: <reason>"; "" when it is available.
std::string IEWebPLibraryProblem();
