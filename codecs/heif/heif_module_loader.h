#pragma once
// Loads the HEIF/AVIF module (librgbchan-heif.so) on first use, where codec_module.h says
// ($RGBCHAN_HEIF_MODULE names another file).
// A missing module, a missing libheif or a module of another interface version leaves HEIF and
// AVIF unavailable with the reason; every other format is unaffected.
#include <string>

#include "codecs/heif/heif_module_api.h"

// The module's table, loading it on the first call (thread-safe); null when it is unavailable.
const rgbchan_heif_api* IEHeifModule();
// Why the module is unavailable: "HEIF/AVIF support is not available: <reason>"; "" once loaded.
std::string IEHeifModuleProblem();
