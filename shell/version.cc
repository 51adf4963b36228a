/*
 * Gives the version text held in RAVODUR_VERSION_STRING, the same text ravodur_version returns.
 */
#include "ravodur/version.h"

namespace ravodur {

const char* Version() {
  return RAVODUR_VERSION_STRING;
}

}  // namespace ravodur
