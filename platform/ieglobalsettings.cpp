/*
 * One process-wide settings instance, created on first call and reused afterwards.
 */
#include "ieglobalsettings.h"

TIEGlobalSettings& IEGlobalSettings() {
  static TIEGlobalSettings settings;
  return settings;
}
